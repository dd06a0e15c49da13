// Design pixel sizes -> sizes for the screen at hand.
//
// One main scaler per process, its percent from the screen's logical DPI (96 -> 100 %), reached
// through GetMainScaler; derived scalers (one per control class) keep their own percent under
// HKCU "Software\Quor Software\Scaling" (value name: the scaler's GUID, REG_SZ decimal text) and
// scale by main x own. Create derived scalers with CreateScaler<T>(): the registry load needs
// the derived class's GUID, which a constructor cannot reach. Main thread only.
//
// Qt already scales by the device pixel ratio, so the logical DPI stays 96 on high-DPI screens
// and the main scaler at 100 %; nothing is scaled twice.
#pragma once

#include "platform/exception.h"

#include <QRect>

#include <map>
#include <memory>
#include <string>
#include <typeindex>

class QWidget;

namespace quor::ui {

// The stored percent above which a value counts as damaged (it would overflow the arithmetic).
inline constexpr int kMaxStoredScalePercent = 10000;

class Tzk_Scaler {
 public:
  virtual ~Tzk_Scaler() = default;
  Tzk_Scaler(const Tzk_Scaler&) = delete;
  Tzk_Scaler& operator=(const Tzk_Scaler&) = delete;

  virtual const char* ClassName() const { return "Tzk_Scaler"; }

  int ScalePercent() const { return scalePercent_; }
  int ScalePercentActual() const { return ScaleValue(100); }
  bool Scaled() const { return GetScaled(); }
  bool IsVirtual() const { return isVirtual_; }
  bool Modified() const { return scalePercentOrigin_ != scalePercent_; }
  void SetVirtualScale(int value);
  std::string AsText(bool inclActual) const;
  static bool IsNativeScaled();

  virtual bool GetScaled() const = 0;
  // Plain assignment; derived scalers re-apply their controls after a change.
  virtual void SetScalePercent(int value) { scalePercent_ = value; }
  virtual void LoadFromRegistry() = 0;
  virtual void SaveToRegistry() = 0;
  virtual Tzk_Scaler* GetScaler() const = 0;
  virtual int ScaleValue(int value) const = 0;
  virtual int ScaleValuePartial(int value, double partialScale) const = 0;
  virtual int ScaleValueNative(int value) const = 0;
  virtual int ScaleValueReverse(int value) const = 0;
  virtual bool ScaleRect(QRect& rect) const = 0;
  virtual void ScaleWinControl(QWidget* control) const = 0;
  virtual bool ScaleFormIfNotScaled(QWidget* form) const = 0;

  // Called once after construction by CreateScaler / GetMainScaler.
  void AfterCreate(bool mainScaler);

 protected:
  Tzk_Scaler() = default;
  int EffectivePercent() const;
  void SetOrigin() { scalePercentOrigin_ = scalePercent_; }

  bool isMain_ = false;
  bool isVirtual_ = false;
  int scalePercentOrigin_ = 100;
  int scalePercent_ = 100;
};

class Tzk_ScalerWork : public Tzk_Scaler {
 public:
  Tzk_ScalerWork() = default;
  const char* ClassName() const override { return "Tzk_ScalerWork"; }

  bool GetScaled() const override;
  void LoadFromRegistry() override;
  void SaveToRegistry() override;
  Tzk_Scaler* GetScaler() const override;
  int ScaleValue(int value) const override;
  int ScaleValuePartial(int value, double partialScale) const override;
  int ScaleValueNative(int value) const override;
  int ScaleValueReverse(int value) const override;
  bool ScaleRect(QRect& rect) const override;
  void ScaleWinControl(QWidget* control) const override;
  bool ScaleFormIfNotScaled(QWidget* form) const override;

  // The property writer: refused on the main scaler's class, an assignment in derived ones.
  virtual void WriteScalePercent(int value);
  virtual std::string GetScalerGUID() const { return "{17DFC259-3EAB-48FB-9556-50F656EFDD8D}"; }
  virtual int GetDefaultScalePercent() const { return 100; }
};

template <typename T>
std::unique_ptr<T> CreateScaler() {
  auto s = std::make_unique<T>();
  s->AfterCreate(false);
  return s;
}

// The process's main scaler, created on first use.
Tzk_ScalerWork* GetMainScaler();
void FreeMainScaler();

// Seam: a screen DPI for tests (0 = ask the screen). Frees the main scaler so the next use
// reads the new value.
void SetScreenDpiForTesting(int dpi);
int ScreenDpi();

// One value pushed to every registered derived scaler. Does not own the scalers.
class TScaleClasses {
 public:
  int ScaleValue() const { return scaleValue_; }
  void SetScaleValue(int value);
  void Add(std::type_index controlClass, Tzk_Scaler* scaler) { scalers_[controlClass] = scaler; }
  void Remove(std::type_index controlClass) { scalers_.erase(controlClass); }
  Tzk_Scaler* Find(std::type_index controlClass) const;

 private:
  int scaleValue_ = 100;
  std::map<std::type_index, Tzk_Scaler*> scalers_;
};

// Exists between InitUiComponents and FinalizeUiComponents (null outside).
TScaleClasses* ScaleClasses();
void CreateScaleClasses();
void FreeScaleClasses() noexcept;

// Scales positions, sizes, margins, min/max sizes and explicit font sizes of the control tree by
// mul/div (the design values kept by the align layout).
void ChangeScale(QWidget* control, int mul, int div);

}  // namespace quor::ui
