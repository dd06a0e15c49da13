// The auto-sizing label on a real align layout with real markup measuring (DejaVu Sans 11 px,
// width 300): heights, pixels of the highlight modes, the label scaler, image lists that go.
#include "ui_components/autosize_label.h"

#include "ui_components/system_colors.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/ui_application.h"

#include <gtest/gtest.h>

#include <QPainter>
#include <QTest>

#include <stdexcept>

namespace quor::ui {
namespace {

// The size is set in pixels, not points, so the 13 px line that the expected heights are built
// from stays put when a test sets another screen DPI.
QFont Font11(bool bold = false) {
  QFont f("DejaVu Sans");
  f.setPixelSize(11);
  f.setBold(bold);
  return f;
}

// Every test gets a fresh 300 x 400 host with its own align layout. Labels are made as children of
// the host, so a test only deletes one when it wants it gone early.
class AutoSizeLabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUiComponents();
    host = std::make_unique<Tzk_WinControl>();
    host->resize(300, 400);
  }
  void TearDown() override {
    // The host and its labels must go before FinalizeUiComponents, while what InitUiComponents set
    // up still exists. The 0 passed next keeps the 144 DPI of the scaler test out of later tests.
    host.reset();
    SetScreenDpiForTesting(0);
    FinalizeUiComponents();
  }
  TAutoSizeLabel* NewLabel(const QString& caption, const QString& description = {}, bool bold = false) {
    auto* l = new TAutoSizeLabel(host.get());
    l->setFont(Font11(bold));
    l->SetCaption(caption);
    l->SetDescription(description);
    l->SetColor(clWhite);
    // The explicit Realign gives the label its width and height at once, so tests can read both
    // without showing the host or running an event loop.
    host->AlignLayout()->Realign();
    return l;
  }
  QImage Grab(TAutoSizeLabel* l, const std::string& shot) {
    // RGB32 reads back with full alpha, which is what qRgb() produces, so pixels can be compared
    // with plain ==.
    const QImage img = l->grab().toImage().convertToFormat(QImage::Format_RGB32);
    quor::testing::SaveShot(img, shot);
    return img;
  }
  std::unique_ptr<Tzk_WinControl> host;
};

// Compares pixel for pixel, with a start row for each image, so the same text can be matched at
// different heights. The caller must keep both row ranges and the width inside the images.
bool SameRows(const QImage& a, int aTop, const QImage& b, int bTop, int rows, int width) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x)
      if (a.pixel(x, aTop + y) != b.pixel(x, bTop + y)) return false;
  return true;
}

// Scans column by column, so the first differing pixel is already the leftmost one. An image that
// holds nothing but the background gives -1.
int LeftmostInk(const QImage& img, QRgb background) {
  for (int x = 0; x < img.width(); ++x)
    for (int y = 0; y < img.height(); ++y)
      if (img.pixel(x, y) != background) return x;
  return -1;
}

TEST_F(AutoSizeLabelTest, DefaultsAndPlacement) {
  auto* l = NewLabel("");
  EXPECT_EQ(l->ImageIndex(), -1);
  EXPECT_EQ(l->ImageSpace(), 5);
  EXPECT_EQ(l->DescriptionSpace(), 3);
  EXPECT_EQ(l->DrawOption(), TAutoSizeLabelDrawOption::dmImage);
  EXPECT_EQ(l->HighLightColor(), clDefault);
  EXPECT_EQ(l->HighLightWidth(), 6);
  EXPECT_EQ(l->BorderWidth(), 3);
  EXPECT_EQ(l->Align(), TAlign::alTop);
  EXPECT_EQ(l->Alignment(), TMarkupAlignment::taLeftJustify);
  EXPECT_TRUE(l->AutoHeight());
  // The request is expected to be ignored: the getter still answers false, and the width stays the
  // 300 px of the host.
  l->SetAutoSize(true);
  EXPECT_FALSE(l->AutoSize());
  EXPECT_EQ(l->width(), 300);
  EXPECT_EQ(l->height(), 0);  // no content
}

// The height is 13 per text line, plus 3 between caption and description when both are there, plus
// the border of 3 above and below. "Hallo" over "Welt" gives 13 + 3 + 13 + 6 = 35. A caption of
// blanks counts as none, and without any text even the border falls away.
TEST_F(AutoSizeLabelTest, HeightsOfCaptionAndDescription) {
  struct Case {
    const char* caption;
    const char* description;
    int height;
  } cases[] = {
      {"", "", 0},
      {"   ", "", 0},
      {"   ", "D", 13 + 6},            // no description spacing without a caption
      {"Hallo", "", 13 + 6},
      {"Hallo", "Welt", 13 + 3 + 13 + 6},
      {"Hallo<BR>zweite Zeile", "", 26 + 6},
  };
  for (const auto& c : cases) {
    auto* l = NewLabel(c.caption, c.description);
    EXPECT_EQ(l->height(), c.height) << '"' << c.caption << "\" / \"" << c.description << '"';
    EXPECT_EQ(l->heightForWidth(300), c.height);
    // Deleting the label here leaves the host empty for the next case, so labels do not pile up in
    // the layout.
    delete l;
  }
  // A text that wraps at the width grows the label; a wider label takes it back.
  auto* l = NewLabel(QString("Wort ").repeated(30).trimmed());
  l->SetColor(clInfoBk);
  l->SetBorderWidth(5);
  const int wrapped = l->height();
  // Thirty words need three lines in the 290 px left between two borders of 5. At 2000 px they fit
  // on one, so the height has to fall from 49 to 23.
  EXPECT_EQ(wrapped, 3 * 13 + 10);
  Grab(l, "autosize_wrapped_info");
  host->resize(2000, 400);
  host->AlignLayout()->Realign();
  EXPECT_EQ(l->height(), 13 + 10);
}

// In the picture of both texts the caption fills rows 3 to 15 and the description rows 19 to 31.
// Each block is compared with a label that shows only that text, starting at row 3.
TEST_F(AutoSizeLabelTest, CaptionBoldOverADescriptionThatIsNeverBold) {
  auto* both = NewLabel("Hallo", "Welt", /*bold font*/ true);
  auto* boldCaption = NewLabel("Hallo", "", true);
  auto* plainWelt = NewLabel("Welt", "", false);
  ASSERT_EQ(both->height(), 35);
  const QImage a = Grab(both, "autosize_caption_description");
  const QImage b = Grab(boldCaption, "autosize_bold_caption");
  const QImage c = Grab(plainWelt, "autosize_plain");
  EXPECT_TRUE(SameRows(a, 3, b, 3, 13, 300));       // the caption as a bold caption
  EXPECT_TRUE(SameRows(a, 3 + 13 + 3, c, 3, 13, 300));  // the description without bold
  both->setFont(Font11(false));  // a plain label font: the caption is still bold
  EXPECT_TRUE(SameRows(Grab(both, "autosize_plain_font_bold_caption"), 3, b, 3, 13, 300));
}

TEST_F(AutoSizeLabelTest, LabelScalerUnderAMainScalerOf150) {
  // The DPI is set before the label exists, so its first layout already sees 150 percent. The
  // spaces grow with the main scaler while the font waits for the label's own scaler, which gives
  // 13 + 5 + 13 + 2 * 5 = 41.
  SetScreenDpiForTesting(144);
  ASSERT_EQ(GetMainScaler()->ScalePercent(), 150);
  ASSERT_NE(TAutoSizeLabel::Scaler(), nullptr);
  ASSERT_EQ(TAutoSizeLabel::Scaler()->ScalePercent(), 100);
  auto* l = NewLabel("Hallo", "Welt");
  EXPECT_EQ(l->height(), 13 + 5 + 13 + 10);  // S(3) = 5 (4.5 up), the font stays 11 px
  const QRect r = l->CalcContentRect(300);
  EXPECT_EQ(r.topLeft(), QPoint(5, 5));
  EXPECT_EQ(r.width(), 300 - 10);
}

TEST_F(AutoSizeLabelTest, HighLightKeepsTheImagesHeightButDrawsNoImage) {
  // This list is a local and dies before TearDown frees the label, so the label has to cope with a
  // list that goes first.
  TzkImageList images;
  images.size = QSize(32, 32);
  QImage blue(32, 32, QImage::Format_ARGB32);
  blue.fill(QColor(0, 0, 255));
  images.images.push_back(blue);
  auto* l = NewLabel("Hallo");
  l->SetImages(&images);
  l->SetImageIndex(0);
  l->SetDrawOption(TAutoSizeLabelDrawOption::dmHighLight);
  // The 32 px image is taller than the 13 px text line and decides the height, although this mode
  // paints no image.
  EXPECT_EQ(l->height(), 32 + 6);
  const QImage img = Grab(l, "autosize_highlight_image");
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_NE(img.pixel(x, y), qRgb(0, 0, 255)) << x << "," << y;

  // With dmImage it is drawn, at the border, and the text moves right of it.
  l->SetDrawOption(TAutoSizeLabelDrawOption::dmImage);
  const QImage drawn = Grab(l, "autosize_image");
  // The probe is the middle of the image: border 3 plus half of 32. The text then starts at 3 + 32
  // + 5 = 40, the 5 being the image space.
  EXPECT_EQ(drawn.pixel(3 + 16, 3 + 16), qRgb(0, 0, 255));
  EXPECT_EQ(l->CalcContentRect(300).left(), 3 + 32 + 5);
}

TEST_F(AutoSizeLabelTest, HighLightAndColorPixels) {
  auto* l = NewLabel("Hallo");
  l->SetDrawOption(TAutoSizeLabelDrawOption::dmHighLightAndColor);
  QImage img = Grab(l, "autosize_highlight_color");
  EXPECT_EQ(QColor(img.pixel(1, 1)), QColor(252, 241, 222));
  EXPECT_EQ(QColor(img.pixel(4, 4)), QColor(255, 160, 0));
  // This is the last column and last row of the bar, since the content covers rows 3 to 15. The
  // pixel at x = 9 checked next is the first one beyond it.
  EXPECT_EQ(QColor(img.pixel(8, 3 + 12)), QColor(255, 160, 0));  // the bar: x 3..8, over the content
  EXPECT_EQ(QColor(img.pixel(9, 4)), QColor(252, 241, 222));

  // clNone takes away both the bar and the tint, but the room for the bar stays reserved, so the
  // text still starts near 3 + 6 + 5 = 14.
  l->SetHighLightColor(clNone);
  img = Grab(l, "autosize_highlight_none");
  EXPECT_EQ(QColor(img.pixel(1, 1)), QColor(255, 255, 255));
  EXPECT_EQ(QColor(img.pixel(4, 4)), QColor(255, 255, 255));
  const int ink = LeftmostInk(img, qRgb(255, 255, 255));
  EXPECT_GE(ink, 3 + 6 + 5);
  EXPECT_LE(ink, 3 + 6 + 5 + 2);  // the glyph's own bearing
}

// A client alignment is turned into top, and label and layout must agree on that. With alLeft the
// height belongs to the layout, so the label stops offering a height for its width and a longer
// caption must not resize it.
TEST_F(AutoSizeLabelTest, ClientBecomesTopAndSidesAreNotManaged) {
  auto* l = NewLabel("Hallo");
  l->SetAlign(TAlign::alClient);
  EXPECT_EQ(l->Align(), TAlign::alTop);
  EXPECT_EQ(host->AlignLayout()->Align(l), TAlign::alTop);
  EXPECT_EQ(l->height(), 19);
  l->SetAlign(TAlign::alLeft);
  host->AlignLayout()->Realign();
  EXPECT_FALSE(l->hasHeightForWidth());
  EXPECT_EQ(l->height(), 400);  // the layout's, not the content's
  l->SetCaption("Hallo<BR>Welt");
  EXPECT_EQ(l->height(), 400);
}

TEST_F(AutoSizeLabelTest, AbsoluteLabelFollowsItsWidth) {
  auto* l = NewLabel(QString("Wort ").repeated(30).trimmed());
  l->SetAlign(TAlign::alNone);
  // The design height of 5 is wrong on purpose: Loaded() has to replace it with the content height
  // of one line, 19.
  host->AlignLayout()->SetDesignRect(l, QRect(10, 10, 2000, 5));
  l->Loaded();
  EXPECT_EQ(l->height(), 19);
  EXPECT_EQ(l->width(), 2000);
  host->show();  // a hidden window gets its resize events when shown
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  host->AlignLayout()->SetDesignWidth(l, 300);
  host->AlignLayout()->Realign();
  EXPECT_EQ(l->width(), 300);
  EXPECT_EQ(l->height(), l->ContentHeight(300));
  // Without this check the comparison above could pass with a label that never wrapped.
  EXPECT_GT(l->height(), 19);
}

TEST_F(AutoSizeLabelTest, ScaleChangeReLaysOutEveryLabelEvenWhenOneFails) {
  auto* failing = NewLabel("Hallo", "Welt");
  auto* other = NewLabel("Hallo", "Welt");
  // The handler is attached only after NewLabel, whose Realign would otherwise throw before the
  // test begins.
  failing->OnResize = [](TAutoSizeLabel&) { throw std::runtime_error("kaputt"); };
  ASSERT_EQ(other->height(), 35);
  // Through the scale registry, as a window's scale menu does.
  ASSERT_EQ(ScaleClasses()->Find(typeid(TAutoSizeLabel)), TAutoSizeLabel::Scaler());
  EXPECT_NO_THROW(ScaleClasses()->SetScaleValue(150));
  EXPECT_EQ(TAutoSizeLabel::Scaler()->ScalePercent(), 150);
  const int expected = other->ContentHeight(300);
  // Two lines of 17, a space of 5 and two borders of 5 make 49. Asking only for more than 45
  // leaves room for small differences in font metrics.
  EXPECT_GT(expected, 35 + 10);  // 17 px text lines, S(3) = 5
  EXPECT_EQ(other->height(), expected);
  EXPECT_EQ(failing->height(), expected);
}

TEST_F(AutoSizeLabelTest, ImageListThatGoesMeansNoImages) {
  auto images = std::make_unique<TzkImageList>();
  images->size = QSize(32, 32);
  QImage blue(32, 32, QImage::Format_ARGB32);
  blue.fill(QColor(0, 0, 255));
  images->images.push_back(blue);
  auto* l = NewLabel("Hallo");
  l->SetImages(images.get());
  l->SetImageIndex(0);
  host->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  EXPECT_EQ(l->height(), 38);
  // The list dies while the label still points at it. The label must drop the pointer and shrink
  // from 38 to 19 by itself, as no Realign follows.
  images.reset();
  EXPECT_EQ(l->Images(), nullptr);
  EXPECT_EQ(l->height(), 19);
  l->repaint();
  const QImage img = Grab(l, "autosize_images_gone");
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) ASSERT_NE(img.pixel(x, y), qRgb(0, 0, 255)) << x << "," << y;
  EXPECT_EQ(LeftmostInk(img, qRgb(255, 255, 255)), 3 + 1);  // the text moved back to the border
}

// Both handlers share one defaultDraw flag, so the false set by the event is what the function
// sees. The green at (1, 1) shows that the white fill did not follow, and the exact call list
// shows the order and a single call of each.
TEST_F(AutoSizeLabelTest, DrawBackgroundEventThenFunctionMayKeepTheFillOff) {
  auto* l = NewLabel("Hallo");
  std::vector<std::string> calls;
  l->OnDrawBackground = [&](TAutoSizeLabel&, QPainter& p, bool& defaultDraw) {
    calls.push_back("event");
    p.fillRect(QRect(0, 0, 300, 19), QColor(0, 128, 0));
    defaultDraw = false;
  };
  l->OnDrawBackgroundProc = [&](TAutoSizeLabel&, QPainter&, bool& defaultDraw) {
    calls.push_back(defaultDraw ? "proc, fill on" : "proc, fill off");
  };
  const QImage img = Grab(l, "autosize_own_background");
  EXPECT_EQ(calls, (std::vector<std::string>{"event", "proc, fill off"}));
  EXPECT_EQ(img.pixel(1, 1), qRgb(0, 128, 0));
}

}  // namespace
}  // namespace quor::ui
