// Draws or measures a short text with a small tag set into a rectangle: <B> <I> <U> <S>,
// <FONT COLOR=RRGGBB; FACE=name; SIZE=points> ... </FONT>, <BR> (or CR), "&nbsp;", "&shy;",
// with word wrap at the rectangle's width and left, right or centred lines. Measuring and
// drawing run the same layout, so they agree. Unknown tags are drawn as text; malformed markup
// never fails. A word wider than the rectangle moves to the next line even when it starts one,
// leaving the line above empty (or starting the text one line down); it is not broken.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

#include <vector>

class QPainter;
class QPaintDevice;

namespace quor::ui {

enum class TMarkupAlignment { taLeftJustify = 0, taRightJustify = 1, taCenter = 2 };

// What the platform's canvas held: a painter (null when only measuring), the font and its
// colour, and the device whose metrics measure (the painter's device when drawing).
struct TMarkupCanvas {
  QPainter* painter = nullptr;
  QFont font;
  QColor pen = Qt::black;
  QPaintDevice* device = nullptr;
};

struct TMarkupPiece {
  QString text;
  bool tag = false;
  int x = 0, y = 0, w = 0, h = 0;
  bool lastInLine = false;
  QFont font;     // the font the piece is measured and drawn in
  QColor colour;
};

struct TMarkupLayout {
  std::vector<TMarkupPiece> pieces;
  int bottom = 0;  // the bottom of the laid-out text (the rectangle's top without text pieces)
};

// The layout alone (for tests and for DrawMarkupText): positions include the rectangle's corner.
TMarkupLayout LayoutMarkupText(const TMarkupCanvas& canvas, const QString& text, TMarkupAlignment alignment,
                               const QRect& rect);

// Measuring sets rect's bottom to the bottom of the text (left, top and right stay; with
// QRect's inclusive bottom, rect.top() + rect.height() is the text's bottom edge); drawing
// paints from rect's top-left without clipping and leaves rect alone. The canvas's font and
// pen are as before afterwards.
void DrawMarkupText(TMarkupCanvas& canvas, const QString& text, TMarkupAlignment alignment, QRect& rect,
                    bool measureOnly);

}  // namespace quor::ui
