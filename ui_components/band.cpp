/*
 * Paints plain and framed panels in a colour looked up at each use, and keeps self-sizing panels
 * in step with their layouts. GetColor serves both paint methods; a band that follows its parent
 * asks the parent band in turn, so a colour change reaches nested bands when they repaint.
 * DoReAutoSize handles nested bands before the one it was called on, which alone triggers the new
 * layout.
 */
#include "ui_components/band.h"

#include "ui_components/collapse_panel.h"
#include "ui_components/system_colors.h"

#include <QPainter>
#include <QPaintEvent>

namespace quor::ui {

Tzk_CustomBand::Tzk_CustomBand(QWidget* parent) : Tzk_WinControl(parent) {
  setAutoFillBackground(false);
  setAttribute(Qt::WA_OpaquePaintEvent, true);
}

void Tzk_CustomBand::SetUseMargins(bool on) {
  useMargins_ = on;
  Realign();
}

void Tzk_CustomBand::SetParentColor(bool on) {
  parentColor_ = on;
  update();
}

void Tzk_CustomBand::SetParentBackground(bool on) {
  parentBackground_ = on;
  // With the parent showing through, paintEvent fills nothing, so Qt must not treat the band as
  // opaque or the area behind it would not be drawn.
  setAttribute(Qt::WA_OpaquePaintEvent, !on);
  update();
}

// Needs a parent widget; callers test for one first.
TColor Tzk_CustomBand::ParentsColor() const {
  const QWidget* p = parentWidget();
  if (auto* band = dynamic_cast<const Tzk_CustomBand*>(p)) return band->GetColor();
  return FromQColor(p->palette().color(p->backgroundRole()));
}

namespace {

// The collapsible panels' style, when it is one that dresses every control of a window.
const TCollapsStyle* SkinStyle() {
  const TCollapseHolder* holder = CollapseHolder();
  const TCollapsStyle* style = holder ? holder->CollapsStyleObj() : nullptr;
  return style && style->IsLookAndSkin() ? style : nullptr;
}

}  // namespace

TColor Tzk_CustomBand::GetColor() const {
  if (useDefaultColorHandling_) return parentColor_ && parentWidget() ? ParentsColor() : color_;
  if (const TCollapsStyle* skin = SkinStyle()) return skin->GetInnerColor();
  return parentWidget() ? ParentsColor() : clWhite;
}

// Without default colour handling the given value is ignored and color_ takes the skin's or the
// parent's colour, or white with neither.
void Tzk_CustomBand::SetColor(TColor value) {
  if (useDefaultColorHandling_)
    color_ = value;
  else if (const TCollapsStyle* skin = SkinStyle())
    color_ = skin->GetInnerColor();
  else
    color_ = parentWidget() ? ParentsColor() : clWhite;
  update();
}

QRect Tzk_CustomBand::AdjustClientRect(QRect r) const {
  r = Tzk_WinControl::AdjustClientRect(r);
  return useMargins_ ? r.marginsRemoved(Margins()) : r;
}

// Level 0 is the band the call started on. Nested bands only invalidate their layouts and return,
// so sizes are recomputed once, from the outside, after the stale ones are gone. Only direct child
// bands are followed, not bands inside other widgets.
void Tzk_CustomBand::DoReAutoSize(bool recursive, int level) {
  if (!recursive && !AutoSize()) return;
  if (recursive) {
    for (QObject* child : children())
      if (auto* band = dynamic_cast<Tzk_CustomBand*>(child)) band->DoReAutoSize(recursive, level + 1);
  }
  if (Tzk_AlignLayout* own = AlignLayout()) own->invalidate();
  if (level != 0) return;
  // The band's extent is given by its container's layout; a band outside one fits itself.
  if (Tzk_AlignLayout* outer = AlignLayoutOf(parentWidget())) {
    outer->Realign();
  } else if (AutoSize() && AlignLayout()) {
    resize(width(), AlignLayout()->ExtentHeight(width()));
  }
  // Comes last so that the children are placed within the band's new size.
  if (Tzk_AlignLayout* own = AlignLayout()) own->Realign();
}

void Tzk_CustomBand::paintEvent(QPaintEvent*) {
  if (parentBackground_) return;
  QPainter p(this);
  p.fillRect(rect(), ToQColor(GetColor()));
}

TColor Tzk_CustomFramedBand::FrameColor(TColor c) {
  const TColor rgb = ColorToRGB(c);
  const int sum = GetRValue(rgb) + GetGValue(rgb) + GetBValue(rgb);
  // Dark colours get a lighter frame and others a darker one: grey 42,42,42 sums to 126 and is
  // lightened, 43,43,43 sums to 129 and is darkened.
  return sum >= 129 ? DarkenColor(rgb, .1) : LightenColor(rgb, .1);
}

QRect Tzk_CustomFramedBand::AdjustClientRect(QRect r) const {
  // Keeps children off the one pixel frame that paintEvent draws on each side.
  return Tzk_CustomBand::AdjustClientRect(r).adjusted(1, 1, -1, -1);
}

void Tzk_CustomFramedBand::paintEvent(QPaintEvent* e) {
  Tzk_CustomBand::paintEvent(e);
  QPainter p(this);
  p.setPen(ToQColor(FrameColor(GetColor())));
  p.setBrush(Qt::NoBrush);
  // A one pixel outline reaches one pixel past the rectangle's width and height, so without the -1
  // the right and bottom lines would fall outside the widget.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace quor::ui
