// The platform's window layout model on Qt: controls aligned to the top, bottom, left, right or
// the rest of their container, mixed with absolutely placed ones, with per-control margins,
// container insets (border width, padding, a virtual client-rectangle adjustment) and auto-size.
//
// Passes: top, bottom, left, right, client; then absolute (and custom) children. Within one
// align value, insertion order: the first bottom child lies lowest. Hidden children take no
// space. Margins count only with AlignWithMargins and add up between neighbours. Absolute
// children are placed relative to the container's corner (not inset by the border).
//
// Extents: a top or bottom child takes its height-for-width when it has one (word-wrapped
// labels, auto-size containers), else its design height (default: its size hint); left and
// right children likewise their design width. The align value lives in the container's layout
// item, so any widget can be aligned. Tzk_AlignLayout sets its own margins and spacing to 0 and
// imposes no minimum size beyond the insets (Qt would otherwise make windows larger).
#pragma once

#include <QLayout>
#include <QMargins>
#include <QRect>
#include <QWidget>

#include <vector>

namespace quor::ui {

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient, alCustom };

enum TAnchorKind { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
using TAnchors = int;
inline constexpr TAnchors kDefaultAnchors = akLeft | akTop;

class Tzk_AlignLayout;

// A container of the window model: the base of bands, frames and forms.
class Tzk_WinControl : public QWidget {
 public:
  explicit Tzk_WinControl(QWidget* parent = nullptr);
  virtual const char* ClassName() const { return "Tzk_WinControl"; }

  // The rectangle aligned children are placed in: `r` minus border width and padding;
  // descendants take more (band margins, frames).
  virtual QRect AdjustClientRect(QRect r) const;

  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int w);
  QMargins Padding() const { return padding_; }
  void SetPadding(QMargins p);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool on);
  // The control's margins: its container uses them with AlignWithMargins, a band inside
  // itself with UseMargins. Kept in step with the container's layout item.
  QMargins Margins() const { return margins_; }
  void SetMargins(QMargins m);
  Tzk_AlignLayout* AlignLayout() const;

 protected:
  void Realign();

 private:
  int borderWidth_ = 0;
  QMargins padding_;
  bool autoSize_ = false;
  QMargins margins_{3, 3, 3, 3};
  friend class Tzk_AlignLayout;
};

class Tzk_AlignLayout : public QLayout {
 public:
  explicit Tzk_AlignLayout(QWidget* parent = nullptr);
  ~Tzk_AlignLayout() override;

  // Adds `w` (made a child of the container) with an align value.
  void AddWidget(QWidget* w, TAlign align = TAlign::alNone);

  void SetAlign(QWidget* w, TAlign align);
  TAlign Align(QWidget* w) const;
  // Design geometry (already scaled): position for absolute children, extents for all.
  void SetDesignRect(QWidget* w, const QRect& r);
  void SetDesignPos(QWidget* w, QPoint p);
  void SetDesignSize(QWidget* w, QSize s);
  void SetDesignWidth(QWidget* w, int width);
  void SetDesignHeight(QWidget* w, int height);
  QRect DesignRect(QWidget* w) const;
  void SetMargins(QWidget* w, QMargins m);
  QMargins Margins(QWidget* w) const;
  void SetAlignWithMargins(QWidget* w, bool on);
  bool AlignWithMargins(QWidget* w) const;
  void SetAnchors(QWidget* w, TAnchors anchors);

  // Places the children now (invalidate + activate); needs no event loop.
  void Realign();
  // The container's extent when it sizes itself to its children: the insets plus the aligned
  // children's extents or the absolute children's bounding box, whichever is larger.
  int ExtentHeight(int width) const;
  int ExtentWidth() const;
  // Scales the design values of every item by mul/div.
  void ScaleItems(int mul, int div);

  // QLayout
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override;
  void setGeometry(const QRect& r) override;
  bool hasHeightForWidth() const override;
  int heightForWidth(int width) const override;
  Qt::Orientations expandingDirections() const override { return {}; }

 private:
  struct Item {
    QLayoutItem* item = nullptr;
    TAlign align = TAlign::alNone;
    QMargins margins{3, 3, 3, 3};
    bool alignWithMargins = false;
    QPoint designPos;
    int designWidth = -1;   // -1: the size hint
    int designHeight = -1;
    TAnchors anchors = kDefaultAnchors;
    QSize anchorBase;       // the container size when right/bottom distances were taken
  };

  Item* Find(QWidget* w);
  const Item* Find(QWidget* w) const;
  Item& Require(QWidget* w);
  QRect ContentRect(const QRect& r) const;
  QMargins Insets() const;
  static bool Visible(const Item& it);
  static QMargins UsedMargins(const Item& it);
  static int ItemHeight(const Item& it, int width);
  static int ItemWidth(const Item& it);
  static int ItemDesignHeight(const Item& it);
  static QRect Constrain(QWidget* w, QRect r);
  void Place(QRect r);

  std::vector<Item> items_;
};

// The align layout of `container`, or null.
Tzk_AlignLayout* AlignLayoutOf(const QWidget* container);
// Sets the align value of `w` in its parent's align layout.
void SetAlign(QWidget* w, TAlign align);

}  // namespace quor::ui
