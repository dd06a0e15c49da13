/*
 * Lays out child widgets by cutting strips off a shrinking rectangle, and works out how large a
 * container must be to hold them. Each layout keeps one record per child with its design values;
 * the setters change a record and invalidate the layout, and the next activation makes Qt call
 * setGeometry, which hands over to Place. Place measures the children, collects their rectangles,
 * applies them and goes straight on into nested align layouts. The extent functions measure the
 * same records without moving anything, and recurse through auto-sized containers. ChangeScale
 * walks a widget tree and multiplies sizes, fonts, insets and design values by a ratio.
 */
#include "ui_components/align_layout.h"

#include "ui_components/ui_numbers.h"

#include <QFont>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace quor::ui {

// ---- Tzk_WinControl ----

Tzk_WinControl::Tzk_WinControl(QWidget* parent) : QWidget(parent) {
  // A QLayout built with a widget as parent installs itself there and is owned by it, so the
  // pointer isn't kept; AlignLayout() finds it again through layout().
  new Tzk_AlignLayout(this);
}

// Border and padding add up: with a border of 2 and a padding of 3 on each side, a 100x50
// rectangle shrinks to 90x40. Insets() calls this too, so an override affects both placing and
// auto-size.
QRect Tzk_WinControl::AdjustClientRect(QRect r) const {
  r.adjust(borderWidth_, borderWidth_, -borderWidth_, -borderWidth_);
  return r.marginsRemoved(padding_);
}

void Tzk_WinControl::SetBorderWidth(int w) {
  borderWidth_ = std::max(0, w);
  Realign();
}

void Tzk_WinControl::SetPadding(QMargins p) {
  padding_ = p;
  Realign();
}

void Tzk_WinControl::SetAutoSize(bool on) {
  autoSize_ = on;
  Realign();
}

void Tzk_WinControl::SetMargins(QMargins m) {
  // The layout's record is the one used for placing, so it has to change too. The layout then
  // writes margins_ directly as a friend instead of calling this method, which keeps the two from
  // recursing. A control whose parent has an align layout that doesn't contain it gets the
  // exception from Require.
  if (Tzk_AlignLayout* l = AlignLayoutOf(parentWidget())) {
    l->SetMargins(this, m);  // comes back here
    return;
  }
  margins_ = m;
  Realign();
}

Tzk_AlignLayout* Tzk_WinControl::AlignLayout() const { return dynamic_cast<Tzk_AlignLayout*>(layout()); }

// The container's own insets changed: its children move, and an auto-sized one changes size.
void Tzk_WinControl::Realign() {
  // invalidate() covers the control's own layout; updateGeometry() tells the layout of its parent
  // that the size hint may have changed.
  if (Tzk_AlignLayout* l = AlignLayout()) l->invalidate();
  updateGeometry();
}

// Null stands for a missing container, one without a layout and one with another kind of layout;
// callers use it as the test for all three.
Tzk_AlignLayout* AlignLayoutOf(const QWidget* container) {
  return container ? dynamic_cast<Tzk_AlignLayout*>(container->layout()) : nullptr;
}

void SetAlign(QWidget* w, TAlign align) {
  Tzk_AlignLayout* l = w ? AlignLayoutOf(w->parentWidget()) : nullptr;
  if (!l) throw std::logic_error("SetAlign: the control's container has no align layout");
  l->SetAlign(w, align);
}

// ---- Tzk_AlignLayout ----

Tzk_AlignLayout::Tzk_AlignLayout(QWidget* parent) : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
  // Keeps Qt from setting the container's minimum size from the layout, so a window can be made
  // smaller than its contents.
  setSizeConstraint(QLayout::SetNoConstraint);
}

Tzk_AlignLayout::~Tzk_AlignLayout() {
  // The layout owns the items but not their widgets, which belong to the parent widget.
  for (Item& it : items_) delete it.item;
}

void Tzk_AlignLayout::addItem(QLayoutItem* item) {
  Item it;
  it.item = item;
  // Margins set on a control before it was added would be lost if they weren't copied here; other
  // widgets start with the record's default of 3 on each side.
  if (auto* wc = dynamic_cast<Tzk_WinControl*>(item->widget())) it.margins = wc->margins_;
  items_.push_back(it);
  invalidate();
}

void Tzk_AlignLayout::AddWidget(QWidget* w, TAlign align) {
  // addWidget reparents the widget and calls addItem, so the record exists when Require looks for
  // it.
  addWidget(w);
  Require(w).align = align;
}

int Tzk_AlignLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* Tzk_AlignLayout::itemAt(int index) const {
  // Qt walks a layout by counting up until it gets null, so an index past the end must give null.
  return index >= 0 && index < count() ? items_[index].item : nullptr;
}

// Ownership of the item passes to the caller. The design values, margins and anchors are dropped
// with the record, so adding the widget again starts from defaults.
QLayoutItem* Tzk_AlignLayout::takeAt(int index) {
  if (index < 0 || index >= count()) return nullptr;
  QLayoutItem* item = items_[index].item;
  items_.erase(items_.begin() + index);
  invalidate();
  return item;
}

// The result points into items_ and goes stale as soon as an item is added or taken.
Tzk_AlignLayout::Item* Tzk_AlignLayout::Find(QWidget* w) {
  for (Item& it : items_)
    if (it.item->widget() == w) return &it;
  return nullptr;
}

const Tzk_AlignLayout::Item* Tzk_AlignLayout::Find(QWidget* w) const {
  return const_cast<Tzk_AlignLayout*>(this)->Find(w);
}

// The setters go through here and throw for a widget that isn't in the layout; the getters use
// Find and return a default instead.
Tzk_AlignLayout::Item& Tzk_AlignLayout::Require(QWidget* w) {
  Item* it = Find(w);
  if (!it) throw std::logic_error("Tzk_AlignLayout: the control is not in this layout");
  return *it;
}

void Tzk_AlignLayout::SetAlign(QWidget* w, TAlign align) {
  Require(w).align = align;
  invalidate();
}

TAlign Tzk_AlignLayout::Align(QWidget* w) const {
  const Item* it = Find(w);
  return it ? it->align : TAlign::alNone;
}

void Tzk_AlignLayout::SetDesignRect(QWidget* w, const QRect& r) {
  Item& it = Require(w);
  it.designPos = r.topLeft();
  it.designWidth = r.width();
  it.designHeight = r.height();
  // An invalid base makes the next Place record the container's size at that moment, so the new
  // position is taken as correct for that size.
  it.anchorBase = QSize();
  invalidate();
}

void Tzk_AlignLayout::SetDesignPos(QWidget* w, QPoint p) {
  Item& it = Require(w);
  it.designPos = p;
  it.anchorBase = QSize();
  invalidate();
}

// Unlike SetDesignRect and SetDesignPos this keeps anchorBase, so an anchored child still grows or
// moves relative to the container size recorded earlier.
void Tzk_AlignLayout::SetDesignSize(QWidget* w, QSize s) {
  Item& it = Require(w);
  it.designWidth = s.width();
  it.designHeight = s.height();
  invalidate();
}

// A negative width returns the child to its size hint.
void Tzk_AlignLayout::SetDesignWidth(QWidget* w, int width) {
  Require(w).designWidth = width;
  invalidate();
}

void Tzk_AlignLayout::SetDesignHeight(QWidget* w, int height) {
  Require(w).designHeight = height;
  invalidate();
}

QRect Tzk_AlignLayout::DesignRect(QWidget* w) const {
  const Item* it = Find(w);
  if (!it) return {};
  // The size is the one in effect, not the stored one: an auto-sized container reports its
  // extents, and an unset value is replaced by the size hint.
  return QRect(it->designPos, QSize(ItemWidth(*it), ItemDesignHeight(*it)));
}

void Tzk_AlignLayout::SetMargins(QWidget* w, QMargins m) {
  Require(w).margins = m;
  if (auto* wc = dynamic_cast<Tzk_WinControl*>(w)) {
    wc->margins_ = m;
    wc->Realign();
  }
  invalidate();
}

QMargins Tzk_AlignLayout::Margins(QWidget* w) const {
  const Item* it = Find(w);
  return it ? it->margins : QMargins(3, 3, 3, 3);
}

void Tzk_AlignLayout::SetAlignWithMargins(QWidget* w, bool on) {
  Require(w).alignWithMargins = on;
  invalidate();
}

bool Tzk_AlignLayout::AlignWithMargins(QWidget* w) const {
  const Item* it = Find(w);
  return it && it->alignWithMargins;
}

void Tzk_AlignLayout::SetAnchors(QWidget* w, TAnchors anchors) {
  Item& it = Require(w);
  it.anchors = anchors;
  it.anchorBase = QSize();
  invalidate();
}

void Tzk_AlignLayout::Realign() {
  // activate() does nothing on a layout that counts as up to date, so it has to be invalidated
  // first.
  invalidate();
  activate();
}

// For a widget, isEmpty() goes by its own hidden flag and not by whether it is on screen, so
// children of a window not yet shown still take part.
bool Tzk_AlignLayout::Visible(const Item& it) { return !it.item->isEmpty(); }

QMargins Tzk_AlignLayout::UsedMargins(const Item& it) {
  return it.alignWithMargins && it.align != TAlign::alNone ? it.margins : QMargins();
}

// Sources in order of priority: the extent of an auto-sized container, the design height, the size
// hint. A design height set on an auto-sized container therefore has no effect on its size.
int Tzk_AlignLayout::ItemDesignHeight(const Item& it) {
  QWidget* w = it.item->widget();
  if (auto* wc = dynamic_cast<Tzk_WinControl*>(w); wc && wc->AutoSize() && wc->AlignLayout())
    return wc->AlignLayout()->ExtentHeight(ItemWidth(it));
  if (it.designHeight >= 0) return it.designHeight;
  return w ? w->sizeHint().height() : it.item->sizeHint().height();
}

int Tzk_AlignLayout::ItemWidth(const Item& it) {
  QWidget* w = it.item->widget();
  if (auto* wc = dynamic_cast<Tzk_WinControl*>(w); wc && wc->AutoSize() && wc->AlignLayout())
    return wc->AlignLayout()->ExtentWidth();
  if (it.designWidth >= 0) return it.designWidth;
  return w ? w->sizeHint().width() : it.item->sizeHint().width();
}

// A child that computes its height from its width (word-wrapped text, an auto-sized container)
// does so; anything else keeps its design height.
int Tzk_AlignLayout::ItemHeight(const Item& it, int width) {
  QWidget* w = it.item->widget();
  if (w && w->hasHeightForWidth()) {
    // Narrow containers can make the width negative, so it is clamped to 0. A negative answer
    // means that no height was computed, and the design height is used.
    const int h = w->heightForWidth(std::max(0, width));
    if (h >= 0) return h;
  }
  return ItemDesignHeight(it);
}

// `r` is already the container's contents rectangle (Qt passes contentsRect()).
QRect Tzk_AlignLayout::ContentRect(const QRect& r) const {
  if (auto* wc = dynamic_cast<const Tzk_WinControl*>(parentWidget())) return wc->AdjustClientRect(r);
  return r;
}

QMargins Tzk_AlignLayout::Insets() const {
  // Measures the insets by sending a large sample rectangle through AdjustClientRect: insets of 5
  // move its right edge from 99999 to 99994, a difference of 5. An override must take off the same
  // amounts whatever the rectangle's size, or the extents won't match the placing.
  const QRect outer(0, 0, 100000, 100000);
  const QRect inner = ContentRect(outer);
  return QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                  outer.bottom() - inner.bottom());
}

QRect Tzk_AlignLayout::Constrain(QWidget* w, QRect r) {
  QSize s(std::max(0, r.width()), std::max(0, r.height()));
  // The maximum is applied last and the top left corner stays where it is.
  if (w) s = s.expandedTo(w->minimumSize()).boundedTo(w->maximumSize());
  r.setSize(s);
  return r;
}

void Tzk_AlignLayout::Place(QRect r) {
  const QRect content = ContentRect(r);
  int left = content.left(), top = content.top();
  // QRect::right() is left + width - 1, so the edges are computed from the size: a rectangle 100
  // wide at 0 gives 100.
  int right = content.left() + content.width(), bottom = content.top() + content.height();  // exclusive
  std::vector<std::pair<QLayoutItem*, QRect>> placed;
  placed.reserve(items_.size());

  // Rectangles are collected first, so all of them are worked out before a widget moves. The
  // running edges advance by the size before Constrain.
  auto place = [&](const Item& it, const QRect& g) { placed.emplace_back(it.item, Constrain(it.item->widget(), g)); };
  // Each pass cuts from what the earlier ones left. In a 100x100 area, a top child of height 20
  // gets 100x20, a left child of width 30 then gets 30x80 at (0,20), and a client child gets 70x80
  // at (30,20).
  for (TAlign pass : {TAlign::alTop, TAlign::alBottom, TAlign::alLeft, TAlign::alRight, TAlign::alClient}) {
    for (const Item& it : items_) {
      if (it.align != pass || !Visible(it)) continue;
      const QMargins m = UsedMargins(it);
      const int innerW = right - left - m.left() - m.right();
      const int innerH = bottom - top - m.top() - m.bottom();
      switch (pass) {
        case TAlign::alTop: {
          const int h = ItemHeight(it, innerW);
          place(it, QRect(left + m.left(), top + m.top(), innerW, h));
          top += m.top() + h + m.bottom();
          break;
        }
        case TAlign::alBottom: {
          const int h = ItemHeight(it, innerW);
          place(it, QRect(left + m.left(), bottom - m.bottom() - h, innerW, h));
          // With the edge at 100, a height of 20 and margins of 3, the child starts at 77 and the
          // edge moves up by 26 to 74, where the next bottom child begins.
          bottom -= m.top() + h + m.bottom();
          break;
        }
        case TAlign::alLeft: {
          const int w = ItemWidth(it);
          place(it, QRect(left + m.left(), top + m.top(), w, innerH));
          left += m.left() + w + m.right();
          break;
        }
        case TAlign::alRight: {
          const int w = ItemWidth(it);
          place(it, QRect(right - m.right() - w, top + m.top(), w, innerH));
          right -= m.left() + w + m.right();
          break;
        }
        // A client child doesn't use up the remaining area, so several of them get the same
        // rectangle and lie on top of each other.
        default:
          place(it, QRect(left + m.left(), top + m.top(), innerW, innerH));
          break;
      }
    }
  }
  // Absolute children: relative to the container's corner; a right or bottom anchor keeps the
  // distance to that edge that the child had when it was placed first.
  for (Item& it : items_) {
    if ((it.align != TAlign::alNone && it.align != TAlign::alCustom) || !Visible(it)) continue;
    if (!it.anchorBase.isValid()) it.anchorBase = r.size();
    const int dw = r.width() - it.anchorBase.width(), dh = r.height() - it.anchorBase.height();
    QRect g(r.topLeft() + it.designPos, QSize(ItemWidth(it), ItemDesignHeight(it)));
    // Example: the container was 200 wide when the base was taken and is now 260, so dw is 60. A
    // child 50 wide becomes 110 wide with both side anchors, and keeps its width but moves 60 to
    // the right with the right anchor alone. Without the right anchor nothing changes.
    if (it.anchors & akRight) {
      if (it.anchors & akLeft) g.setWidth(g.width() + dw);
      else g.moveLeft(g.left() + dw);
    }
    if (it.anchors & akBottom) {
      if (it.anchors & akTop) g.setHeight(g.height() + dh);
      else g.moveTop(g.top() + dh);
    }
    place(it, g);
  }
  for (auto& [item, g] : placed) {
    QWidget* w = item->widget();
    // Items without a widget, such as spacers and nested layouts, take the rectangle themselves.
    if (!w) {
      item->setGeometry(g);
      continue;
    }
    // Directly: QWidgetItem would fit the rectangle to the widget's size policy.
    w->setGeometry(g);
    // Nested containers are placed now, not when their resize event arrives (none arrives for
    // a window that is not shown yet).
    if (Tzk_AlignLayout* inner = AlignLayoutOf(w)) inner->setGeometry(w->rect());
  }
}

void Tzk_AlignLayout::setGeometry(const QRect& r) {
  // The base class stores the rectangle that geometry() returns; it moves no items.
  QLayout::setGeometry(r);
  Place(r);
}

int Tzk_AlignLayout::ExtentHeight(int width) const {
  const QMargins in = Insets();
  const int innerW = width - in.left() - in.right();
  // Two loops are needed because a client child's height can depend on its width, which is known
  // only once the widths of all side children are added up.
  int stacked = 0, sideW = 0;
  for (const Item& it : items_) {
    if (!Visible(it)) continue;
    const QMargins m = UsedMargins(it);
    if (it.align == TAlign::alTop || it.align == TAlign::alBottom)
      stacked += m.top() + ItemHeight(it, innerW - m.left() - m.right()) + m.bottom();
    else if (it.align == TAlign::alLeft || it.align == TAlign::alRight)
      sideW += m.left() + ItemWidth(it) + m.right();
  }
  int rest = 0, absBottom = 0;
  for (const Item& it : items_) {
    if (!Visible(it)) continue;
    const QMargins m = UsedMargins(it);
    switch (it.align) {
      case TAlign::alLeft:
      case TAlign::alRight:
        rest = std::max(rest, m.top() + ItemDesignHeight(it) + m.bottom());
        break;
      case TAlign::alClient: {
        QWidget* w = it.item->widget();
        // A client child without a height of its own for a given width adds nothing, since it
        // takes whatever is left.
        if (w && w->hasHeightForWidth())
          rest = std::max(rest, m.top() + ItemHeight(it, innerW - sideW - m.left() - m.right()) + m.bottom());
        break;
      }
      case TAlign::alNone:
      case TAlign::alCustom:
        absBottom = std::max(absBottom, it.designPos.y() + ItemDesignHeight(it));
        break;
      default:
        break;
    }
  }
  // Stacked heights add up, while side and client children lie next to each other, so the tallest
  // counts: 30 stacked and 50 beside give 80 plus the insets. Absolute children start at the
  // container's corner, so just the bottom inset is added to theirs.
  return std::max(in.top() + stacked + rest + in.bottom(), absBottom + in.bottom());
}

int Tzk_AlignLayout::ExtentWidth() const {
  const QMargins in = Insets();
  int sides = 0, widest = 0, absRight = 0;
  for (const Item& it : items_) {
    if (!Visible(it)) continue;
    const QMargins m = UsedMargins(it);
    const int w = m.left() + ItemWidth(it) + m.right();
    switch (it.align) {
      case TAlign::alLeft:
      case TAlign::alRight:
        sides += w;
        break;
      case TAlign::alNone:
      case TAlign::alCustom:
        absRight = std::max(absRight, it.designPos.x() + ItemWidth(it));
        break;
      default:
        widest = std::max(widest, w);
        break;
    }
  }
  // Side children add up and the widest of the others goes between them: sides of 30, a widest
  // child of 70 and insets of 5 each give 110.
  return std::max(in.left() + sides + widest + in.right(), absRight + in.right());
}

QSize Tzk_AlignLayout::sizeHint() const {
  const int w = ExtentWidth();
  const QWidget* pw = parentWidget();
  // An auto-sized container that already has a width reports the height it needs at that width, so
  // wrapped text is counted with its real number of lines. The hinted width remains the natural
  // one.
  const int atWidth = pw && pw->width() > 0 && hasHeightForWidth() ? pw->width() : w;
  return QSize(w, ExtentHeight(atWidth));
}

QSize Tzk_AlignLayout::minimumSize() const {
  const QMargins in = Insets();
  return QSize(in.left() + in.right(), in.top() + in.bottom());
}

QSize Tzk_AlignLayout::maximumSize() const { return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX); }

// QWidget passes this question on to its layout, so this is what makes ItemHeight in the outer
// layout call heightForWidth() for an auto-sized container.
bool Tzk_AlignLayout::hasHeightForWidth() const {
  auto* wc = dynamic_cast<const Tzk_WinControl*>(parentWidget());
  return wc && wc->AutoSize();
}

int Tzk_AlignLayout::heightForWidth(int width) const { return ExtentHeight(width); }

void Tzk_AlignLayout::ScaleItems(int mul, int div) {
  // Negative values pass through unchanged, because -1 in a design width or height stands for the
  // size hint and must survive scaling.
  auto s = [&](int v) { return v < 0 ? v : MulDiv(v, mul, div); };
  for (Item& it : items_) {
    it.designPos = QPoint(s(it.designPos.x()), s(it.designPos.y()));
    it.designWidth = s(it.designWidth);
    it.designHeight = s(it.designHeight);
    it.margins = QMargins(s(it.margins.left()), s(it.margins.top()), s(it.margins.right()), s(it.margins.bottom()));
    // The recorded container size is in the old scale; the next Place takes a new one.
    it.anchorBase = QSize();
  }
  invalidate();
}

// ---- scaling a control tree ----

namespace {

// A font size of its own (not one that follows the parent) scaled by mul/div; a window's font is
// always its own.
void ScaleOwnFont(QWidget* w, bool window, int mul, int div) {
  // A widget that inherits its font size gets the scaled size from its parent; scaling it here as
  // well would apply the ratio twice.
  if (!window && !(w->testAttribute(Qt::WA_SetFont) && (w->font().resolveMask() & QFont::SizeResolved))) return;
  QFont f = w->font();
  // A font set in points reports a pixel size of -1, so whichever unit was used is the one scaled.
  // Qt doesn't accept a pixel size of 0, hence the lower limit of 1.
  if (f.pixelSize() > 0)
    f.setPixelSize(std::max(1, MulDiv(f.pixelSize(), mul, div)));
  else if (f.pointSizeF() > 0)
    f.setPointSizeF(f.pointSizeF() * mul / div);
  else
    return;
  w->setFont(f);
}

}  // namespace

// The ratio applies to the current values, so repeated calls multiply up: 3/2 twice makes 9/4.
void ChangeScale(QWidget* control, int mul, int div) {
  if (!control || div == 0 || mul == div) return;
  auto s = [&](int v) { return MulDiv(v, mul, div); };
  // A control placed by its parent's align layout isn't resized here, and the design values that
  // layout holds for it stay as they are.
  if (control->isWindow() || !AlignLayoutOf(control->parentWidget())) control->resize(s(control->width()), s(control->height()));
  // A lambda can't name itself when declared with auto, so std::function makes the recursion
  // possible.
  const std::function<void(QWidget*)> scale = [&](QWidget* w) {
    if (w->minimumWidth() > 0 || w->minimumHeight() > 0) w->setMinimumSize(s(w->minimumWidth()), s(w->minimumHeight()));
    // QWIDGETSIZE_MAX means no limit; scaled down, it would turn into a real one.
    if (w->maximumWidth() < QWIDGETSIZE_MAX) w->setMaximumWidth(s(w->maximumWidth()));
    if (w->maximumHeight() < QWIDGETSIZE_MAX) w->setMaximumHeight(s(w->maximumHeight()));
    ScaleOwnFont(w, w == control && w->isWindow(), mul, div);
    if (auto* wc = dynamic_cast<Tzk_WinControl*>(w)) {
      wc->SetBorderWidth(s(wc->BorderWidth()));
      const QMargins p = wc->Padding();
      wc->SetPadding(QMargins(s(p.left()), s(p.top()), s(p.right()), s(p.bottom())));
    }
    if (Tzk_AlignLayout* l = AlignLayoutOf(w)) l->ScaleItems(mul, div);
    for (QObject* child : w->children()) {
      auto* cw = qobject_cast<QWidget*>(child);
      // Child windows such as dialogs are skipped along with everything inside them.
      if (!cw || cw->isWindow()) continue;
      // Children placed by hand move and grow here; a layout places its own items (the align
      // layout from the design values scaled above).
      if (!w->layout() || w->layout()->indexOf(cw) < 0)
        cw->setGeometry(s(cw->x()), s(cw->y()), s(cw->width()), s(cw->height()));
      scale(cw);
    }
  };
  scale(control);
}

}  // namespace quor::ui
