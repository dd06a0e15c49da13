/*
 * Draws gradient bars into in-memory images and checks them by pixel, by cache key and by the
 * number of bitmaps left in the cache. Drawing a bar leaves its bitmap in the process-wide
 * `GraphicCache()` under the key that `GradientBarKey` builds from brush, colour, strength and
 * height. Since the tests share that cache, those that count entries clear it first. The last
 * tests cover a cache list of their own and how system colours follow the application palette.
 */
#include "ui_components/graphic_cache.h"
#include "ui_components/system_colors.h"
#include "ui_components/tests/gui_test_env.h"

#include <QPainter>

#include <atomic>
#include <thread>
#include <vector>

namespace quor::ui {
namespace {

// A new QImage holds uninitialised memory, so the fill is what makes pixel checks repeatable.
// RGB32 is opaque, which lets pixels compare equal to `qRgb()` values.
QImage Canvas(int w, int h, QColor fill = Qt::black) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(fill);
  return img;
}

TEST(GradientBarTest, RowsOfAWhiteBarOnBlack) {
  QImage img = Canvas(20, 10);
  {
    // The inner scope ends the painter before the image is scaled and read.
    QPainter p(&img);
    DrawGradientBar(p, QRect(0, 0, 20, 10), clWhite, 1.0f, clBlack);
  }
  quor::testing::SaveShot(img.scaled(200, 100), "gradient_bar_20x10");
  const int want[] = {155, 182, 191, 182, 155, 112, 0, 0, 0, 0};
  for (int y = 0; y < 10; ++y) {
    EXPECT_EQ(qRed(img.pixel(3, y)), want[y]) << "row " << y;
    EXPECT_EQ(img.pixel(0, y), img.pixel(19, y)) << "row " << y;  // stretched, not smoothed
  }
  EXPECT_TRUE(GraphicCache().TryGetBitmap("0;10").has_value());
}

TEST(GradientBarTest, CacheKeys) {
  EXPECT_EQ(GradientBarKey(clBlack, clWhite, 1.0f, 10), "0;10");
  EXPECT_EQ(GradientBarKey(clBlack, clRed, .5f, 10), "0;128;10Rx2");
  // Heights above 128 share the 128 key: 200 and 300 both give "0;128", while 10 keeps its own.
  EXPECT_EQ(GradientBarKey(clBlack, clWhite, 1.0f, 200), "0;128");
  EXPECT_EQ(GradientBarKey(clBlack, clWhite, 1.0f, 300), "0;128");
  // A flagged brush draws like the plain one and shares its bitmap.
  EXPECT_EQ(GradientBarKey(0x02000000, clWhite, 1.0f, 10), "0;10");
  EXPECT_EQ(GradientBarKey(clBtnFace, clWhite, 1.0f, 10), QString("%1;10").arg(ColorToRGB(clBtnFace)));
}

TEST(GradientBarTest, TallBarsShareOneBitmap) {
  GraphicCache().Clear();
  QImage img = Canvas(30, 300);
  QPainter p(&img);
  DrawGradientBar(p, QRect(0, 0, 30, 200), clWhite, 1.0f, clBlack);
  DrawGradientBar(p, QRect(0, 0, 30, 300), clWhite, 1.0f, clBlack);
  EXPECT_EQ(GraphicCache().Count(), 1);
  EXPECT_EQ(GraphicCache().TryGetBitmap("0;128")->height(), 128);
  // Stretched rows: the brightest of 128 rows (row 2) lands near the top, the lower half stays brush.
  EXPECT_EQ(img.pixel(0, 4), img.pixel(29, 4));
  EXPECT_GT(qRed(img.pixel(0, 4)), 180);
  // Row 250 of 300 comes from about row 106 of the 128 (250 * 128 / 300), well inside the plain
  // brush half.
  EXPECT_EQ(img.pixel(0, 250), qRgb(0, 0, 0));

  QImage header = Canvas(300, 40, QColor(0x30, 0x8c, 0xc6));
  {
    QPainter hp(&header);
    DrawGradientBar(hp, header.rect(), clWhite, .7f, RGB(0x30, 0x8c, 0xc6));
    hp.setPen(Qt::white);
    hp.drawText(header.rect().adjusted(8, 0, 0, 0), Qt::AlignVCenter, "Verbindung 1");
  }
  quor::testing::SaveShot(header, "gradient_header");
  // Drawing must leave the caller's brush as it was; a new painter starts with `NoBrush`.
  EXPECT_EQ(p.brush().style(), Qt::NoBrush);
}

TEST(GradientBarTest, EmptyOrNegativeHeightDrawsNothing) {
  for (int h : {0, -5}) {
    // The fill differs from the black brush, so even a plain brush fill would show up.
    QImage img = Canvas(20, 10, QColor(1, 2, 3));
    const QImage before = img;
    {
      QPainter p(&img);
      DrawGradientBar(p, QRect(QPoint(0, 5), QSize(20, h)), clWhite, 1.0f, clBlack);
    }
    EXPECT_EQ(img, before) << h;
  }
}

TEST(GradientBarTest, PaintersMissingTheSameKeyAtOnceDoNotFail) {
  GraphicCache().Clear();
  std::atomic<int> failures{0};
  std::vector<std::thread> painters;
  for (int t = 0; t < 8; ++t) {
    // An exception leaving a thread function would terminate the process, so each thread catches
    // and counts its own.
    painters.emplace_back([&] {
      try {
        for (int h = 1; h < 60; ++h) {
          QImage img = Canvas(4, h);
          QPainter p(&img);
          DrawGradientBar(p, img.rect(), clRed, .5f, clBlack);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& t : painters) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Heights 1 to 59 lie below 128, giving one key each however many threads drew them.
  EXPECT_EQ(GraphicCache().Count(), 59);
}

TEST(GraphicCacheTest, AddRaisesOnDuplicatesAndAddOrSetReplaces) {
  TGraphicCacheList cache;
  cache.Add("k", QImage(1, 1, QImage::Format_RGB32));
  EXPECT_THROW(cache.Add("k", QImage(2, 2, QImage::Format_RGB32)), EListError);
  cache.AddOrSetValue("k", QImage(3, 3, QImage::Format_RGB32));
  EXPECT_EQ(cache.TryGetPngImage("k")->width(), 3);
  EXPECT_FALSE(cache.TryGetBitmap("K").has_value());  // keys are case-sensitive
}

TEST(SystemColorsTest, ResolvedFromTheApplicationPalette) {
  EXPECT_EQ(ColorToRGB(clBtnFace), FromQColor(QApplication::palette().color(QPalette::Button)));
  EXPECT_EQ(ColorToRGB(clHighlight), FromQColor(QApplication::palette().color(QPalette::Highlight)));
  EXPECT_EQ(ToQColor(0x02E6E6E6), QColor(0xE6, 0xE6, 0xE6));
  QPalette pal = QApplication::palette();
  // Pins the button colour so the result doesn't depend on the desktop theme: 0xEF (239) darkens
  // to 0xD8 (216), with 0x02 in the high byte.
  pal.setColor(QPalette::Button, QColor(0xef, 0xef, 0xef));
  QApplication::setPalette(pal);
  EXPECT_EQ(DarkenColor(clBtnFace, .1), 0x02D8D8D8);
}

}  // namespace
}  // namespace quor::ui
