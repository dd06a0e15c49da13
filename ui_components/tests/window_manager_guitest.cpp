// The window library under a real window manager (openbox on the test's own X server): the test
// display itself, and modal dialogs of the dialogs service that the window manager minimises.
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "ui_components/tests/gui_test_env.h"
#include "ui_components/tests/minimise_steps.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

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

// Runs `step` with the next modal dialog once it is up.
void WhenModal(std::function<void(QDialog*)> step) {
  auto* poll = new QTimer(qApp);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, step = std::move(step)] {
    auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (!d) return;
    poll->stop();
    poll->deleteLater();
    step(d);
  });
  poll->start();
}

// openbox offers minimise on every dialog and may take the owner along; each modal dialog of the
// dialogs service comes back at once, or its loop could never be reached again.
TEST(DialogsUnderTheWindowManager, AMinimisedModalDialogComesBack) {
  if (!OnXServer()) GTEST_SKIP() << "needs an X server";
  QWidget owner;
  owner.setWindowTitle(QStringLiteral("Besitzer"));
  owner.resize(640, 480);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&owner, 10000));
  const struct {
    const char* name;
    std::function<void()> open;
  } dialogs[] = {
      {"task_dialog", [] { Tzk_Dialogs::MessageDlg("Frage", "Weiter?", mtConfirmation, {mbOK, mbCancel}, 0); }},
      {"input_query",
       [] {
         std::string value = "Wert";
         Tzk_Dialogs::InputQuery("Eingabe", "Name:", value);
       }},
      {"select_directory",
       [] {
         std::string dir;
         Tzk_Dialogs::SelectDirectory(dir, std::string(), "Ordner");
       }},
  };
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.name);
    bool checked = false;
    WhenModal([&](QDialog* d) {
      quor::testing::ExpectMinimisedDialogComesBack(d, owner);
      quor::testing::SaveShot(*d, std::string(dialog.name) + "_restored");
      checked = true;
      d->reject();
    });
    dialog.open();
    EXPECT_TRUE(checked);
  }
}

}  // namespace
}  // namespace quor::ui
