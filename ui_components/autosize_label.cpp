/*
 * Measures and paints a label whose height follows its content. Property writers that can change
 * the layout end in Changed, which drops the cached heights, tells the layout and lets
 * AdjustHeight resize or realign. ContentHeight answers from the cache or from CalcContentRect,
 * which measures with the same markup routine that paintEvent draws with, so both must make the
 * same choices of font, indent and gap. Live labels register themselves in a shared list that the
 * class's scaler walks after a change of percent. CreateScaler has to run before that scaler
 * counts; without it sizes go through the main scaler.
 */
#include "ui_components/autosize_label.h"

#include "ui_components/system_colors.h"

#include <QPainter>
#include <QPaintEvent>

#include <algorithm>
#include <memory>
#include <typeindex>

namespace quor::ui {
namespace {

// Null before CreateScaler and after FreeScaler; S and ScaledFont then fall back to the main
// scaler.
std::unique_ptr<TAutoSizeLabelScaler> gScaler;
// Main thread only, like every control.
std::vector<TAutoSizeLabel*> gLabels;

constexpr TColor kDefaultHighLight = 0x00A0FF;  // orange

}  // namespace

// ---- the scaler ----

void TAutoSizeLabelScaler::SetScalePercent(int value) {
  // The new percent has to be in place first, because the labels below measure themselves through
  // it.
  Tzk_ScalerWork::SetScalePercent(value);
  const auto labels = gLabels;  // a handler may create or free labels
  for (TAutoSizeLabel* label : labels) {
    // The copy can hold a label that an earlier OnResize handler destroyed. Its destructor took it
    // out of gLabels, so this lookup, which compares pointers only, skips it before it is
    // dereferenced. Labels created during the loop are not visited.
    if (std::find(gLabels.begin(), gLabels.end(), label) == gLabels.end()) continue;
    try {
      // The cached heights belong to the old scale, and ResizeHandling would reuse them if they
      // were still there.
      label->heightCache_.clear();
      label->ResizeHandling();
      label->update();
    } catch (...) {
      // One label that fails must not keep the others at the old scale.
    }
  }
}

TAutoSizeLabelScaler* TAutoSizeLabel::Scaler() { return gScaler.get(); }
const std::vector<TAutoSizeLabel*>& TAutoSizeLabel::Labels() { return gLabels; }

void TAutoSizeLabel::CreateScaler() {
  if (gScaler) return;
  gScaler = quor::ui::CreateScaler<TAutoSizeLabelScaler>();
  if (TScaleClasses* classes = ScaleClasses()) classes->Add(typeid(TAutoSizeLabel), gScaler.get());
}

void TAutoSizeLabel::FreeScaler() noexcept {
  // The registry was handed a raw pointer, so its entry goes before the scaler is destroyed.
  if (TScaleClasses* classes = ScaleClasses()) classes->Remove(typeid(TAutoSizeLabel));
  gScaler.reset();
}

// ---- the label ----

TAutoSizeLabel::TAutoSizeLabel(QWidget* parent) : Tzk_WinControl(parent) {
  // The label paints its whole area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  p.setHeightForWidth(true);
  setSizePolicy(p);
  if (Tzk_AlignLayout* l = AlignLayoutOf(parent)) l->AddWidget(this, TAlign::alTop);
  gLabels.push_back(this);
}

TAutoSizeLabel::~TAutoSizeLabel() { gLabels.erase(std::remove(gLabels.begin(), gLabels.end(), this), gLabels.end()); }

int TAutoSizeLabel::S(int v) const {
  const Tzk_Scaler* s = gScaler ? static_cast<Tzk_Scaler*>(gScaler.get()) : GetMainScaler();
  return s->ScaleValue(v);
}

// Scales a copy and leaves font() at its design size, so repeated scale changes do not build on
// each other. A font sized in pixels stays in pixels and one in points stays in points, with 1 as
// the smallest size.
QFont TAutoSizeLabel::ScaledFont() const {
  const Tzk_Scaler* s = gScaler ? static_cast<Tzk_Scaler*>(gScaler.get()) : GetMainScaler();
  QFont f = font();
  if (f.pixelSize() > 0)
    f.setPixelSize(std::max(1, s->ScaleValueNative(f.pixelSize())));
  else if (f.pointSize() > 0)
    f.setPointSize(std::max(1, s->ScaleValueNative(f.pointSize())));
  return f;
}

bool TAutoSizeLabel::HasImage() const { return fImages && fImageIndex >= 0; }

// The parent's align layout decides while it holds this label; fAlign is only the answer for a
// label outside one.
TAlign TAutoSizeLabel::Align() const {
  if (Tzk_AlignLayout* l = AlignLayoutOf(parentWidget()); l && l->indexOf(const_cast<TAutoSizeLabel*>(this)) >= 0)
    return l->Align(const_cast<TAutoSizeLabel*>(this));
  return fAlign;
}

void TAutoSizeLabel::SetAlign(TAlign value) {
  // Replaced before the comparison, so asking for client alignment on a label already at the top
  // changes nothing.
  if (value == TAlign::alClient) value = TAlign::alTop;
  if (value == Align()) return;
  fAlign = value;
  if (Tzk_AlignLayout* l = AlignLayoutOf(parentWidget()); l && l->indexOf(this) >= 0) l->SetAlign(this, value);
  Changed();
}

bool TAutoSizeLabel::HeightManaged() const {
  const TAlign a = Align();
  return a == TAlign::alNone || a == TAlign::alTop || a == TAlign::alBottom || a == TAlign::alCustom;
}

// Runs the markup routine without a painter, in measuring mode, and reads the result back from the
// rectangle. Right is exclusive while QRect corners are inclusive, hence the -1. The return value
// is the exclusive bottom edge, not a height: text 15 pixels high measured from top 20 gives 35.
int TAutoSizeLabel::Measure(const QString& text, const QFont& font, int left, int top, int right) const {
  TMarkupCanvas canvas;
  canvas.font = font;
  canvas.device = const_cast<TAutoSizeLabel*>(this);
  QRect r(QPoint(left, top), QPoint(right - 1, top + 20000 - 1));
  DrawMarkupText(canvas, text, fAlignment, r, true);
  return r.top() + r.height();
}

// Works from 0,0 inside the border and adds the border at the end. At 100 percent with the default
// sizes, a highlight bar and a width of 200: right is 194 and left is 6 + 5 = 11. A caption and a
// description of 15 pixels each give 15 + 3 + 15 = 33, so the result starts at 14,3 and is 183
// wide and 33 high. ContentHeight then adds the border twice and returns 39.
QRect TAutoSizeLabel::CalcContentRect(int clientWidth) const {
  const int bw = S(fBorderWidth);
  int left = 0, top = 0, right = clientWidth - 2 * bw, bottom = 20000;
  const bool image = HasImage();
  if (fCaption.isEmpty() && fDescription.isEmpty() && !image) return QRect(bw, bw, right, 0);
  if (fDrawOption == TAutoSizeLabelDrawOption::dmImage && image)
    left += fImages->size.width() + S(fImageSpace);
  else if (fDrawOption == TAutoSizeLabelDrawOption::dmHighLight ||
           fDrawOption == TAutoSizeLabelDrawOption::dmHighLightAndColor)
    left += S(fHighLightWidth) + S(fImageSpace);
  QFont f = ScaledFont();
  // A caption of blanks only takes no room and no gap, though it passes the empty test above;
  // without a description or an image the height is still 0.
  const bool hasCaption = !fCaption.trimmed().isEmpty();
  int descriptionTop = top;
  if (hasCaption) {
    // The caption is bold only above a description. Bold text can wrap differently, so paintEvent
    // has to apply the same rule.
    if (!fDescription.isEmpty()) f.setBold(true);
    bottom = Measure(fCaption, f, left, top, right);
    descriptionTop = bottom;
  } else {
    bottom = top;
  }
  if (!fDescription.isEmpty()) {
    f.setBold(false);
    if (hasCaption) bottom += S(fDescriptionSpace);
    // Measure returns a bottom edge, so its start is subtracted to leave the description's height
    // alone.
    bottom += Measure(fDescription, f, left, descriptionTop, right) - descriptionTop;
  } else {
    bottom = descriptionTop;
  }
  // An image taller than the text sets the height: 30 pixels of text beside a 32 pixel image give
  // 32.
  if (image) bottom = std::max(bottom, top + fImages->size.height());
  return QRect(QPoint(left + bw, top + bw), QSize(right - left, bottom - top));
}

// The cache is keyed by width alone, so a change to anything else that affects the height must
// clear it, as Changed and the scaler do.
int TAutoSizeLabel::ContentHeight(int clientWidth) const {
  const auto it = heightCache_.find(clientWidth);
  if (it != heightCache_.end()) return it->second;
  const QRect r = CalcContentRect(clientWidth);
  const int h = r.height() > 0 ? r.height() + 2 * S(fBorderWidth) : 0;
  heightCache_[clientWidth] = h;
  return h;
}

bool TAutoSizeLabel::hasHeightForWidth() const { return fAutoHeight && HeightManaged(); }

int TAutoSizeLabel::heightForWidth(int width) const { return hasHeightForWidth() ? ContentHeight(width) : -1; }

QSize TAutoSizeLabel::sizeHint() const {
  // A label without a width yet is measured as if it were 100 pixels wide.
  const int w = width() > 0 ? width() : 100;
  return QSize(w, fAutoHeight ? ContentHeight(w) : height());
}

void TAutoSizeLabel::AdjustHeight() {
  if (!fAutoHeight || fInternalResize || !parentWidget() || !HeightManaged()) return;
  // Resizing or realigning below can come back through resizeEvent; the flag stops that from
  // starting another adjustment.
  fInternalResize = true;
  try {
    Tzk_AlignLayout* l = AlignLayoutOf(parentWidget());
    const bool inLayout = l && l->indexOf(this) >= 0;
    const TAlign a = Align();
    const bool absolute = a == TAlign::alNone || a == TAlign::alCustom;
    // An absolute label not placed yet will have its design width.
    const int h = ContentHeight(inLayout && absolute ? l->DesignRect(this).width() : width());
    if (inLayout) {
      // Top and bottom labels get their height from heightForWidth; absolute ones keep theirs
      // as the design height. Unchanged heights leave the container alone (a resize from its
      // own layout pass lands here too).
      if (absolute) {
        if (l->DesignRect(this).height() != h) {
          l->SetDesignHeight(this, h);
          l->Realign();
        }
      } else if (height() != h) {
        l->Realign();
      }
    } else if (height() != h) {
      resize(width(), h);
    }
  } catch (...) {
    // Left set, the flag would block every later height adjustment of this label.
    fInternalResize = false;
    throw;
  }
  fInternalResize = false;
}

void TAutoSizeLabel::Changed() {
  // Cleared first, since the layout and AdjustHeight both ask for heights afterwards.
  heightCache_.clear();
  updateGeometry();
  AdjustHeight();
  update();
}

// OnResize runs even when AdjustHeight had nothing to do, for example with AutoHeight off.
void TAutoSizeLabel::ResizeHandling() {
  AdjustHeight();
  if (OnResize) OnResize(*this);
}

void TAutoSizeLabel::Loaded() { Changed(); }

void TAutoSizeLabel::resizeEvent(QResizeEvent* e) {
  Tzk_WinControl::resizeEvent(e);
  // A top or bottom label was given its height for this width already; an absolute one
  // follows its new width here.
  if (!fInternalResize) ResizeHandling();
}

void TAutoSizeLabel::changeEvent(QEvent* e) {
  Tzk_WinControl::changeEvent(e);
  if (e->type() == QEvent::FontChange) Changed();
}

void TAutoSizeLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = CalcContentRect(width());
  bool defaultDraw = true;
  TColor brush = fColor;
  // The default colour is resolved here, but the tests for clNone look at the property itself.
  const TColor h = fHighLightColor == clDefault ? kDefaultHighLight : fHighLightColor;
  if (fDrawOption == TAutoSizeLabelDrawOption::dmHighLightAndColor && fHighLightColor != clNone)
    brush = BlendColors(brush, BlendWithGray(h, 0.2), 0.85);
  // Both callbacks share one flag, so the second sees the first one's choice and can reverse it.
  // The widget is marked opaque, so a callback that clears the flag has to cover the whole area
  // itself.
  if (OnDrawBackground) OnDrawBackground(*this, p, defaultDraw);
  if (OnDrawBackgroundProc) OnDrawBackgroundProc(*this, p, defaultDraw);
  if (defaultDraw) p.fillRect(rect(), ToQColor(brush));

  const int bw = S(fBorderWidth);
  if (fDrawOption == TAutoSizeLabelDrawOption::dmHighLight ||
      fDrawOption == TAutoSizeLabelDrawOption::dmHighLightAndColor) {
    const QRect bar(QPoint(bw, r.top()), QSize(S(fHighLightWidth), r.height()));
    if (fHighLightColor != clNone) p.fillRect(bar, ToQColor(h));
    // Gives the same left edge that CalcContentRect used for wrapping, 3 + 6 + 5 = 14 with the
    // defaults at 100 percent.
    r.setLeft(bar.left() + S(fHighLightWidth) + S(fImageSpace));
  }
  if (fDrawOption == TAutoSizeLabelDrawOption::dmImage && HasImage())
    DrawImageListItem(p, fImages.data(), fImageIndex, QRect(QPoint(bw, r.top()), fImages->size), true, 2, 1.0f);

  TMarkupCanvas canvas;
  canvas.painter = &p;
  canvas.font = ScaledFont();
  canvas.pen = palette().color(QPalette::WindowText);
  canvas.device = this;
  const bool hasCaption = !fCaption.trimmed().isEmpty();
  int descriptionTop = r.top();
  if (hasCaption) {
    if (!fDescription.isEmpty()) canvas.font.setBold(true);
    QRect cr(r.topLeft(), QSize(r.width(), 20000));
    DrawMarkupText(canvas, fCaption, fAlignment, cr, false);
    // This second call only measures, leaving the caption's extent in cr so that the description
    // can start below it.
    DrawMarkupText(canvas, fCaption, fAlignment, cr, true);
    descriptionTop = cr.top() + cr.height();
  }
  if (!fDescription.isEmpty()) {
    if (hasCaption) descriptionTop += S(fDescriptionSpace);
    canvas.font.setBold(false);
    QRect dr(QPoint(r.left(), descriptionTop), QSize(r.width(), 20000));
    DrawMarkupText(canvas, fDescription, fAlignment, dr, false);
  }
}

// ---- property writers ----

void TAutoSizeLabel::SetCaption(const QString& value) {
  if (value == fCaption) return;
  fCaption = value;
  Changed();
}

void TAutoSizeLabel::SetDescription(const QString& value) {
  if (value == fDescription) return;
  fDescription = value;
  Changed();
}

void TAutoSizeLabel::SetImages(TzkImageList* value) {
  if (value == fImages.data()) return;
  // Otherwise the old list's end would still trigger a new layout of a label that no longer uses
  // it.
  if (fImages) disconnect(fImages.data(), &QObject::destroyed, this, nullptr);
  fImages = value;
  // A list that goes is no list: the height and the picture lose its image.
  if (value) connect(value, &QObject::destroyed, this, [this] { Changed(); });
  Changed();
}

void TAutoSizeLabel::SetImageIndex(int value) {
  if (value == fImageIndex) return;
  fImageIndex = value;
  Changed();
}

void TAutoSizeLabel::SetImageSpace(int value) {
  if (value == fImageSpace) return;
  fImageSpace = value;
  Changed();
}

void TAutoSizeLabel::SetDescriptionSpace(int value) {
  if (value == fDescriptionSpace) return;
  fDescriptionSpace = value;
  Changed();
}

void TAutoSizeLabel::SetDrawOption(TAutoSizeLabelDrawOption value) {
  if (value == fDrawOption) return;
  fDrawOption = value;
  Changed();
}

void TAutoSizeLabel::SetHighLightColor(TColor value) {
  if (value == fHighLightColor) return;
  fHighLightColor = value;
  Changed();
}

void TAutoSizeLabel::SetHighLightWidth(int value) {
  if (value == fHighLightWidth) return;
  fHighLightWidth = value;
  Changed();
}

void TAutoSizeLabel::SetAlignment(TMarkupAlignment value) {
  if (value == fAlignment) return;
  fAlignment = value;
  Changed();
}

void TAutoSizeLabel::SetBorderWidth(int value) {
  if (value == fBorderWidth) return;
  fBorderWidth = value;
  Changed();
}

void TAutoSizeLabel::SetColor(TColor value) {
  if (value == fColor) return;
  fColor = value;
  // The background has no part in the height, so a repaint is enough and the cache stays valid.
  update();
}

void TAutoSizeLabel::SetAutoHeight(bool value) {
  if (value == fAutoHeight) return;
  fAutoHeight = value;
  // Switching on has to fit the height now; switching off keeps the present height and only tells
  // the layout that height-for-width no longer applies.
  if (value) Changed();
  else updateGeometry();
}

}  // namespace quor::ui
