/*
 * Finds free names for components among their owner's children and builds the path of frames and
 * form around a control. Both only read the object tree.
 */
#include "ui_components/component_base.h"

#include <QCoreApplication>
#include <QString>

namespace quor::ui {

std::string Tzk_CustomComponent::GetUniqueName(const Tzk_CustomComponent& component) {
  return GetUniqueName(&component, component.ClassName());
}

std::string Tzk_CustomComponent::GetUniqueName(const QObject* component, const std::string& className) {
  const QObject* owner = component ? component->parent() : nullptr;
  if (!owner) throw EComponentError("Die Komponente " + className + " hat keinen Besitzer.");
  const std::string base = !className.empty() && className[0] == 'T' ? className.substr(1) : className;
  // The component itself is among these children, so its present name counts as taken. The result
  // is not assigned here: a second call before it is set returns the same name.
  const QList<QObject*> siblings = owner->findChildren<QObject*>(QString(), Qt::FindDirectChildrenOnly);
  for (int n = 1;; ++n) {
    const QString candidate = QString::fromStdString(base + std::to_string(n));
    const bool taken = std::any_of(siblings.begin(), siblings.end(), [&](const QObject* o) {
      return o->objectName().compare(candidate, Qt::CaseInsensitive) == 0;
    });
    if (!taken) return candidate.toStdString();
  }
}

std::string TQuorRegistryOptions::GetApplicationName() {
  return QCoreApplication::applicationName().toStdString();
}

std::string TQuorRegistryOptions::GetControlPath(const QWidget* control) {
  std::string path;
  for (const QWidget* p = control ? control->parentWidget() : nullptr; p; p = p->parentWidget()) {
    if (auto* frame = dynamic_cast<const Tzk_Frame*>(p)) {
      // Walking outwards, each frame goes in front: a control in frame "Left" on a form gives
      // "Tzk_Form\Tzk_Frame(Left)\" for the base classes. Without a form, the frames alone remain.
      path = std::string(frame->ClassName()) + "(" + frame->objectName().toStdString() + ")\\" + path;
    } else if (auto* form = dynamic_cast<const Tzk_Form*>(p)) {
      return std::string(form->ClassName()) + "\\" + path;
    }
  }
  return path;
}

}  // namespace quor::ui
