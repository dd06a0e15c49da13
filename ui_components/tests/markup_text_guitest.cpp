/*
 * Checks how marked-up text is laid out and painted. Layout measures without a painter and gives
 * positioned pieces, some of them tags; Texts keeps the visible ones, so the indexes in the tests
 * count text pieces only. Expected positions come from W, which measures with the same font and
 * device as the layout, so they follow the installed font's widths. The painting tests then run
 * DrawMarkupText on an image and look for ink, or check that the caller's painter, canvas and
 * rectangle are left as they should be.
 */
#include "ui_components/markup_text.h"
#include "ui_components/tests/gui_test_env.h"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>

namespace quor::ui {
namespace {

class MarkupTextTest : public ::testing::Test {
 protected:
  MarkupTextTest() {
    font_.setFamily("DejaVu Sans");
    // A size in pixels keeps line heights independent of the screen's resolution; the tests count
    // on 14 pixels per line at this size.
    font_.setPixelSize(12);
    canvas_.font = font_;
    // Metrics are taken from this image, the same device W uses; with another one the widths could
    // differ.
    canvas_.device = &img_;
  }
  // Bold has to be asked for, since bold text is wider and shifts the pieces that follow it.
  int W(const QString& s, bool bold = false) const {
    QFont f = font_;
    f.setBold(bold);
    return QFontMetrics(f, &img_).horizontalAdvance(s);
  }
  TMarkupLayout Layout(const QString& text, int width, TMarkupAlignment a = TMarkupAlignment::taLeftJustify,
                       QPoint at = {}) {
    return LayoutMarkupText(canvas_, text, a, QRect(at, QSize(width, 100)));
  }
  // Copies: the layouts are temporaries.
  static std::vector<TMarkupPiece> Texts(const TMarkupLayout& l) {
    std::vector<TMarkupPiece> out;
    for (const auto& p : l.pieces)
      if (!p.tag) out.push_back(p);
    return out;
  }

  QImage img_{10, 10, QImage::Format_RGB32};
  QFont font_;
  TMarkupCanvas canvas_;
};

TEST_F(MarkupTextTest, BoldThenRegular) {
  const auto l = Layout("<b>Bold</b> text", 500);
  const auto t = Texts(l);
  // The space after the closing tag is a piece of its own, because a tag ends the piece before it
  // and a space ends the piece it belongs to.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].text, "Bold");
  EXPECT_TRUE(t[0].font.bold());
  EXPECT_EQ(t[0].x, 0);
  EXPECT_EQ(t[1].text, " ");
  EXPECT_EQ(t[1].x, W("Bold", true));
  EXPECT_EQ(t[2].text, "text");
  EXPECT_FALSE(t[2].font.bold());
  EXPECT_EQ(t[2].x, W("Bold", true) + W(" "));
  EXPECT_EQ(t[2].h, 14);
  EXPECT_EQ(l.bottom, 14);
}

TEST_F(MarkupTextTest, WrapsAtTheWidthAndTrimsTheLineEnd) {
  // One pixel too narrow for both words, so the second wraps; at w + 1 below they share a line.
  // That pins the limit to the exact width.
  const int w = W("aaa ") + W("bbb") - 1;
  auto t = Texts(Layout("aaa bbb", w));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "aaa");
  EXPECT_TRUE(t[0].lastInLine);
  EXPECT_EQ(t[1].x, 0);
  EXPECT_EQ(t[1].y, 14);
  EXPECT_EQ(Layout("aaa bbb", w).bottom, 28);
  EXPECT_EQ(Layout("aaa bbb", w + 1).bottom, 14);

  const auto right = Layout("aaa bbb", w, TMarkupAlignment::taRightJustify);
  t = Texts(right);
  // The space that ended the wrapped line isn't counted, or the word would sit a space's width
  // short of the right edge.
  EXPECT_EQ(t[0].x, w - W("aaa"));
  EXPECT_EQ(t[1].x, w - W("bbb"));
  t = Texts(Layout("aaa bbb ", w, TMarkupAlignment::taRightJustify));
  EXPECT_EQ(t.back().x, w - W("bbb "));  // the last line keeps its trailing space
  t = Texts(Layout("aaa bbb", w, TMarkupAlignment::taCenter));
  EXPECT_EQ(t[0].x, (w - W("aaa")) / 2);
}

TEST_F(MarkupTextTest, AWordWiderThanTheRectangleMovesDownEvenFromALineStart) {
  const auto l = Layout("Donaudampfschifffahrtsgesellschaft", 40);
  // The word is moved down once, found still too wide, and then placed anyway, so the first line
  // stays empty: two lines of 14 give a bottom of 28.
  EXPECT_EQ(Texts(l)[0].y, 14);  // the text starts one line down
  EXPECT_EQ(Texts(l)[0].x, 0);
  EXPECT_EQ(l.bottom, 28);
  const auto two = Texts(Layout("ab Donaudampfschifffahrtsgesellschaft", 40));
  EXPECT_EQ(two[1].y, 14);  // wraps once, not twice
  const auto broken = Texts(Layout("ab<br>Donaudampfschifffahrtsgesellschaft", 40));
  EXPECT_EQ(broken.back().y, 28);  // the line after the break stays empty
  // A word that fits is not moved from a line's start.
  EXPECT_EQ(Texts(Layout("Donau", W("Donau")))[0].y, 0);
}

TEST_F(MarkupTextTest, SoftHyphenShowsOnlyAtALineEnd) {
  auto t = Texts(Layout("Ver&shy;sion", 500));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].text, "Ver");
  // Inside a line the soft hyphen takes no width: the second half starts right where "Ver" ends.
  EXPECT_EQ(t[1].x, W("Ver"));
  EXPECT_EQ(t[1].y, 0);

  // Room for "Ver" with its hyphen but not for the second half, which forces the break at the soft
  // hyphen.
  const int w = W("Ver-") + 1;
  t = Texts(Layout("Ver&shy;sion", w));
  EXPECT_EQ(t[1].x, 0);
  EXPECT_EQ(t[1].y, 14);

  QImage img(w + 10, 30, QImage::Format_RGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    TMarkupCanvas c{&p, font_, Qt::black, &img};
    QRect r(0, 0, w, 30);
    DrawMarkupText(c, "Ver&shy;sion", TMarkupAlignment::taLeftJustify, r, false);
  }
  quor::testing::SaveShot(img.scaled(img.size() * 4), "markup_soft_hyphen");
  // On the first line only the hyphen can put ink between the end of "Ver" and the end of "Ver-",
  // so dark pixels there prove that it was painted.
  int dark = 0;
  for (int x = W("Ver"); x < W("Ver-"); ++x)
    for (int y = 0; y < 14; ++y) dark += qGray(img.pixel(x, y)) < 128;
  EXPECT_GT(dark, 0);
}

TEST_F(MarkupTextTest, EntitiesAndLiteralTags) {
  auto t = Texts(Layout("a&nbsp;b", 500));
  // A non-breaking space doesn't split the text, so both letters stay in one piece that can't
  // wrap.
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].text, QString("a\u00A0b"));

  // Doubled ampersands stand for one, and four in a row end up as one too, so both texts must give
  // the same pieces at the same places.
  const auto a = Layout("Fish &&&& Chips", 500), b = Layout("Fish && Chips", 500);
  ASSERT_EQ(a.pieces.size(), b.pieces.size());
  for (std::size_t i = 0; i < a.pieces.size(); ++i) {
    EXPECT_EQ(a.pieces[i].text, b.pieces[i].text);
    EXPECT_EQ(a.pieces[i].x, b.pieces[i].x);
  }
  // Tags are matched exactly: these forms aren't known and appear as ordinary text with its full
  // width.
  for (const char* lit : {"<br/>", "<P>"}) {
    t = Texts(Layout(lit, 500));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].text, lit);
    EXPECT_EQ(t[0].w, W(lit));
  }
}

TEST_F(MarkupTextTest, LineBreaksAndEmptyText) {
  // Text made up only of line breaks counts as empty, so the bottom stays at the rectangle's top.
  EXPECT_EQ(Layout("\n\n", 500, TMarkupAlignment::taLeftJustify, {0, 7}).bottom, 7);
  const int lineH = QFontMetrics(font_, &img_).height();  // "09gh"
  // A carriage return with a line feed is one break; counted as two it would put the second letter
  // at twice the line height.
  for (const char* text : {"a\r\nb", "a<br>b"}) {
    const auto t = Texts(Layout(text, 500));
    ASSERT_EQ(t.size(), 2u) << text;
    EXPECT_EQ(t[1].x, 0) << text;
    EXPECT_EQ(t[1].y, lineH) << text;
  }
  // Positions are absolute, and a new line returns to the rectangle's left edge, not to 0.
  const auto moved = Texts(Layout("a<br>b", 500, TMarkupAlignment::taLeftJustify, {5, 7}));
  EXPECT_EQ(moved[1].x, 5);
  EXPECT_EQ(moved[1].y, 7 + lineH);
}

TEST_F(MarkupTextTest, FontTagAttributes) {
  struct Case { const char* text; QColor colour; bool serif; };
  // Attributes are separated by a semicolon alone. With a space instead, the face is swallowed by
  // the colour's part; with a space after the semicolon, the name starts with a blank and isn't
  // recognised. Both leave the font family unchanged.
  const Case cases[] = {
      {"<FONT COLOR=#FF0000;FACE=DejaVu Serif>r</FONT>", QColor(255, 0, 0), true},
      {"<FONT COLOR=#FF0000 FACE=DejaVu Serif>r</FONT>", QColor(255, 0, 0), false},
      {"<FONT COLOR=#FF0000; FACE=DejaVu Serif>r</FONT>", QColor(255, 0, 0), false},
      {"<font color=\"#00ff00\">r</font>", QColor(0, 255, 0), false},
  };
  for (const Case& c : cases) {
    const auto t = Texts(Layout(c.text, 500));
    ASSERT_EQ(t.size(), 1u) << c.text;
    EXPECT_EQ(t[0].colour, c.colour) << c.text;
    EXPECT_EQ(t[0].font.family() == "DejaVu Serif", c.serif) << c.text;
  }
  canvas_.pen = QColor(0x34, 0x56, 0x78);
  // Each pair of hex digits that is missing or unreadable keeps the pen's own channel. "#12"
  // changes red only; in "#12zz56" green stays 0x56 from the pen and blue becomes 0x56 from the
  // text.
  EXPECT_EQ(Texts(Layout("<FONT COLOR=#12>x</FONT>", 500))[0].colour, QColor(0x12, 0x56, 0x78));
  EXPECT_EQ(Texts(Layout("<FONT COLOR=#12zz56>x</FONT>y", 500))[0].colour, QColor(0x12, 0x56, 0x56));
  EXPECT_EQ(Texts(Layout("<FONT COLOR=#12>x</FONT>y", 500))[1].colour, QColor(0x34, 0x56, 0x78));
  // Sizes are capped at 200 points, and a size that isn't a number leaves the 12-pixel font as it
  // was.
  EXPECT_EQ(Texts(Layout("<FONT SIZE=99999>x", 500))[0].font.pointSize(), 200);
  EXPECT_EQ(Texts(Layout("<FONT SIZE=abc>x", 500))[0].font.pixelSize(), 12);
}

TEST_F(MarkupTextTest, StrayFontCloseNeverPopsTheCallersFont) {
  // Surplus closing tags, before or after a real font tag, must be ignored; only the colour set
  // inside the tag is undone.
  const auto t = Texts(Layout("</FONT><B><FONT COLOR=#FF0000>x</FONT></FONT></FONT>y", 500));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].font.bold());
  EXPECT_EQ(t[0].colour, QColor(255, 0, 0));
  EXPECT_TRUE(t[1].font.bold());  // the <B> was not inside a font tag
  EXPECT_EQ(t[1].colour, QColor(Qt::black));

  QImage img(200, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  const QFont callers("DejaVu Sans Mono", 9);
  p.setFont(callers);
  p.setPen(QColor(1, 2, 3));
  TMarkupCanvas c{&p, font_, Qt::black, &img};
  QRect r(0, 0, 200, 40);
  // The bold and font tags are left open on purpose: the painter's font and pen, the canvas font
  // and the rectangle must still come back unchanged.
  DrawMarkupText(c, "</FONT><B><FONT COLOR=#FF0000>x", TMarkupAlignment::taLeftJustify, r, false);
  EXPECT_EQ(p.font(), callers);
  EXPECT_EQ(p.pen().color(), QColor(1, 2, 3));
  EXPECT_EQ(c.font, font_);
  EXPECT_EQ(r, QRect(0, 0, 200, 40));
}

TEST_F(MarkupTextTest, MeasuringSetsTheBottomOnly) {
  QRect r(10, 20, 500, 1);
  DrawMarkupText(canvas_, "eins<br>zwei", TMarkupAlignment::taLeftJustify, r, true);
  EXPECT_EQ(r.left(), 10);
  EXPECT_EQ(r.top(), 20);
  EXPECT_EQ(r.width(), 500);
  // Two lines of 14. The sum is used because QRect::bottom() is one less than top plus height.
  EXPECT_EQ(r.top() + r.height(), 20 + 28);
}

TEST_F(MarkupTextTest, DrawsWhatItMeasured) {
  QImage img(260, 90, QImage::Format_RGB32);
  img.fill(Qt::white);
  const QString text =
      "Die <b>Ruhezeiten</b> gelten <i>jede Woche</i>; <FONT COLOR=#C00000>rot</FONT> ist ein "
      "Fehler.\rZweite&nbsp;Zeile mit Silben&shy;trennung und <u>unter</u>strichen.";
  // Starts one pixel high, so the height used below must come from the measuring pass.
  QRect measured(5, 5, 250, 1);
  TMarkupCanvas m{nullptr, font_, Qt::black, &img};
  DrawMarkupText(m, text, TMarkupAlignment::taCenter, measured, true);
  {
    QPainter p(&img);
    TMarkupCanvas c{&p, font_, Qt::black, &img};
    QRect r(5, 5, 250, 80);
    DrawMarkupText(c, text, TMarkupAlignment::taCenter, r, false);
  }
  quor::testing::SaveShot(img.scaled(img.size() * 2), "markup_paragraph");
  const int bottom = measured.top() + measured.height();
  // Rows are scanned downwards, so this ends as the lowest row with ink. It must lie within the
  // last measured line: higher means lost text, lower means painting beyond the measured bottom.
  int inked = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != qRgb(255, 255, 255)) inked = y;
  EXPECT_GT(inked, bottom - 14);
  EXPECT_LT(inked, bottom);
}

}  // namespace
}  // namespace quor::ui
