// The base of the library's non-visual components, the registry options that name a control's
// place in its window, and the form and frame bases that place is built from.
#pragma once

#include "platform/exception.h"
#include "ui_components/align_layout.h"

#include <QObject>

#include <string>
#include <utility>

namespace quor::ui {

QUOR_EXCEPTION_CLASS(EComponentError, Exception);

// A non-visual component; its owner is its QObject parent. Create it with CreateComponent so
// that AfterCreate runs on the finished object.
class Tzk_CustomComponent : public QObject {
 public:
  explicit Tzk_CustomComponent(QObject* owner = nullptr) : QObject(owner) {}
  virtual const char* ClassName() const { return "Tzk_CustomComponent"; }
  virtual void AfterCreate() {}
  virtual void BeforeDestroy() {}

  virtual void BeginUpdate() { ++updateCount_; }
  virtual void EndUpdate() { updateCount_ = updateCount_ > 1 ? updateCount_ - 1 : 0; }
  int UpdateCount() const { return updateCount_; }

  // The class name (without a leading upper-case "T") and the first number from 1 that no
  // component of the owner carries (names compared without case). Raises without an owner.
  static std::string GetUniqueName(const Tzk_CustomComponent& component);
  static std::string GetUniqueName(const QObject* component, const std::string& className);

 private:
  int updateCount_ = 0;
};

class Tzk_Component : public Tzk_CustomComponent {
 public:
  using Tzk_CustomComponent::Tzk_CustomComponent;
  const char* ClassName() const override { return "Tzk_Component"; }
};

template <typename T, typename... Args>
T* CreateComponent(QObject* owner, Args&&... args) {
  auto* c = new T(owner, std::forward<Args>(args)...);
  c->AfterCreate();
  return c;
}

// A window of the programs (its class name names it in registry paths).
class Tzk_Form : public Tzk_WinControl {
 public:
  explicit Tzk_Form(QWidget* parent = nullptr) : Tzk_WinControl(parent) {}
  const char* ClassName() const override { return "Tzk_Form"; }
};

// A reusable group of controls placed on forms.
class Tzk_Frame : public Tzk_WinControl {
 public:
  explicit Tzk_Frame(QWidget* parent = nullptr) : Tzk_WinControl(parent) {}
  const char* ClassName() const override { return "Tzk_Frame"; }
};

class TQuorRegistryOptions {
 public:
  // The application's title (QCoreApplication::applicationName).
  static std::string GetApplicationName();
  static bool IsApplicationNameSet() { return false; }
  // "Form\Frame(Name)\..." from the control's parent outwards, up to the first form; empty
  // without a form or frame around it.
  static std::string GetControlPath(const QWidget* control);
};

}  // namespace quor::ui
