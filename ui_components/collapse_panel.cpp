/*
 * Folds and unfolds panels by changing their height, while one style object shared by all panels
 * supplies the measures and the painting. CreateCollapsePanelUnit has to run before the first
 * panel is built, because the constructor needs the holder that lists the living panels and owns
 * the style. Clicks, focus changes, loaded states and siblings all lead to SetCollapse, which
 * either jumps to the target height or starts a stepwise change through the trigger driver, with
 * ReadyHandling as the common end. Between such changes ReExpand keeps the height fitted to the
 * children. The folded state can be kept in the registry, read in Loaded and written on
 * destruction if it changed.
 */
#include "ui_components/collapse_panel.h"

#include "platform/registry.h"
#include "ui_components/application_utilities_qt.h"
#include "ui_components/band.h"
#include "ui_components/component_base.h"
#include "ui_components/dialog_texts.h"
#include "ui_components/graphic_cache.h"
#include "ui_components/system_colors.h"
#include "ui_components/trigger_driver.h"
#include "ui_components/ui_numbers.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>
#include <cctype>

namespace quor::ui {
namespace {

// These three exist only between CreateCollapsePanelUnit and FreeCollapsePanelUnit, so code that
// can run outside that span has to test them for null.
std::unique_ptr<TCollapsePanelScaler> gScaler;
std::unique_ptr<TCollapseHolder> gHolder;
std::unique_ptr<TCollapsStyles> gStyles;

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const Tzk_Scaler& PanelScaler() {
  return gScaler ? static_cast<const Tzk_Scaler&>(*gScaler) : *GetMainScaler();
}

// Points for the caption: through the panel scaler's full scale only while the main scaler
// scales virtually; otherwise Qt already follows the screen.
int ScaleFontSize(int size) {
  return GetMainScaler()->IsVirtual() ? PanelScaler().ScaleValue(size) : PanelScaler().ScaleValueNative(size);
}

// With these alignments the height is dictated from outside, so a panel aligned this way, or
// holding a child aligned this way, refuses to fold.
bool SideOrClient(TAlign a) { return a == TAlign::alLeft || a == TAlign::alRight || a == TAlign::alClient; }

TAlign AlignOf(const QWidget* w) {
  Tzk_AlignLayout* l = AlignLayoutOf(w->parentWidget());
  // A parent without an align layout counts as alNone, which leaves the panel free to fold.
  return l ? l->Align(const_cast<QWidget*>(w)) : TAlign::alNone;
}

QWidget* RequireHolder(QWidget* parent) {
  // Called in the base class initialiser, so the exception comes before any part of the widget is
  // built.
  if (!gHolder) throw Exception("Kein gültiger Layoutkomponente für TCollapsePanel");
  return parent;
}

std::vector<QWidget*> ChildControls(const QWidget* w) {
  std::vector<QWidget*> r;
  // Child dialogs and popups are windows of their own and take no space in the panel, so they are
  // left out.
  for (QObject* o : w->children())
    if (auto* c = qobject_cast<QWidget*>(o); c && !c->isWindow()) r.push_back(c);
  return r;
}

}  // namespace

int CollapseScale(int v) { return PanelScaler().ScaleValue(v); }

TCollapseHolder* CollapseHolder() { return gHolder.get(); }
TCollapsStyles* CollapsStyles() { return gStyles.get(); }
TCollapsePanelScaler* CollapsePanelScaler() { return gScaler.get(); }

void CreateCollapsePanelUnit() {
  if (gHolder) return;
  // The scaler comes before the styles, because a style takes its measures when it is built and
  // PanelScaler would otherwise fall back to the main scaler.
  gScaler = CreateScaler<TCollapsePanelScaler>();
  if (TScaleClasses* classes = ScaleClasses()) classes->Add(typeid(TCollapsePanel), gScaler.get());
  gHolder = std::make_unique<TCollapseHolder>();
  gStyles = std::make_unique<TCollapsStyles>();
  // This style is set as an object without being registered, so CollapsStyle returns an empty name
  // while it is in use.
  gHolder->SetCollapsStyleObj(std::make_unique<TCollapsStyleInvert>());
  gStyles->RegisterCollapsStyle<TCollapsStyleStandard>("Standard");
  TTriggerDriver::CreateInstance();
}

void FreeCollapsePanelUnit() noexcept {
  // The driver goes first, because a finished animation calls ReadyHandling, which asks the holder
  // for the style. The scaler goes last, after the class list has dropped its raw pointer to it.
  TTriggerDriver::FreeInstance();
  gHolder.reset();
  gStyles.reset();
  if (TScaleClasses* classes = ScaleClasses()) classes->Remove(typeid(TCollapsePanel));
  gScaler.reset();
}

// ---- styles ----

QRect TCollapsStyle::GetClientRect(const TCollapsePanel& panel) const { return panel.FullRect(); }

int TCollapsStyle::GetCollapsePanelCollapseHeight(const TCollapsePanel& panel) const {
  // With the standard style's unscaled measures this is 20 + 9 - 2 + 3 = 30.
  return GetCollapsePanelHeaderHeight(panel) + fShadowWidth + fOuterBevel.bottom() + fOuterBevel.top();
}

QRect TCollapsStyle::GetCollapsePanelHeaderRect(const TCollapsePanel& panel) const { return panel.FullRect(); }

TCollapsStyleStandard::TCollapsStyleStandard() {
  fFontName = GetMenuFontName();
  // Sizes are scaled once, here in the constructor. A later change of scale reaches them only when
  // a new style object is made.
  fFontSize = ScaleFontSize(9);
  fOuterBevel = QMargins(CollapseScale(6), CollapseScale(3), 0, CollapseScale(-2));
  fInnerBevel = QMargins();
  fFrameWidth = CollapseScale(3);
  fFontColor = clWhite;
  fBaseColor = ColorToRGB(clBtnFace);
  fFrameColor = DarkenColor(clActiveCaption, 0.33);
  fFrameColorTop = BlendColors(clActiveCaption, clWhite, 0.4);
  fShadowWidth = CollapseScale(9);
  fShadowColor = clBlack;
  fShadowGlobalAlpha = 96;
  fShadowCosinusFull = false;
  fHeaderHeight = CollapseScale(20);
  fHeaderHeightExpandOffset = 0;
  fFontShadowColor = clBlack;
}

int TCollapsStyleStandard::GetCollapsePanelHeaderHeight(const TCollapsePanel& panel) const {
  if (fHeaderHeightExpandOffset == 0) return fHeaderHeight;
  // The header grows with the progress: an offset of 10 adds nothing when folded, 5 halfway and 10
  // when expanded.
  return fHeaderHeight + static_cast<int>(RoundHalfEven(fHeaderHeightExpandOffset * panel.GetExpandSingle()));
}

int TCollapsStyleStandard::GetCollapsePanelBottomSpace(const TCollapsePanel& panel) const {
  // Unscaled this gives -2 + 0 + 3 + 9 = 10. As a plain panel there is neither frame nor shadow,
  // so only the outer bevel counts.
  return fOuterBevel.bottom() + (panel.AsPanel() ? 0 : fInnerBevel.bottom() + fFrameWidth + fShadowWidth);
}

QRect TCollapsStyleStandard::GetCollapsePanelHeaderRect(const TCollapsePanel& panel) const {
  const int w = panel.width();
  // A panel 200 wide gets an unscaled header of 200 - 9 - 0 - 6 = 185 from x = 6, which leaves the
  // last 9 pixels to the shadow.
  return QRect(QPoint(fOuterBevel.left(), fOuterBevel.top()),
               QSize(w - fShadowWidth - fOuterBevel.right() - fOuterBevel.left(), GetCollapsePanelHeaderHeight(panel)));
}

QRect TCollapsStyleStandard::GetClientRect(const TCollapsePanel& panel) const {
  const int hh = GetCollapsePanelHeaderHeight(panel);
  const QMargins& o = fOuterBevel;
  const QMargins& i = fInnerBevel;
  // For the same 200 pixels the client area starts at 6 + 3 = 9 and is 200 - 6 - 6 - 9 = 179 wide;
  // the 3-pixel frame around it then ends at 191, flush with the header.
  return QRect(i.left() + o.left() + fFrameWidth, i.top() + o.top() + hh,
               panel.width() - i.left() - i.right() - o.left() - o.right() - 2 * fFrameWidth - fShadowWidth,
               panel.height() - i.top() - o.top() - hh - GetCollapsePanelBottomSpace(panel));
}

void TCollapsStyleStandard::Paint(TCollapsePanel& panel, QPainter& p) {
  const QColor base = ToQColor(fBaseColor);
  // The rest of the area first: the parts below cover it.
  p.fillRect(panel.FullRect(), base);
  if (panel.AsPanel()) return;

  const QRect header = GetCollapsePanelHeaderRect(panel);
  // A narrow panel can make the width negative, and an image without area cannot be painted on.
  if (header.width() > 0 && header.height() > 0) {
    QImage bitmap(header.size(), QImage::Format_RGB32);
    bitmap.fill(ToQColor(fFrameColor));
    QPainter bp(&bitmap);
    DrawGradientBar(bp, bitmap.rect(), fFrameColorTop, 1, fFrameColor);
    if (!panel.Caption().isEmpty()) {
      QFont f = panel.font();
      f.setFamily(QString::fromStdString(fFontName));
      f.setBold(true);
      f.setPointSize(std::max(1, PanelScaler().ScaleValueNative(fFontSize)));
      bp.setFont(f);
      const int th = QFontMetrics(f).height();
      // QRect includes both corner points, hence the -6 and -1: five pixels stay free on either
      // side of the caption.
      const QRect text(QPoint(5, (bitmap.height() - th) / 2), QPoint(bitmap.width() - 6, (bitmap.height() - th) / 2 + th - 1));
      const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic | Qt::TextSingleLine;
      // The shadow is drawn first, one pixel to the right and down, so the caption covers it.
      if (fFontShadowColor != clNone) {
        bp.setPen(ToQColor(fFontShadowColor));
        bp.drawText(text.translated(1, 1), flags, panel.CaptionDoubleAmpersand());
      }
      // Qt has no themed glow text: the plain branch.
      bp.setPen(ToQColor(fFontColor));
      bp.drawText(text, flags, panel.CaptionDoubleAmpersand());
    }
    // The painter has to let go of the image before the image is drawn.
    bp.end();
    p.drawImage(header.topLeft(), bitmap);
  }

  // The inner bevel is added back because the frame runs outside it.
  const QRect cr = GetClientRect(panel).marginsAdded(fInnerBevel);
  // r and b lie one past the last pixel; QRect's own right() and bottom() would be one less.
  const int l = cr.left(), t = cr.top(), r = cr.left() + cr.width(), b = cr.top() + cr.height();
  const int fw = fFrameWidth;
  // A panel being folded already reports itself as collapsed, so Sizing keeps the frame until the
  // movement ends. The height test drops it once there is no room for it.
  if ((panel.Expand() || panel.Sizing()) && fw > 0 && fw < cr.height()) {
    // A U open at the top, where the header closes the frame.
    const QPolygon u({QPoint(l - fw, t), QPoint(l, t), QPoint(l, b), QPoint(r, b), QPoint(r, t), QPoint(r + fw, t),
                      QPoint(r + fw, b + fw), QPoint(l - fw, b + fw)});
    QPainterPath path;
    path.addPolygon(u);
    path.closeSubpath();
    p.fillPath(path, ToQColor(BlendColors(fFrameColor, fBaseColor, panel.GetExpandSingle())));
  }
  if (fShadowWidth > 0) {
    // The shadow object is kept between paints and shared by all panels of this style; its
    // settings are passed on each time, so changed style fields take effect at the next paint.
    if (!fShadow) fShadow = std::make_unique<TDropShadow>();
    fShadow->SetRadius(fShadowWidth);
    fShadow->SetCosinusFull(fShadowCosinusFull);
    fShadow->SetGlobalAlpha(fShadowGlobalAlpha);
    fShadow->SetColor(fShadowColor);
    // Offset by the shadow's width to the right and down, so the shadow lies along the frame's
    // outer right and bottom edges (with the right edge one shadow width further out, as
    // written in the design, a strip of base colour would part the shadow from the frame).
    const QRect dest(QPoint(fShadowWidth + fOuterBevel.left(), fShadowWidth + fOuterBevel.top()),
                     QPoint(r + fw - 1, b + fw - 1));
    fShadow->DropShadow(p, dest, true, fBaseColor);
  }
}

// ---- the style registry ----

void TCollapsStyles::RegisterCollapsStyle(const std::string& name, std::type_index styleClass, Factory factory,
                                          bool first) {
  // Names are compared without regard to case, and the first registration of a name wins; a later
  // one is ignored.
  const std::string key = Upper(name);
  for (const Entry& e : entries_)
    if (Upper(e.name) == key) return;
  Entry e{name, styleClass, std::move(factory)};
  if (first)
    entries_.insert(entries_.begin(), std::move(e));
  else
    entries_.push_back(std::move(e));
}

std::unique_ptr<TCollapsStyle> TCollapsStyles::CreateStyleObject(const std::string& name) const {
  const std::string key = Upper(name);
  // An unknown name ends in the exception below, which SetCollapsStyle catches to keep the current
  // style.
  for (const Entry& e : entries_)
    if (Upper(e.name) == key) return e.factory();
  throw Exception("Listenindex überschreitet das Maximum (-1)");
}

std::string TCollapsStyles::NameOf(const TCollapsStyle* style) const {
  if (!style) return {};
  // The exact class is compared, so a style derived from a registered one has no name.
  for (const Entry& e : entries_)
    if (e.styleClass == std::type_index(typeid(*style))) return e.name;
  return {};
}

std::vector<std::string> TCollapsStyles::Names() const {
  std::vector<std::string> r;
  for (const Entry& e : entries_) r.push_back(e.name);
  return r;
}

// ---- the holder ----

TCollapseHolder::TCollapseHolder() = default;

TCollapseHolder::~TCollapseHolder() {
  try {
    fCollapsStyle.reset();
  } catch (...) {
  }
}

void TCollapseHolder::Add(TCollapsePanel* panel) {
  if (std::find(panels_.begin(), panels_.end(), panel) == panels_.end()) panels_.push_back(panel);
}

void TCollapseHolder::Remove(TCollapsePanel* panel) {
  panels_.erase(std::remove(panels_.begin(), panels_.end(), panel), panels_.end());
}

void TCollapseHolder::SetCollapsStyleObj(std::unique_ptr<TCollapsStyle> value) {
  if (!value || value.get() == fCollapsStyle.get()) return;
  fCollapsStyle = std::move(value);
  // The loop runs over a copy and so does not depend on panels_ staying unchanged while layouts
  // run.
  const auto panels = panels_;
  for (TCollapsePanel* panel : panels) {
    try {
      panel->update();
      // The children have to move to the new style's client area first, because ReExpand measures
      // the height from where they lie.
      panel->AlignLayout()->Realign();
      panel->ReExpand();
    } catch (...) {
      // One panel that fails must not keep the others in the old look.
    }
  }
}

std::string TCollapseHolder::CollapsStyle() const {
  return gStyles ? gStyles->NameOf(fCollapsStyle.get()) : std::string();
}

void TCollapseHolder::SetCollapsStyle(const std::string& name) {
  try {
    if (gStyles) SetCollapsStyleObj(gStyles->CreateStyleObject(name));
  } catch (...) {
    // An unknown name keeps the current style.
  }
}

void TCollapseHolder::InvalidateStyle() {
  // Making the style again under its own name rereads the colours and sizes taken in its
  // constructor. A style without a name is left as it is.
  const std::string name = CollapsStyle();
  if (!name.empty()) SetCollapsStyle(name);
}

void TCollapseHolder::SetSkinName(const std::string& value) {
  fSkinName = value;
  // The flag is set only while the style handles the change, and an exception there does not leave
  // it standing. The repaint below follows for every style.
  if (fCollapsStyle && fCollapsStyle->IsLookAndSkin()) {
    fSkinLoading = true;
    try {
      fCollapsStyle->SkinChanged();
    } catch (...) {
    }
    fSkinLoading = false;
  }
  WMSYSCOLORCHANGE();
}

std::vector<std::string> TCollapseHolder::RegisteredStyles() const {
  return gStyles ? gStyles->Names() : std::vector<std::string>();
}

// Only repaints: no style is rebuilt and no height changes.
void TCollapseHolder::WMSYSCOLORCHANGE() {
  for (TCollapsePanel* panel : panels_) {
    try {
      panel->update();
    } catch (...) {
    }
  }
}

// ---- the scaler ----

void TCollapsePanelScaler::SetScalePercent(int value) {
  // The new percentage has to be in force before the style is rebuilt, since its constructor
  // scales through it.
  Tzk_ScalerWork::SetScalePercent(value);
  if (!gHolder) return;
  // A registered style is made anew at the new sizes; the unregistered start-up style stays.
  gHolder->SetCollapsStyle(gHolder->CollapsStyle());
  gHolder->WMSYSCOLORCHANGE();
}

// ---- the panel ----

TCollapsePanel::TCollapsePanel(QWidget* parent) : Tzk_WinControl(RequireHolder(parent)) {
  // Qt then no longer clears the background, so every path in paintEvent has to fill the whole
  // area.
  setAttribute(Qt::WA_OpaquePaintEvent);
  gHolder->Add(this);
  // Every panel hears each focus change in the application and sorts out its own in FocusChanged.
  // With this as context the connection ends with the panel.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) { FocusChanged(old, now); });
}

TCollapsePanel::~TCollapsePanel() {
  // From here on no user event fires: the ready handling of a pending animation only ends it.
  fDestroying = true;
  // A running animation holds a callback to this panel, so it has to end before the panel is gone.
  if (TTriggerDriver* driver = TTriggerDriver::Instance()) TTriggerObject::RemoveOngoingProcess(*driver, this);
  // Writes only when the state differs from the one last loaded or saved, or when neither has
  // happened yet.
  if (fAutoSave && (!fSavedState || *fSavedState != fCollapsed)) {
    try {
      WriteEinstellungen();
    } catch (const std::exception& e) {
      qWarning("TCollapsePanel %s: state not saved: %s", qPrintable(objectName()), e.what());
    }
  }
  if (gHolder) gHolder->Remove(this);
}

static TCollapsStyle* StyleOf() { return gHolder ? gHolder->CollapsStyleObj() : nullptr; }

int TCollapsePanel::Height() const { return height(); }

void TCollapsePanel::SetSizing(bool value) {
  if (value == fSizeing) return;
  // The flag changes before the realign, because AdjustClientRect reads it.
  fSizeing = value;
  // The children's place depends on it (moved out of sight when collapsed and not sizing).
  RealignChildren();
  update();
}

void TCollapsePanel::SetPanelHeight(int h) {
  // ReExpand may already have set the flag, so the old value is put back, also after an exception.
  // While it is set, resizeEvent and event do not react to the panel's own change of height.
  const bool was = fPrivResize;
  fPrivResize = true;
  try {
    Tzk_AlignLayout* l = AlignLayoutOf(parentWidget());
    // A panel placed by an align layout gets its height through that layout; only a free one is
    // resized directly.
    if (l && l->indexOf(this) >= 0) {
      l->SetDesignHeight(this, h);
      l->Realign();
    } else {
      resize(width(), h);
    }
  } catch (...) {
    fPrivResize = was;
    throw;
  }
  fPrivResize = was;
}

void TCollapsePanel::RealignChildren() {
  if (Tzk_AlignLayout* l = AlignLayout()) l->Realign();
}

float TCollapsePanel::GetExpandSingle() const {
  // Styles get intermediate values only during a movement; at rest the answer is exactly 0 or 1.
  if (fSizeing) return fExpandProgress;
  return fCollapsed ? 0.0f : 1.0f;
}

int TCollapsePanel::CollapseHeight() const {
  TCollapsStyle* s = StyleOf();
  return s ? s->GetCollapsePanelCollapseHeight(*this) : 0;
}

int TCollapsePanel::GetHeightExpanded() const {
  TCollapsStyle* s = StyleOf();
  int h = fAsPanel || !s ? 0 : s->GetCollapsePanelHeaderHeight(*this);
  // The height comes from outside here, so the present one counts as expanded.
  if (SideOrClient(AlignOf(this))) return std::max(h, height());
  const int bottomSpace = s ? s->GetCollapsePanelBottomSpace(*this) : 0;
  Tzk_AlignLayout* own = AlignLayout();
  for (QWidget* c : ChildControls(this)) {
    // isHidden is true only for children hidden on purpose; isVisible would also be false while
    // the window has not been shown yet.
    if (c->isHidden()) continue;
    int bottom = c->geometry().top() + c->geometry().height();
    if (own) {
      // The bottom margin counts only for children stacked at the top or bottom.
      const TAlign a = own->Align(c);
      if ((a == TAlign::alTop || a == TAlign::alBottom) && own->AlignWithMargins(c)) bottom += own->Margins(c).bottom();
    }
    // The extra pixel matches the inset in AdjustClientRect: a child ending at 80 with a bottom
    // space of 10 needs a height of 91.
    h = std::max(h, bottom + bottomSpace + 1);
  }
  return h;
}

QRect TCollapsePanel::AdjustClientRect(QRect r) const {
  TCollapsStyle* s = StyleOf();
  if (fAsPanel || !s) return Tzk_WinControl::AdjustClientRect(r);
  QRect c = s->GetClientRect(*this).adjusted(1, 1, -1, -1);
  // The children of a folded panel are moved far below its visible area instead of being hidden,
  // so their own visibility stays untouched.
  if (fCollapsed && !fSizeing) c.translate(0, 5000);
  return c;
}

void TCollapsePanel::SetCollapse(bool value) {
  // A plain panel cannot be folded, though unfolding stays possible. Asking for the present state
  // does nothing and fires no event.
  if ((value && fAsPanel) || value == fCollapsed || fDestroying) return;
  const std::vector<QWidget*> children = ChildControls(this);
  if (value) {
    if (SideOrClient(AlignOf(this))) return;
    if (OnBeforeCollapse) OnBeforeCollapse(*this);
  } else {
    if (OnBeforeExpand) OnBeforeExpand(*this);
  }
  // Without children there is nothing to fold: the state is recorded, the height stays.
  if (children.empty()) {
    fCollapsed = value;
    update();
    return;
  }
  if (value) {
    Tzk_AlignLayout* own = AlignLayout();
    for (QWidget* c : children)
      if (own && SideOrClient(own->Align(c))) return;
  }
  // Sizing has to be on before the realign: it brings the children back from their place out of
  // sight, and GetHeightExpanded would otherwise measure them 5000 pixels too low.
  fSizeing = true;
  fCollapsed = value;
  RealignChildren();
  const int target = value ? CollapseHeight() : GetHeightExpanded();
  const int steps = AnimationSteps(fExpandSteps, std::abs(target - height()));
  TTriggerDriver* driver = TTriggerDriver::Instance();
  // While loading, or with zero steps, the panel jumps to its height.
  if (fLoading || steps == 0 || !driver) {
    // No driver: a program without an event loop to animate in.
    fSizeing = false;
    // Sizing is already off here, so the realign that follows puts the children of a folded panel
    // out of sight.
    SetPanelHeight(target);
    RealignChildren();
    ReadyHandling(value);
  } else {
    TTriggerObject::Create(*driver, this, height(), target, steps, value,
                           [this](TTriggerObject&, bool collapsed) { ReadyHandling(collapsed); });
  }
  // In the animated case the siblings start to fold while this panel is still opening.
  if (!fLoading && fCollapseOtherPanels && !fCollapsed) DoCollapseOtherPanels();
}

int TCollapsePanel::AnimationSteps(int expandSteps, int distance) {
  // A negative setting asks for a number that suits the distance; others are taken as given, up to
  // 100.
  const int steps = std::min(expandSteps, 100);
  if (steps >= 0) return steps;
  if (distance >= 300) return 15;
  // A distance of 150 gives (15 + 15) / 3 = 10 steps. At 300 the formula reaches 15, so it joins
  // the fixed value above without a jump.
  return std::max(0, static_cast<int>(RoundHalfEven((distance * 15.0 / 300 * 2 + 15) / 3)));
}

void TCollapsePanel::SetExpandImmediately(bool value) {
  if (value == Expand()) return;
  // Zero steps make SetCollapse take its immediate path; the old setting returns afterwards, also
  // after an exception.
  const int steps = fExpandSteps;
  fExpandSteps = 0;
  try {
    SetExpand(value);
  } catch (...) {
    fExpandSteps = steps;
    throw;
  }
  fExpandSteps = steps;
}

void TCollapsePanel::ReadyHandling(bool collapsed) {
  // After an animation this ends the sizing state and realigns the children; after an immediate
  // change the flag is already off and nothing happens.
  SetSizing(false);
  if (fLoading || fDestroying) return;
  // Set by a click on a folded panel. Scrolling waits until now because only the final height
  // shows how far to go, and clearing the flag limits it to once per click.
  if (FAutoScrollInView) {
    FAutoScrollInView = false;
    ScrollInView();
  }
  TCollapsStyle* s = StyleOf();
  if (collapsed) {
    // The style reacts before the event handler, in both directions.
    if (s) s->AfterCollapse(*this);
    if (OnAfterCollapse) OnAfterCollapse(*this);
  } else {
    if (s) s->AfterExpand(*this);
    if (OnAfterExpand) OnAfterExpand(*this);
  }
}

void TCollapsePanel::ReExpand() {
  const bool was = fPrivResize;
  fPrivResize = true;
  try {
    // The height of a folded panel comes from the style alone, so its displaced children are not
    // measured.
    const int target = fCollapsed ? CollapseHeight() : GetHeightExpanded();
    if (target != height()) SetPanelHeight(target);
  } catch (...) {
    fPrivResize = was;
    throw;
  }
  fPrivResize = was;
}

void TCollapsePanel::SetAsPanel(bool value) {
  if (value == fAsPanel) return;
  fAsPanel = value;
  // fAsPanel is already set, so from here on SetCollapse refuses to fold the panel again.
  if (value) SetExpand(true);
  RealignChildren();
  if (value) SetExpand(true);
  // Without header and frame the panel may need another place among its neighbours.
  if (Tzk_AlignLayout* l = AlignLayoutOf(parentWidget())) l->Realign();
  update();
}

void TCollapsePanel::SetCollapseOtherPanels(bool value) {
  if (value == fCollapseOtherPanels) return;
  fCollapseOtherPanels = value;
  if (value) DoCollapseOtherPanels();
}

void TCollapsePanel::DoCollapseOtherPanels() {
  if (fLoading || !parentWidget()) return;
  // Only direct children of the same parent are folded. This cannot run in circles, because
  // folding a panel does not fold others.
  for (QWidget* c : ChildControls(parentWidget()))
    if (auto* other = dynamic_cast<TCollapsePanel*>(c); other && other != this) other->SetCollapse(true);
}

void TCollapsePanel::SetAutoSaveByName(const std::string& value) {
  if (value == fAutoSaveByName) return;
  // The stored path was built from the old name, so GetIniPfad has to build it again.
  fIniPfad.clear();
  fAutoSaveByName = value;
}

TColor TCollapsePanel::Color() const {
  if (!fParentColor || !parentWidget()) return fColor;
  // Bands and panels are asked for their colour by their own rule, so nested ones pass on the
  // colour of what they lie on; other parents answer from their palette.
  if (auto* band = dynamic_cast<const Tzk_CustomBand*>(parentWidget())) return band->GetColor();
  if (auto* panel = dynamic_cast<const TCollapsePanel*>(parentWidget())) return panel->Color();
  return FromQColor(parentWidget()->palette().color(parentWidget()->backgroundRole()));
}

void TCollapsePanel::SetColor(TColor value) {
  fColor = value;
  // An explicit colour ends the following of the parent.
  fParentColor = false;
  update();
}

void TCollapsePanel::SetParentColor(bool value) {
  fParentColor = value;
  update();
}

void TCollapsePanel::SetCaption(const QString& value) {
  fCaption = value;
  update();
}

QString TCollapsePanel::CaptionDoubleAmpersand() const {
  // The caption is drawn with mnemonics on, so a single ampersand has to be doubled to show: "A &
  // B" becomes "A && B". A caption that already holds a double one is taken as prepared.
  if (fCaption.contains("&&")) return fCaption;
  QString s = fCaption;
  return s.replace("&", "&&");
}

TColor TCollapsePanel::MakeFontKontrast(TColor fontColor, TColor baseColor, float minKontrast) {
  const auto enough = [&](TColor f, TColor b) { return ColorBrightnessDistance(f, b) >= minKontrast; };
  // Tries the given colour, then blends starting from the base colour, its complement and black,
  // and returns the first with enough brightness distance. The last blend, from white, is returned
  // without a test.
  if (enough(fontColor, baseColor)) return fontColor;
  TColor b = baseColor;
  fontColor = BlendForContrast(b, minKontrast, 0.66f);
  if (enough(fontColor, b)) return fontColor;
  // The complement of the colour as drawn: a system colour's own value complemented would name
  // no colour at all.
  b = ColorToRGB(b) ^ 0xFFFFFF;
  fontColor = BlendForContrast(b, minKontrast, 0.66f);
  if (enough(fontColor, b)) return fontColor;
  b = clBlack;
  fontColor = BlendForContrast(b, minKontrast, 0.66f);
  if (enough(fontColor, b)) return fontColor;
  return BlendForContrast(clWhite, minKontrast, 0.66f);
}

QScrollArea* TCollapsePanel::ParentScrollingWinControl() {
  // The search runs once, and finding nothing is remembered too, so a scroll area that becomes an
  // ancestor later is not noticed. The QPointer turns null if the area is deleted.
  if (!fParentScrollingWinControl) {
    QScrollArea* found = nullptr;
    for (QWidget* p = parentWidget(); p && !found; p = p->parentWidget()) found = qobject_cast<QScrollArea*>(p);
    fParentScrollingWinControl = QPointer<QScrollArea>(found);
  }
  return fParentScrollingWinControl->data();
}

void TCollapsePanel::ScrollInView() {
  if (fAsPanel || fDestroying || fLoading) return;
  try {
    // Zero margins scroll no further than needed to bring the panel into view.
    if (QScrollArea* area = ParentScrollingWinControl()) area->ensureWidgetVisible(this, 0, 0);
  } catch (...) {
  }
}

bool TCollapsePanel::IsVisible() const {
  const QPoint topLeft = mapToGlobal(QPoint(0, 0));
  const QScreen* screen = QGuiApplication::screenAt(topLeft);
  // The top left corner decides which screen counts; when it lies on none, the answer is false.
  if (!screen) return false;
  const QRect mon = screen->availableGeometry();
  // Only the vertical fit is tested, against the screen area without task bars. A panel may end
  // exactly at the lower edge.
  return topLeft.y() >= mon.top() && topLeft.y() + height() <= mon.top() + mon.height();
}

void TCollapsePanel::FocusChanged(QWidget* old, QWidget* now) {
  if (!FAutoCollapseOnLostFocus || fDestroying) return;
  // Focus moving between two children is inside both times and changes nothing. A null widget
  // counts as outside, so losing the focus altogether folds the panel.
  const bool wasIn = old && (old == this || isAncestorOf(old));
  const bool isIn = now && (now == this || isAncestorOf(now));
  if (isIn && !wasIn) SetExpand(true);
  if (wasIn && !isIn) SetCollapse(true);
}

void TCollapsePanel::mousePressEvent(QMouseEvent* e) {
  Tzk_WinControl::mousePressEvent(e);
  if (e->button() != Qt::LeftButton) return;
  // The panel is still folded here, so this click will open it; ReadyHandling then scrolls it into
  // view.
  if (fCollapsed) FAutoScrollInView = true;
  SetCollapse(!fCollapsed);
}

void TCollapsePanel::ApplyConstraint() {
  if (fAsPanel || fSizeing || fCollapsed) return;
  if (fAutoConstraint && AlignOf(this) == TAlign::alClient) {
    // Leaves at least 80 pixels below the folded height, so 110 for a folded height of 30. The
    // minimum is only raised, so a larger one stays.
    const int least = CollapseHeight() + 80;
    if (minimumHeight() < least) setMinimumHeight(least);
  }
}

void TCollapsePanel::resizeEvent(QResizeEvent* e) {
  if (fPrivResize || fDestroying) return;
  Tzk_WinControl::resizeEvent(e);
  ApplyConstraint();
  // A height given from outside is replaced by the one the content needs; during an animation the
  // steps are left alone.
  if (!fSizeing) ReExpand();
}

bool TCollapsePanel::event(QEvent* e) {
  const bool r = Tzk_WinControl::event(e);
  // A child came, went or changed its size: the expanded height follows.
  if (e->type() == QEvent::LayoutRequest && !fLoading && !fDestroying && !fAsPanel && !fPrivResize && !fSizeing &&
      AlignOf(this) != TAlign::alClient)
    ReExpand();
  return r;
}

void TCollapsePanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (TCollapsStyle* s = StyleOf()) {
    s->Paint(*this, p);
    return;
  }
  p.fillRect(rect(), ToQColor(Color()));
  // Without a style the panel is a plain area, with a line along its top edge only where that line
  // would stand out.
  if (ColorToRGB(Color()) != ColorToRGB(clBtnFace)) {
    p.setPen(ToQColor(clBtnFace));
    p.drawLine(0, 0, width() - 1, 0);
  }
}

// ---- persistence ----

std::string TCollapsePanel::GetIniPfad() {
  // The path is built once and only a new AutoSaveByName discards it, so the object name and the
  // parent have to be settled before the first load or save.
  if (!fIniPfad.empty()) return fIniPfad;
  std::string path = "Software\\Quor Software\\" + TQuorRegistryOptions::GetApplicationName() + "\\CollapsePanels\\";
  const std::string byName = TrimText(fAutoSaveByName);
  // Panels with the same save name share one stored state, wherever they are placed.
  if (!byName.empty()) {
    path += byName;
  } else {
    std::string owner = ClassName();
    // The nearest form or frame gives its class name, so several windows of one class share the
    // state of a panel; without either, the panel's own class name stands in.
    for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
      if (auto* form = dynamic_cast<Tzk_Form*>(p)) {
        owner = form->ClassName();
        break;
      }
      if (auto* frame = dynamic_cast<Tzk_Frame*>(p)) {
        owner = frame->ClassName();
        break;
      }
    }
    path += owner + "\\" + objectName().toStdString();
  }
  fIniPfad = path;
  return fIniPfad;
}

void TCollapsePanel::WriteEinstellungen() {
  plat::TRegistry reg;
  const std::string key = GetIniPfad();
  // The key is created when missing. The exception reaches a caller of SaveState, while the
  // destructor only logs it.
  if (!reg.OpenKey(key, true)) throw plat::ERegistryException(reg.LastErrorMsg() + "\r\r in Registrierung " + key);
  reg.WriteBool("", fCollapsed);
  // Noted only after the write, so a failed attempt is made again on destruction.
  fSavedState = fCollapsed;
}

void TCollapsePanel::SaveState() { WriteEinstellungen(); }

void TCollapsePanel::LoadEinstellungen() {
  // With nothing stored the present state counts as loaded, so the destructor writes only after a
  // real change.
  bool value = fCollapsed;
  {
    // The block closes the key before SetCollapse runs event handlers and layouts.
    plat::TRegistry reg(plat::KEY_READ);
    if (reg.OpenKeyReadOnly(GetIniPfad()) && reg.ValueExists("")) value = reg.ReadBool("");
  }
  fSavedState = value;
  SetCollapse(value);
}

void TCollapsePanel::Loaded() {
  // While this is set, SetCollapse neither animates nor folds the siblings, and ReadyHandling
  // fires no event.
  fLoading = true;
  if (fAutoLoad) {
    try {
      LoadEinstellungen();
    } catch (...) {
      // A state that cannot be read leaves the panel as designed.
    }
  }
  fLoading = false;
  // Bands reached through panels show what they lie on. Only panels are entered: a frame is
  // visited (it keeps no colour of its own here) but what lies inside it is left alone.
  std::function<void(QWidget*)> visit = [&](QWidget* w) {
    if (auto* band = dynamic_cast<Tzk_CustomBand*>(w)) {
      band->SetParentBackground(false);
      // Only a band that handles its own colour and still has the default one is switched; a
      // colour chosen on purpose stays.
      if (!band->ParentColor() && band->UseDefaultColorHandling() && band->GetColor() == clBtnFace)
        band->SetParentColor(true);
    }
    // Bands are entered as well as panels, so a band inside another band is reached.
    if (w != this && !dynamic_cast<Tzk_CustomBand*>(w) && !dynamic_cast<TCollapsePanel*>(w)) return;
    for (QWidget* c : ChildControls(w)) visit(c);
  };
  visit(this);
  // A loaded state equal to the present one makes SetCollapse return without fitting anything, so
  // the height of an expanded panel is set here.
  if (!fCollapsed) ReExpand();
}

}  // namespace quor::ui
