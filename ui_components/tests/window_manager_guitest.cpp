// The window library under a real window manager (openbox on the test's own X server): the test
// display itself.
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

namespace quor::ui {
namespace {

bool OnXServer() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

// What the window manager shows before the test opens a window: nothing (no error window of its
// own, which would take the focus and cover the test's windows).
TEST(TestDisplay, IsEmptyBeforeTheTestsWindows) {
  if (!OnXServer()) GTEST_SKIP() << "needs an X server";
  const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  quor::testing::SaveShot(screen, "test_display");
  ASSERT_FALSE(screen.isNull());
  const QRgb background = screen.pixel(0, 0);
  int differing = 0;
  for (int y = 0; y < screen.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
    for (int x = 0; x < screen.width(); ++x) differing += line[x] != background;
  }
  EXPECT_EQ(differing, 0) << "pixels other than the background on the empty display";
}

}  // namespace
}  // namespace quor::ui
