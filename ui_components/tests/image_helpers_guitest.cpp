/*
 * Checks the image helpers on tiny synthetic pictures whose results can be worked out by hand:
 * blur, sharpening, opacity and alpha masks, scaling, image-list items, conversion of bitmaps and
 * icons, drop shadows, and a few brush, icon and font helpers. Most tests build a flat picture
 * with Filled, change a pixel or two, run one helper and compare exact pixels. The drawing tests
 * paint on a white canvas, so any other colour shows where the helper has been. The stretch-mode
 * tests share FourPixelList for the source item and FourPixelsDrawn for the painting, and differ
 * only in what they expect of the canvas.
 */
#include "ui_components/image_helpers.h"
#include "ui_components/tests/gui_test_env.h"

#include <QPainter>

namespace quor::ui {
namespace {

// The default format has no alpha channel; tests that need transparency must ask for
// Format_ARGB32.
QImage Filled(int w, int h, QColor c, QImage::Format f = QImage::Format_RGB32) {
  QImage img(w, h, f);
  // A QImage built from a size holds uninitialised pixels, so this fill is what makes the later
  // comparisons repeatable.
  img.fill(c);
  return img;
}

TEST(ImageHelpersTest, BlurKernels) {
  auto near = [](const std::vector<float>& got, const std::vector<float>& want) {
    // A failed ASSERT leaves only this lambda, which is enough to keep the loop from indexing past
    // the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
  };
  // The expected values fit a triangle: each weight is radius + 1 - distance, divided by the sum.
  // For 0.5 that is 0.5, 1.5, 0.5 over 2.5; for 2.5 the centre is 3.5 / 12.5 = 0.28.
  near(BlurKernel(0.5f), {0.2f, 0.6f, 0.2f});
  near(BlurKernel(2), {1 / 9.f, 2 / 9.f, 3 / 9.f, 2 / 9.f, 1 / 9.f});
  near(BlurKernel(2.5f), {0.04f, 0.12f, 0.2f, 0.28f, 0.2f, 0.12f, 0.04f});
  // The kernel is capped: 199 entries are the centre and 99 on each side, where a radius of 150
  // would otherwise reach further. Radius 0 gives an empty kernel.
  EXPECT_EQ(BlurKernel(150).size(), 199u);
  EXPECT_EQ(BlurKernel(0).size(), 0u);
}

TEST(ImageHelpersTest, BlurSpreadsAPointAndRepeatsTheEdges) {
  QImage img = Filled(5, 5, Qt::black);
  img.setPixel(2, 2, qRgb(255, 255, 255));
  BlurBitmap(img, 2);
  EXPECT_EQ(qRed(img.pixel(2, 2)), 28);  // 255 * 3/9 * 3/9
  EXPECT_EQ(qRed(img.pixel(0, 0)), 3);   // 255 * 1/9 * 1/9
  QImage flat = Filled(4, 3, QColor(10, 20, 30));
  // The radius is larger than the picture, so most samples fall outside it. The colour survives
  // only if the edge pixels are repeated there and the weights add up to 1; reading black outside
  // would darken the corners.
  BlurBitmap(flat, 7);
  EXPECT_EQ(flat.pixel(0, 0), qRgb(10, 20, 30));
  EXPECT_EQ(flat.pixel(3, 2), qRgb(10, 20, 30));
}

TEST(ImageHelpersTest, Sharpen) {
  QImage img = Filled(3, 3, Qt::black);
  img.setPixel(1, 1, qRgb(100, 100, 100));
  const QImage before = img;
  SharpenBitmap(img, 0);
  EXPECT_EQ(img, before);
  SharpenBitmap(img, 1);
  EXPECT_EQ(qRed(img.pixel(1, 1)), 102);  // 196 * 100 / 192, truncated
  EXPECT_EQ(qRed(img.pixel(0, 0)), 0);    // -100 / 192 clamps to 0
  QImage one = Filled(1, 1, QColor(50, 60, 70));
  // A single pixel has no neighbours to contrast with, so even a strong setting must leave its
  // colour alone.
  SharpenBitmap(one, 9);
  EXPECT_EQ(one.pixel(0, 0), qRgb(50, 60, 70));
}

TEST(ImageHelpersTest, PngOpacityAndAlpha) {
  QImage png = Filled(2, 1, Qt::transparent, QImage::Format_ARGB32);
  png.setPixel(0, 0, qRgba(1, 2, 3, 255));
  png.setPixel(1, 0, qRgba(1, 2, 3, 3));
  QImage same = png;
  // An opacity of 1 or more must change nothing, rather than scale the alpha past 255.
  SetPngOpacity(same, 1.2f);
  EXPECT_EQ(same, png);
  SetPngOpacity(png, .5f);
  // The halves go up: 255 * 0.5 = 127.5 gives 128 and 3 * 0.5 = 1.5 gives 2. Truncation would give
  // 127 and 1.
  EXPECT_EQ(qAlpha(png.pixel(0, 0)), 128);
  EXPECT_EQ(qAlpha(png.pixel(1, 0)), 2);

  QImage opaque = Filled(3, 3, Qt::red);
  SetPngOpacity(opaque, .5f);  // gets an alpha channel first
  EXPECT_EQ(qAlpha(opaque.pixel(1, 1)), 128);

  QImage ramp(256, 1, QImage::Format_ARGB32);
  for (int x = 0; x < 256; ++x) ramp.setPixel(x, 0, qRgba(0, 0, 0, x));
  // With a threshold of 0 the alpha is copied out as a grey level, one to one over the whole range
  // 0 to 255.
  const QImage alpha = PngAlphaToBitmap(ramp, 0, false, 1);
  for (int x = 0; x < 256; ++x) ASSERT_EQ(qBlue(alpha.pixel(x, 0)), x);
  // With a threshold the result is two-valued at the points checked: 127 / 255 is about 0.498,
  // just under 0.5, and turns to 0.
  const QImage cut = PngAlphaToBitmap(ramp, .5f, false, 1);
  EXPECT_EQ(qBlue(cut.pixel(127, 0)), 0);    // below the threshold
  EXPECT_EQ(qBlue(cut.pixel(255, 0)), 255);

  QImage target = Filled(2, 2, QColor(0, 0, 0, 0), QImage::Format_ARGB32);
  // The mask pixel has 200 in blue and 0 in red and green, so the alpha of 200 expected below
  // shows that blue is the channel read. The mask is one pixel placed at (1, 1); the pixel at (0,
  // 0) lies outside it and stays transparent.
  ApplyAlphaBitmap(target, Filled(1, 1, QColor(0, 0, 200)), 1, 1, false, clWhite);
  EXPECT_EQ(qAlpha(target.pixel(1, 1)), 200);
  EXPECT_EQ(qAlpha(target.pixel(0, 0)), 0);
  EXPECT_EQ(qRed(target.pixel(1, 1)), 55);  // black blended towards white by 1 - 200/255
}

TEST(ImageHelpersTest, ResizePng) {
  TResizePngTrace trace;
  // The helper keeps a pointer to this local and reports the blur and sharpen settings it chose
  // through it. The pointer has to be reset before the test ends, or a later resize would write to
  // a dead object.
  SetResizePngTraceForTesting(&trace);
  QImage png = Filled(64, 32, QColor(200, 100, 50, 255), QImage::Format_ARGB32);
  // A side given as 0 is derived from the aspect ratio: 32 * 16 / 64 = 8.
  ResizePng(png, 16, 0, false);
  EXPECT_EQ(png.size(), QSize(16, 8));
  EXPECT_FLOAT_EQ(trace.colourBlur, 3);
  EXPECT_FLOAT_EQ(trace.alphaBlur, 1);
  EXPECT_EQ(trace.sharpen, 2);
  EXPECT_EQ(png.format(), QImage::Format_ARGB32);
  // Blurring, scaling and sharpening a flat opaque picture must leave its colour and alpha exactly
  // as they were.
  EXPECT_EQ(png.pixel(8, 4), qRgba(200, 100, 50, 255));

  QImage line = Filled(1000, 1, Qt::blue, QImage::Format_ARGB32);
  // The derived height would be 1 * 16 / 1000 = 0.016, which no rounding to the nearest pixel
  // would keep.
  ResizePng(line, 16, 0, false);
  EXPECT_EQ(line.size(), QSize(16, 1));  // the derived side stays a pixel

  QImage noAlpha = Filled(40, 40, Qt::green);
  // Here the width is the derived side, and a source without alpha must come out fully opaque.
  ResizePng(noAlpha, 0, 10, true);
  EXPECT_EQ(noAlpha.size(), QSize(10, 10));
  EXPECT_EQ(qAlpha(noAlpha.pixel(5, 5)), 255);
  SetResizePngTraceForTesting(nullptr);
}

TEST(ImageHelpersTest, ImageListItems) {
  TzkImageList list;
  list.size = QSize(20, 20);
  list.images.push_back(Filled(20, 20, QColor(0, 0, 255), QImage::Format_ARGB32));
  const QImage item = ImageListItemToPng(&list, 0);
  // The bottom-left pixel of an opaque item comes back one step short of opaque, while its
  // neighbour stays at 255.
  EXPECT_EQ(qAlpha(item.pixel(0, 19)), 254);
  EXPECT_EQ(qAlpha(item.pixel(1, 19)), 255);
  // An index past the end gives a transparent picture of the list's item size; without a list the
  // size falls back to 16x16.
  const QImage blank = ImageListItemToPng(&list, 5);
  EXPECT_EQ(blank.size(), QSize(20, 20));
  EXPECT_EQ(qAlpha(blank.pixel(3, 3)), 0);
  EXPECT_EQ(ImageListItemToPng(nullptr, 0).size(), QSize(16, 16));

  QImage canvas = Filled(40, 20, Qt::white);
  const QImage before = canvas;
  {
    QPainter p(&canvas);
    // An opacity this small must skip the drawing: 0.004 * 255 is about 1, and blending blue at
    // that strength would already take red from 255 to 254.
    DrawImageListItem(p, &list, 0, canvas.rect(), true, 0, 0.004f);
  }
  EXPECT_EQ(canvas, before);
  {
    QPainter p(&canvas);
    DrawImageListItem(p, &list, 0, canvas.rect(), false, 1, 1);
  }
  quor::testing::SaveShot(canvas.scaled(160, 80), "image_list_mode1");
  // The item fills a square as high as the canvas, centred across it: side 20, left edge (40 - 20)
  // / 2 = 10, so columns 10 to 29 are painted.
  for (int x = 0; x < 40; ++x) {
    const bool touched = canvas.pixel(x, 10) != qRgb(255, 255, 255);
    EXPECT_EQ(touched, x >= 10 && x < 30) << x;
  }
  QImage half = Filled(40, 20, Qt::white);
  {
    QPainter p(&half);
    DrawImageListItem(p, &list, 0, half.rect(), true, 0, .5f);
  }
  // Half blue over white halves red and green to 127 and leaves blue at 255.
  EXPECT_EQ(half.pixel(20, 10), qRgb(127, 127, 255));
}

// A 2x2 item: red, blue on top; transparent, green below.
TzkImageList& FourPixelList(TzkImageList& list) {
  // Fills the caller's list in place and replaces any images it held; the returned reference is to
  // that same list. The transparent pixel is stored as black, so losing its alpha would show as a
  // black patch.
  list.size = QSize(2, 2);
  QImage item(2, 2, QImage::Format_ARGB32);
  item.setPixel(0, 0, qRgba(255, 0, 0, 255));
  item.setPixel(1, 0, qRgba(0, 0, 255, 255));
  item.setPixel(0, 1, qRgba(0, 0, 0, 0));
  item.setPixel(1, 1, qRgba(0, 255, 0, 255));
  list.images = {item};
  return list;
}

// The four-pixel item drawn into a white 40x20 canvas, not centred, in one stretch mode.
QImage FourPixelsDrawn(int stretchMode) {
  TzkImageList list;
  FourPixelList(list);
  QImage canvas = Filled(40, 20, Qt::white);
  {
    QPainter p(&canvas);
    DrawImageListItem(p, &list, 0, canvas.rect(), false, stretchMode, 1);
  }
  quor::testing::SaveShot(canvas.scaled(160, 80), "image_list_mode" + std::to_string(stretchMode));
  return canvas;
}

TEST(ImageHelpersTest, DrawImageListItemMode0StretchesPixelForPixel) {
  const QImage canvas = FourPixelsDrawn(0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      QRgb want = qRgb(255, 255, 255);  // outside the square, and where the item is transparent
      if (x >= 10 && x < 30) {
        // Each source pixel becomes a 10x10 block, so the blocks meet at column 20 and row 10
        // without mixed colours.
        const bool right = x >= 20, bottom = y >= 10;
        if (!bottom) want = right ? qRgb(0, 0, 255) : qRgb(255, 0, 0);
        else if (right) want = qRgb(0, 255, 0);
      }
      ASSERT_EQ(canvas.pixel(x, y), want) << x << "," << y;
    }
}

TEST(ImageHelpersTest, DrawImageListItemMode2ResizesSmoothlyAndKeepsTheAlpha) {
  const QImage canvas = FourPixelsDrawn(2);
  // Columns 9 and 30 are the ones just outside the square; smoothing must not bleed into them.
  for (int y = 0; y < 20; ++y) {
    EXPECT_EQ(canvas.pixel(9, y), qRgb(255, 255, 255)) << y;
    EXPECT_EQ(canvas.pixel(30, y), qRgb(255, 255, 255)) << y;
  }
  // Smooth scaling may shift a colour slightly even near the corners, hence a tolerance of 8 per
  // channel.
  auto near = [](QRgb got, QRgb want) {
    return std::abs(qRed(got) - qRed(want)) <= 8 && std::abs(qGreen(got) - qGreen(want)) <= 8 &&
           std::abs(qBlue(got) - qBlue(want)) <= 8;
  };
  EXPECT_TRUE(near(canvas.pixel(11, 1), qRgb(255, 0, 0))) << std::hex << canvas.pixel(11, 1);
  EXPECT_TRUE(near(canvas.pixel(28, 1), qRgb(0, 0, 255))) << std::hex << canvas.pixel(28, 1);
  EXPECT_TRUE(near(canvas.pixel(28, 18), qRgb(0, 255, 0))) << std::hex << canvas.pixel(28, 18);
  EXPECT_TRUE(near(canvas.pixel(11, 18), qRgb(255, 255, 255))) << std::hex << canvas.pixel(11, 18);
  // Unlike mode 0 the halves meet in a blend, not an edge.
  bool blended = false;
  // Row 1 runs from the red pixel to the blue one. A column counts as blended only if red and blue
  // both have middling values, which a hard edge can't produce.
  for (int x = 12; x < 28; ++x) {
    const QRgb c = canvas.pixel(x, 1);
    blended |= qRed(c) > 40 && qRed(c) < 215 && qBlue(c) > 40 && qBlue(c) < 215;
  }
  EXPECT_TRUE(blended);
}

TEST(ImageHelpersTest, GraphicToPngBitmapsWithATransparentColour) {
  QImage pixels(3, 2, QImage::Format_RGB32);
  pixels.fill(QColor(10, 20, 30));
  pixels.setPixel(0, 1, qRgb(255, 0, 255));  // bottom left: the automatic transparent colour
  pixels.setPixel(2, 0, qRgb(255, 0, 255));
  pixels.setPixel(1, 0, qRgb(0, 128, 0));
  struct Case {
    const char* name;
    bool transparent, fixed;
    // Counts only when fixed is set; otherwise the bottom-left pixel supplies the transparent
    // colour.
    TColor colour;
    std::vector<int> alphas;  // row by row
  };
  const Case cases[] = {
      {"opaque", false, false, clDefault, {255, 255, 255, 255, 255, 255}},
      {"bottom-left colour", true, false, clDefault, {255, 255, 0, 0, 255, 255}},
      {"fixed colour", true, true, RGB(0, 128, 0), {255, 0, 255, 255, 255, 255}},
      {"fixed colour not present", true, true, RGB(1, 2, 3), {255, 255, 255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    const QImage png = GraphicToPng(TzkBitmap{pixels, c.transparent, c.fixed, c.colour});
    ASSERT_EQ(png.size(), QSize(3, 2)) << c.name;
    for (int i = 0; i < 6; ++i) {
      const QRgb px = png.pixel(i % 3, i / 3);
      EXPECT_EQ(qAlpha(px), c.alphas[static_cast<std::size_t>(i)]) << c.name << " pixel " << i;
      // Transparent pixels keep their colour underneath. The alpha byte is masked off because the
      // RGB32 source reads as opaque throughout.
      EXPECT_EQ(px & 0xFFFFFFu, pixels.pixel(i % 3, i / 3) & 0xFFFFFFu) << c.name << " pixel " << i;
    }
  }
  const QImage copy = GraphicToPng(Filled(2, 2, QColor(1, 2, 3, 4), QImage::Format_ARGB32));
  EXPECT_EQ(copy.pixel(1, 1), qRgba(1, 2, 3, 4));
}

TEST(ImageHelpersTest, GraphicToPngIconsByMaskOrTheirOwnAlpha) {
  QImage mask(2, 2, QImage::Format_RGB32);
  mask.fill(Qt::black);
  // In the mask black means opaque and white transparent, so the mask alone would hide only (1,
  // 1).
  mask.setPixel(1, 1, qRgb(255, 255, 255));
  // 24-bit colours: the mask decides.
  QImage rgb = Filled(2, 2, QColor(200, 100, 50));
  QImage png = GraphicToPng(TzkIcon{rgb, mask});
  EXPECT_EQ(png.pixel(0, 0), qRgba(200, 100, 50, 255));
  EXPECT_EQ(qAlpha(png.pixel(1, 1)), 0);
  // 32-bit colours whose alpha is 0 everywhere (an old icon): still the mask.
  png = GraphicToPng(TzkIcon{Filled(2, 2, QColor(200, 100, 50, 0), QImage::Format_ARGB32), mask});
  EXPECT_EQ(qAlpha(png.pixel(0, 0)), 255);
  EXPECT_EQ(qAlpha(png.pixel(1, 1)), 0);
  // 32-bit colours with alpha: the alpha wins over the mask.
  QImage argb = Filled(2, 2, QColor(200, 100, 50, 255), QImage::Format_ARGB32);
  // The two sources disagree at both pixels checked: the mask would give 255 at (0, 1) and 0 at
  // (1, 1), against 77 and 255 from the icon's own alpha.
  argb.setPixel(0, 1, qRgba(200, 100, 50, 77));
  png = GraphicToPng(TzkIcon{argb, mask});
  EXPECT_EQ(qAlpha(png.pixel(0, 1)), 77);
  EXPECT_EQ(qAlpha(png.pixel(1, 1)), 255);
  // A list without 32-bit depth hands out masked items.
  TzkImageList list;
  FourPixelList(list);
  list.depth32 = false;
  // A partial alpha tells the two paths apart: through a mask 100 can't survive, and it becomes 0
  // here.
  list.images[0].setPixel(1, 1, qRgba(0, 255, 0, 100));
  png = ImageListItemToPng(&list, 0);
  EXPECT_EQ(png.pixel(0, 0), qRgba(255, 0, 0, 255));
  EXPECT_EQ(qAlpha(png.pixel(0, 1)), 0);
  EXPECT_EQ(qAlpha(png.pixel(1, 1)), 0);
}

TEST(DropShadowTest, BottomEdgeAlphas) {
  TDropShadow s;
  const int plain[] = {127, 118, 108, 98, 89, 79, 70, 62, 53, 46, 38, 31, 25, 20, 15, 11, 7, 5, 3, 1};
  const int full[] = {127, 126, 124, 120, 115, 108, 101, 92, 83, 73, 63, 54, 44, 35, 26, 19, 12, 7, 3, 1};
  ASSERT_EQ(s.Piece(1).size(), QSize(1, 20));
  for (int y = 0; y < 20; ++y) EXPECT_EQ(qAlpha(s.Piece(1).pixel(0, y)), plain[y]) << y;
  s.SetCosinusFull(true);
  // Switching the curve discards the cached pieces; the next call to Piece builds them again with
  // the new falloff.
  EXPECT_FALSE(s.HasPieces());
  for (int y = 0; y < 20; ++y) EXPECT_EQ(qAlpha(s.Piece(1).pixel(0, y)), full[y]) << y;

  // Setting the radius it already has keeps the pieces, while a real change to 21 drops them.
  s.SetRadius(20);
  EXPECT_TRUE(s.HasPieces());
  s.SetRadius(21);
  EXPECT_FALSE(s.HasPieces());
}

TEST(DropShadowTest, DrawsAroundTheRectangleAndCutsTheRegion) {
  QImage canvas = Filled(160, 120, Qt::white);
  TDropShadow s;
  QRegion region(canvas.rect());
  {
    QPainter p(&canvas);
    s.DropShadow(p, QRect(30, 30, 100, 60), false, clWhite, &region);
    // Painted after the shadow, as a window would be, so the checks outside the rectangle see only
    // the shadow.
    p.fillRect(QRect(30, 30, 100, 60), QColor(0x30, 0x8c, 0xc6));
  }
  quor::testing::SaveShot(canvas, "drop_shadow");
  EXPECT_LT(qRed(canvas.pixel(80, 91)), 140);   // just below the bottom edge: dark
  EXPECT_EQ(canvas.pixel(80, 119), qRgb(255, 255, 255));
  // The region loses the shadow's area but keeps the rectangle's own inside, so a caller can go on
  // painting there.
  EXPECT_FALSE(region.contains(QPoint(80, 95)));
  EXPECT_TRUE(region.contains(QPoint(80, 60)));
}

TEST(ExtGraphicsTest, CheckerBrushAndIcons) {
  QImage img = Filled(8, 8, Qt::white);
  {
    QPainter p(&img);
    p.fillRect(img.rect(), CheckerBrush());
  }
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_NE(img.pixel(x, y) == img.pixel((x + 1) % 8, y), true) << x << "," << y;
  EXPECT_EQ(SystemColorBrush(15).color(), QApplication::palette().color(QPalette::Button));
  const QIcon icon = ConvertPngToIcon(Filled(16, 16, Qt::red, QImage::Format_ARGB32));
  EXPECT_FALSE(icon.isNull());
  EXPECT_EQ(ConvertIconToPng(icon, QSize(16, 16)).pixel(3, 3), qRgba(255, 0, 0, 255));
  QFont f("DejaVu Sans");
  f.setPixelSize(11);
  QFont g;
  AssignIgnorePixelsPerInch(g, f);
  EXPECT_EQ(g, CloneFont(f));
}

}  // namespace
}  // namespace quor::ui
