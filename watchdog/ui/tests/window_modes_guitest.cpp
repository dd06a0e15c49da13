// The window modes in this process, start-up included (each test builds the one application
// object itself): a window that cannot be built shows why, releases its guard and ends with 1;
// "Schließen" ends the mode with 0 and releases the guard.
#include "watchdog/ui/wardmoor_windows.h"

#include "foundation/custom_run_once.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "platform/thread.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "watchdog/ui/help_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <fstream>

namespace quor::wardmoor {
namespace {

namespace fs = std::filesystem;

int argc_ = 1;
char name_[] = "QuorWardmoor";
char* argv_[] = {name_, nullptr};

TEST(WindowModeTest, AnOverviewWhoseListCannotBeReadShowsWhyReleasesTheGuardAndEnds1) {
  quor::testing::TempStoreRoot root("quor-modes");
  const fs::path hive = plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE);
  fs::create_directories(hive.parent_path());
  std::ofstream(hive, std::ios::binary) << std::string(5000, 'x');
  std::string shown, caption;
  bool held = false;
  ui::Tzk_Dialogs::SetShownHookForTesting([&](ui::Tzk_CustomTaskDialog& d) {
    shown = d.Text();
    caption = d.Caption();
    held = TQuorWardmoor_UIRunOnce::HoldsAtom();
    d.ClickButton(1);
  });
  EXPECT_EQ(RunOverviewMode(argc_, argv_), 1);
  ui::Tzk_Dialogs::SetShownHookForTesting(nullptr);
  EXPECT_NE(shown.find(hive.string()), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("Die Liste der überwachten Dienste kann nicht gelesen werden", 0), 0u) << shown;
  EXPECT_EQ(caption, "QuorWardmoor");
  EXPECT_TRUE(held);
  EXPECT_FALSE(TQuorWardmoor_UIRunOnce::HoldsAtom());
}

TEST(WindowModeTest, HelpRunsUntilSchliessenThenReleasesItsGuard) {
  quor::testing::TempStoreRoot root("quor-modes");
  bool shown = false, held = false;
  // Runs once the loop does: work queued now is taken up at the start-up, the timer by the loop.
  plat::Queue([&] {
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* help = dynamic_cast<TQuorWardmoor_HelpForm*>(w)) {
          shown = help->isVisible();
          held = TQuorWardmoor_HelpRunOnce::HoldsAtom();
          help->Button1->click();
        }
    });
  });
  EXPECT_EQ(RunHelpMode(argc_, argv_), 0);
  EXPECT_TRUE(shown);
  EXPECT_TRUE(held);
  EXPECT_FALSE(TQuorWardmoor_HelpRunOnce::HoldsAtom());
}

}  // namespace
}  // namespace quor::wardmoor
