// The window mode function in this process (it makes its own application object): a store that
// cannot be read at the start, and a save that fails at the close, each show an error dialog and
// end the mode with 1, the single-instance guard released.
#include "export_settings/settings_window.h"

#include "export_service/tests/settings_registry.h"
#include "foundation/custom_run_once.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/tests/test_support.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quor {
namespace {

std::vector<std::string>& Seen() {
  static std::vector<std::string> seen;
  return seen;
}

void AnswerWithOk() {
  Seen().clear();
  ui::Tzk_Dialogs::SetShownHookForTesting([](ui::Tzk_CustomTaskDialog& d) {
    Seen().push_back(d.Text());
    d.ClickButton(ui::mrOk);
  });
}

int RunMode() {
  static char name[] = "Quor_Dorvane", sw[] = "/CONFIGSERVICE";
  static char* argv[] = {name, sw, nullptr};
  return RunSettingsWindowMode(2, argv);
}

TEST(SettingsWindowModeFailureTest, AnUnreadableStoreShowsTheErrorAndEnds1) {
  quor::testing::TempStoreRoot root("quor-setfail");
  std::filesystem::create_directories(root.Path() / "registry");
  std::ofstream(root.Path() / "registry" / "HKLM.hive") << std::string(8192, 'x');
  AnswerWithOk();
  EXPECT_EQ(RunMode(), 1);
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_FALSE(TQuor_Dorvane_UIRunOnce::HoldsAtom());
  ui::Tzk_Dialogs::SetShownHookForTesting({});
}

TEST(SettingsWindowModeFailureTest, AFailedSaveAtTheCloseShowsTheErrorAndEnds1) {
  quor::testing::TempStoreRoot root("quor-setfail");
  AnswerWithOk();
  // Once the window is up: a new connection, the store made read-only, then the close. The
  // step is handed to the main-thread queue, which the mode's event loop pumps.
  std::function<void()> step = [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* s = dynamic_cast<TQuor_Dorvane_Settings*>(w); s && s->isVisible()) {
        s->AddConnection();
        plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, true);
        s->close();
        return;
      }
    QTimer::singleShot(10, step);
  };
  plat::Queue([&] { step(); });
  EXPECT_EQ(RunMode(), 1);
  plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, false);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_NE(Seen()[0].find("cannot be saved"), std::string::npos) << Seen()[0];
  EXPECT_FALSE(TQuor_Dorvane_UIRunOnce::HoldsAtom());
  EXPECT_TRUE(GetCommonSettings(true)->GetConnections().Items().empty());
  ui::Tzk_Dialogs::SetShownHookForTesting({});
}

}  // namespace
}  // namespace quor
