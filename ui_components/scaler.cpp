/*
 * Turns design pixel sizes into screen sizes by way of percentages. The main scaler takes its
 * percent from the screen DPI when it is first asked for, a derived scaler takes its own from the
 * registry, and EffectivePercent multiplies the two. The scaling methods compute that product on
 * each call, so a change to the main scaler reaches derived scalers without any notification.
 * AfterCreate has to run before a scaler is used, as it sets the percent and the origin that
 * Modified compares against.
 */
#include "ui_components/scaler.h"

#include "platform/registry.h"
#include "ui_components/ui_numbers.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVariant>
#include <QWidget>

#include <algorithm>
#include <charconv>
#include <limits>
#include <typeinfo>

namespace quor::ui {
namespace {

constexpr const char* kScalingKey = "Software\\Quor Software\\Scaling";
constexpr const char* kFormScaledProperty = "quorScaled";

std::unique_ptr<Tzk_ScalerWork> gMainScaler;
std::unique_ptr<TScaleClasses> gScaleClasses;
int gDpiForTesting = 0;

// A stored percent, or -1 when missing, not an integer, of another type or unreadable.
int ReadStoredPercent(const std::string& guid) {
  try {
    plat::TRegistry reg(plat::KEY_READ);
    if (!reg.OpenKeyReadOnly(kScalingKey) || !reg.ValueExists(guid)) return -1;
    if (reg.GetDataType(guid) != plat::TRegDataType::rdString) return -1;
    const std::string text = reg.ReadString(guid);
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character that doesn't fit, so "120%" ends short of the text's
    // end and is refused, while "120" gives 120.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return -1;
    return v;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace

// ---- Tzk_Scaler ----

void Tzk_Scaler::AfterCreate(bool mainScaler) {
  isMain_ = mainScaler;
  isVirtual_ = false;
  if (mainScaler) {
    // 120 DPI gives 125 %. The lower bound of 1 keeps a zero out of the divisor in
    // ScaleValueReverse.
    scalePercent_ = std::max(1, MulDiv(ScreenDpi(), 100, 96));
  } else if (auto* work = dynamic_cast<Tzk_ScalerWork*>(this)) {
    // The default must be in place before the load, because LoadFromRegistry writes the current
    // percent back when it finds no usable value.
    scalePercent_ = work->GetDefaultScalePercent();
    LoadFromRegistry();
  }
  SetOrigin();
}

// With the main scaler at 125 % and an own percent of 120 the result is 150. The main scaler
// returns early, or it would be multiplied by itself. The clamp keeps the result at 1 or more for
// the division in ScaleValueReverse.
int Tzk_Scaler::EffectivePercent() const {
  if (isMain_) return scalePercent_;
  const double main = GetMainScaler()->ScalePercent();
  const std::int64_t eff = RoundHalfEven(main / 100.0 * scalePercent_ / 100.0 * 100.0);
  return static_cast<int>(std::clamp<std::int64_t>(eff, 1, std::numeric_limits<int>::max()));
}

// Takes effect once at most, and only while the percent is still 100, so scaling that came from
// the DPI is kept. A request for 200 is cut to 150. The origin stays as it was, so Modified
// reports true afterwards.
void Tzk_Scaler::SetVirtualScale(int value) {
  value = std::clamp(value, 66, 150);
  if (isVirtual_ || value == 100) return;
  // Compares the exact type, since a derived scaler would also pass a dynamic_cast to
  // Tzk_ScalerWork.
  if (typeid(*this) != typeid(Tzk_ScalerWork))
    throw Exception("Tzk_Scaler.IsVirtual darf ausschließlich im HauptScaler gesetzt werden.");
  if (scalePercent_ != 100) return;
  SetScalePercent(value);
  isVirtual_ = true;
}

std::string Tzk_Scaler::AsText(bool inclActual) const {
  constexpr const char* kNarrowNbsp = "\u202F";
  std::string s = std::to_string(scalePercent_) + kNarrowNbsp + "%";
  const int eff = EffectivePercent();
  if (inclActual && eff != scalePercent_) s += " (Effektiv " + std::to_string(eff) + kNarrowNbsp + "%)";
  return s;
}

bool Tzk_Scaler::IsNativeScaled() { return ScreenDpi() != 96; }

// ---- Tzk_ScalerWork ----

bool Tzk_ScalerWork::GetScaled() const { return EffectivePercent() != 100; }

void Tzk_ScalerWork::LoadFromRegistry() {
  // A missing or unreadable value arrives as -1 and so falls under the lower bound; the current
  // percent is then stored in its place.
  const int stored = ReadStoredPercent(GetScalerGUID());
  // Values beyond the bound are damaged: they would overflow the 32-bit arithmetic.
  if (stored < 2 || stored > kMaxStoredScalePercent) {
    try {
      // A failed write is swallowed here: the scaler goes on with the percent it holds in memory.
      SaveToRegistry();
    } catch (const std::exception&) {
    }
  } else {
    WriteScalePercent(stored);
  }
  SetOrigin();
}

void Tzk_ScalerWork::SaveToRegistry() {
  try {
    plat::TRegistry reg;
    if (!reg.OpenKey(kScalingKey, true)) throw plat::ERegistryException(reg.LastErrorMsg());
    reg.WriteString(GetScalerGUID(), std::to_string(scalePercent_));
  } catch (const std::exception& e) {
    throw plat::ERegistryException(std::string(e.what()) + "\r\r in Registrierung " + kScalingKey + "\\");
  }
}

Tzk_Scaler* Tzk_ScalerWork::GetScaler() const { return gMainScaler.get(); }

int Tzk_ScalerWork::ScaleValue(int value) const {
  const int eff = EffectivePercent();
  return eff == 100 ? value : MulDiv(value, eff, 100);
}

// Applies only a share of the enlargement. At 150 % a share of 0.5 gives a factor of 125, so 40
// becomes 50; a share of 0 leaves the value alone and 2 doubles the effect.
int Tzk_ScalerWork::ScaleValuePartial(int value, double partialScale) const {
  const int eff = EffectivePercent();
  if (eff == 100) return value;
  const double share = std::clamp(partialScale, 0.0, 2.0);
  const int factor = RoundHalfEvenInt(((eff / 100.0 - 1) * share + 1) * 100);
  return MulDiv(value, factor, 100);
}

// Leaves the main scaler's percent out and uses this scaler's own.
int Tzk_ScalerWork::ScaleValueNative(int value) const {
  return scalePercent_ == 100 ? value : MulDiv(value, scalePercent_, 100);
}

// At 150 % this takes 15 back to 10. Integer results mean that a round trip need not return the
// exact start value.
int Tzk_ScalerWork::ScaleValueReverse(int value) const {
  const int eff = EffectivePercent();
  return eff == 100 ? value : MulDiv(value, 100, eff);
}

bool Tzk_ScalerWork::ScaleRect(QRect& rect) const {
  if (!Scaled()) return false;
  // Scales position and size rather than the corners, because QRect::right() is left + width - 1.
  // At 150 % a 20 x 20 rectangle at (10, 10) becomes 30 x 30 at (15, 15).
  const int left = ScaleValue(rect.left()), top = ScaleValue(rect.top());
  const QRect scaled(QPoint(left, top), QSize(ScaleValue(rect.width()), ScaleValue(rect.height())));
  if (scaled == rect) return false;
  rect = scaled;
  return true;
}

void Tzk_ScalerWork::ScaleWinControl(QWidget* control) const {
  if (control) ChangeScale(control, EffectivePercent(), 100);
}

bool Tzk_ScalerWork::ScaleFormIfNotScaled(QWidget* form) const {
  Tzk_ScalerWork* main = GetMainScaler();
  if (!form || !main->Scaled()) return false;
  // The property marks a form as done so that a second call doesn't enlarge it again. A virtual
  // main scaler ignores the mark.
  if (form->property(kFormScaledProperty).toBool() && !main->IsVirtual()) return false;
  main->ScaleWinControl(form);
  form->setProperty(kFormScaledProperty, true);
  return true;
}

void Tzk_ScalerWork::WriteScalePercent(int value) {
  if (typeid(*this) == typeid(Tzk_ScalerWork)) throw Exception("ScalePercent darf nur in Ableitungen gesetzt werden");
  scalePercent_ = value;
}

// ---- the main scaler and the DPI ----

Tzk_ScalerWork* GetMainScaler() {
  if (!gMainScaler) {
    auto s = std::make_unique<Tzk_ScalerWork>();
    s->AfterCreate(true);
    // Stored only after AfterCreate has succeeded, so an exception leaves the pointer null and the
    // next call tries again.
    gMainScaler = std::move(s);
  }
  return gMainScaler.get();
}

void FreeMainScaler() { gMainScaler.reset(); }

void SetScreenDpiForTesting(int dpi) {
  gDpiForTesting = dpi;
  FreeMainScaler();
}

int ScreenDpi() {
  if (gDpiForTesting > 0) return gDpiForTesting;
  // Without a GUI application there is no screen to ask. A main scaler made at that point stays at
  // 100 % later on, as AfterCreate reads the DPI just once.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return 96;
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? qRound(screen->logicalDotsPerInchY()) : 96;
}

// ---- TScaleClasses ----

void TScaleClasses::SetScaleValue(int value) {
  if (value == scaleValue_) return;
  scaleValue_ = value;
  // The map holds plain pointers, so a scaler must be removed before it is destroyed or this loop
  // would call into freed memory.
  for (auto& [cls, scaler] : scalers_) scaler->SetScalePercent(value);
}

Tzk_Scaler* TScaleClasses::Find(std::type_index controlClass) const {
  auto it = scalers_.find(controlClass);
  return it == scalers_.end() ? nullptr : it->second;
}

TScaleClasses* ScaleClasses() { return gScaleClasses.get(); }
void CreateScaleClasses() { gScaleClasses = std::make_unique<TScaleClasses>(); }
void FreeScaleClasses() noexcept { gScaleClasses.reset(); }

}  // namespace quor::ui
