#include "ui_components/application_utilities_qt.h"

#include "foundation/application_params.h"
#include "ui_components/ui_text.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

namespace quor::ui {
namespace {

TApplicationParamList* gParamsForTesting = nullptr;
std::optional<bool> gGuidelineOn;  // undetermined until first used
TFontGuidelineData gDefaultFontData{{}, 5, -1, -11};
// The application's font and the menu's face before the guideline's first change (setting the
// application's font also drops the menu's own).
std::optional<QFont> gFontBeforeGuideline;
std::optional<std::string> gMenuFaceBeforeGuideline;
std::map<std::pair<QString, int>, int> gTextHeights;

TApplicationParamList& Params() {
  return gParamsForTesting ? *gParamsForTesting : TApplicationParamList::ApplicationParamList();
}

std::string Trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toStdString(); }

bool Installed(const std::string& face) {
  if (face.empty()) return false;
  return QFontDatabase::families().contains(DesignFamily(QString::fromStdString(face)), Qt::CaseInsensitive);
}

// The Windows font qualities as Qt style strategies.
QFont::StyleStrategy StrategyOf(int quality) {
  switch (quality) {
    case 3:
      return QFont::NoAntialias;
    case 4:
      return static_cast<QFont::StyleStrategy>(QFont::PreferAntialias | QFont::NoSubpixelAntialias);
    case 5:
    case 6:
      return QFont::PreferAntialias;
    default:
      return QFont::PreferDefault;
  }
}

bool IsEightPoints(const QFont& f) { return f.pointSize() == 8 || f.pixelSize() == 11; }
bool IsNinePoints(const QFont& f) { return f.pointSize() == 9 || f.pixelSize() == 12; }

// The chosen face, quality and (when raising) size 9 for one control, then its children.
void GiveFont(QWidget* w, bool isForm, const TFontGuidelineData& data, bool raise) {
  if (isForm || w->testAttribute(Qt::WA_SetFont)) {
    try {
      QFont f = w->font();
      // Courier is drawn in its mapped face, which no longer names it.
      const QString upper = f.family().toUpper();
      const bool keepFace = upper.contains(QLatin1String("COURIER")) || upper.contains(QLatin1String("WINGDINGS")) ||
                            f.family() == DesignFamily(QStringLiteral("Courier New"));
      if (!keepFace)
        f.setFamily(DesignFamily(QString::fromStdString(data.face)));
      f.setStyleStrategy(StrategyOf(data.quality));
      if (raise && IsEightPoints(f)) {
        if (f.pixelSize() > 0)
          f.setPixelSize(12);
        else
          f.setPointSize(9);
      }
      w->setFont(f);
    } catch (...) {
      // one control's failure leaves the rest to follow
    }
  }
  for (QObject* child : w->children())
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) GiveFont(cw, false, data, raise);
}

// The default font data becomes the application's font, so every font made from now on starts
// from it (QFont(), widgets without a font of their own). The height is the design's pixel
// height at 96 dpi, given in points so that it follows the screen's resolution. Windows open
// already keep the font they have, as fonts made before do.
void SetApplicationDefaultFont(const TFontGuidelineData& data) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->testAttribute(Qt::WA_SetFont)) continue;
    QFont own = w->font();
    own.setResolveMask(QFont::AllPropertiesResolved);
    w->setFont(own);
  }
  if (!gFontBeforeGuideline) {
    gMenuFaceBeforeGuideline = GetMenuFontName();
    gFontBeforeGuideline = QApplication::font();
  }
  QFont f(DesignFamily(QString::fromStdString(data.face)));
  f.setPointSize(std::max(1, static_cast<int>(std::lround(-data.height * 72.0 / 96.0))));
  f.setStyleStrategy(StrategyOf(data.quality));
  QApplication::setFont(f);
}

// Whether a layout places the widget: its size is then the layout's (from its size hint or its
// design values), and setting it here would only be undone.
bool InLayout(const QLayout* layout, const QWidget* w) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() == w || (item->layout() && InLayout(item->layout(), w))) return true;
  }
  return false;
}

bool SizesItself(const QWidget* w) {
  const QWidget* parent = w->parentWidget();
  return parent && parent->layout() && InLayout(parent->layout(), w);
}

}  // namespace

std::string GetMenuFontName() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return {};
  if (gMenuFaceBeforeGuideline) return *gMenuFaceBeforeGuideline;
  return QApplication::font("QMenu").family().toStdString();
}

bool IsWindowsVistaOrLater() { return false; }

bool FontGuidelineOn() {
  if (!gGuidelineOn) gGuidelineOn = Params().GetCheckParam("FORCE_FONT_GUIDELINE");
  return *gGuidelineOn;
}

TFontGuidelineData DefaultFontData() { return gDefaultFontData; }

QFont GuidelineFont(const TFontGuidelineData& data, int height) {
  QFont f = DesignFont(QString::fromStdString(data.face), height);
  f.setStyleStrategy(StrategyOf(data.quality));
  return f;
}

void ApplyFontGuideline(QWidget* form, const std::string& aFaceName, int aQuality) {
  TApplicationParamList& params = Params();
  std::string face = aFaceName;
  if (face.empty()) face = Trimmed(params.GetParamValue("FONT"));
  if (face.empty()) face = Trimmed(params.GetParamValue("$FONT"));
  const int charset = params.ReadParamInt("$FONTCHARSET");
  int quality = aQuality < 0 ? params.ReadParamInt("$FONTQUALITY") : aQuality;
  if (quality <= 0) quality = 5;

  std::string chosen;
  for (const std::string& candidate : {face, GetMenuFontName(), std::string("Segoe UI"), std::string("Tahoma"),
                                       std::string("MS Sans Serif"), std::string("Arial")})
    if (Installed(candidate)) {
      chosen = candidate;
      break;
    }
  if (chosen.empty()) return;

  const bool on = FontGuidelineOn();
  gDefaultFontData = TFontGuidelineData{chosen, quality, charset, on ? -12 : -11};
  SetApplicationDefaultFont(gDefaultFontData);
  if (!form) return;
  GiveFont(form, true, gDefaultFontData, on);
  if (on) AdjustControlHeights(form);
}

TApplicationParamList* SetFontGuidelineParamsForTesting(TApplicationParamList* params) {
  return std::exchange(gParamsForTesting, params);
}

void ResetFontGuidelineForTesting() {
  gGuidelineOn.reset();
  gDefaultFontData = TFontGuidelineData{{}, 5, -1, -11};
  if (gFontBeforeGuideline) QApplication::setFont(*std::exchange(gFontBeforeGuideline, std::nullopt));
  gMenuFaceBeforeGuideline.reset();
}

int TDefaultFontSizes::TextHeight(const QFont& font) {
  const int size = font.pixelSize() > 0 ? -font.pixelSize() : font.pointSize();
  const auto key = std::make_pair(font.family().toUpper(), size);
  if (auto it = gTextHeights.find(key); it != gTextHeights.end()) return it->second;
  const int h = QFontMetrics(font).size(Qt::TextSingleLine, QStringLiteral("09gjIJ")).height();
  gTextHeights.emplace(key, h);
  return h;
}

int TDefaultFontSizes::CachedEntries() { return static_cast<int>(gTextHeights.size()); }
void TDefaultFontSizes::Clear() { gTextHeights.clear(); }

void AdjustControlHeights(QWidget* control) {
  if (!control) return;
  if (auto* label = qobject_cast<QLabel*>(control)) {
    if (IsNinePoints(label->font()) && !SizesItself(label) && (label->alignment() & Qt::AlignTop))
      label->resize(label->width(), std::max(label->height(), TDefaultFontSizes::TextHeight(label->font())));
    return;
  }
  if (auto* edit = qobject_cast<QLineEdit*>(control)) {
    if (IsNinePoints(edit->font()) && !SizesItself(edit)) edit->resize(edit->width(), edit->sizeHint().height());
    return;
  }
  for (QObject* child : control->children())
    if (auto* cw = qobject_cast<QWidget*>(child); cw && !cw->isWindow()) AdjustControlHeights(cw);
}

void EnsureFormOnMonitor(QWidget* form, bool onlyWhenLost) {
  if (!form || form->isMaximized()) return;
  if (form->isMinimized()) form->showNormal();
  QRect r = form->frameGeometry();
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty()) return;
  if (onlyWhenLost)
    for (const QScreen* s : screens)
      if (s->geometry().contains(r.center())) return;
  // The nearest screen: the one the centre lies on, else the one closest to it.
  const QScreen* nearest = nullptr;
  long long best = LLONG_MAX;
  for (const QScreen* s : screens) {
    const QRect g = s->geometry();
    const long long dx = std::max({0, g.left() - r.center().x(), r.center().x() - g.right()});
    const long long dy = std::max({0, g.top() - r.center().y(), r.center().y() - g.bottom()});
    if (dx * dx + dy * dy < best) {
      best = dx * dx + dy * dy;
      nearest = s;
    }
  }
  const QRect work = nearest->availableGeometry();
  if (r.right() > work.right()) r.moveRight(work.right());
  if (r.bottom() > work.bottom()) r.moveBottom(work.bottom());
  if (r.left() < work.left()) r.moveLeft(work.left());
  if (r.top() < work.top()) r.moveTop(work.top());
  form->move(r.topLeft());
}

}  // namespace quor::ui
