// End to end: the watchdog runs as its service and keeps Quor_Dorvane running; Ctrl+click in
// the overview (offscreen, in this process) clears monitoring and the watchdog stops the
// service; a second Ctrl+click brings it back.
#include "watchdog/ui/overview_form.h"

#include "foundation/service_helper.h"
#include "ui_components/tests/gui_test_env.h"
#include "watchdog/tests/wardmoor_test_support.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

namespace quor::wardmoor {
namespace {

using namespace wardmoor_test;
namespace fs = std::filesystem;
using Form = TQuor_Wardmoor_OverviewForm;

const fs::path kBin = QUOR_BIN_DIR;

// Clicks the centre of the box as the style places it, with the row's rectangle cut to the check
// column. The Ctrl key is what makes the change stick.
void CtrlClickBox(Form& f, int row) {
  QTreeWidget* v = f.lv_MonitoredServices;
  QStyleOptionViewItem opt;
  opt.initFrom(v);
  opt.rect = v->visualItemRect(v->topLevelItem(row));
  opt.rect.setWidth(v->header()->sectionSize(Form::kColCheck));
  opt.features = QStyleOptionViewItem::HasCheckIndicator;
  const QPoint box = v->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, v).center();
  QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::ControlModifier, box);
}

class OverviewWatchdogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The watchdog goes first: killed second, it could start Quor_Dorvane again in between.
    for (const char* name : {"Quor_Wardmoor", "Quor_Dorvane"}) {
      // Each name has its own try, so a service whose status cannot be read does not keep the
      // other from being ended.
      try {
        auto s = Status(name);
        // A process ID of 0 must not reach kill, which would then signal the test's own process
        // group.
        if (s.ProcessId > 0) ::kill(static_cast<pid_t>(s.ProcessId), SIGKILL);
      } catch (...) {
      }
    }
  }
  TempRoot root_;
};

TEST_F(OverviewWatchdogTest, CtrlClickStopsAndRestartsQuorDorvane) {
  if (!fs::exists(kBin / "Quor_Dorvane")) GTEST_SKIP() << "Quor_Dorvane is not built";
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  const fs::path dorvane = bin / "Quor_Dorvane";
  fs::copy_file(kBin / "Quor_Dorvane", dorvane);
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  quor::testing::ProgramResult run;
  // The order matters: Quor_Dorvane is installed and registered before the watchdog starts. The
  // test never starts it itself, so seeing it run shows that the watchdog did.
  run = RunProgram({dorvane.string(), "/INSTALL", "/SILENT"});
  ASSERT_EQ(run.exit, 0) << run.err;
  run = RunProgram({dorvane.string(), "/QUORREG"});
  ASSERT_EQ(run.exit, 0) << run.err;
  run = RunProgram({wardmoor, "/INSTALL", "/SILENT"});
  ASSERT_EQ(run.exit, 0) << run.err;
  run = RunProgram({wardmoor, "/START"});
  ASSERT_EQ(run.exit, 0) << run.err;
  ASSERT_TRUE(Eventually([] { return Running("Quor_Dorvane"); }));

  // Built only after the registration, as the rows are read once and a form opened earlier would
  // stay empty.
  Form f;
  f.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
  ASSERT_EQ(f.lv_MonitoredServices->topLevelItemCount(), 1);
  EXPECT_EQ(f.lv_MonitoredServices->topLevelItem(0)->text(Form::kColName), "Quor_Dorvane");
  EXPECT_EQ(f.lv_MonitoredServices->topLevelItem(0)->checkState(Form::kColCheck), Qt::Checked);
  quor::testing::SaveShot(f, "overview_dorvane");

  CtrlClickBox(f, 0);
  EXPECT_EQ(f.lv_MonitoredServices->topLevelItem(0)->checkState(Form::kColCheck), Qt::Unchecked);
  ASSERT_TRUE(Eventually([] { return Stopped("Quor_Dorvane"); }, std::chrono::minutes(2)));
  ASSERT_TRUE(Eventually([] {
    // Exactly one entry is expected, so a service stopped and logged repeatedly would fail here.
    return CountEntries(ReadLog("Quor_Wardmoor"), "Quor_Dorvane stopped", plat::EVENTLOG_INFORMATION_TYPE) == 1;
  }));

  // Uses the same open form, so its copy of the entry must still be good for a second save.
  CtrlClickBox(f, 0);
  EXPECT_EQ(f.lv_MonitoredServices->topLevelItem(0)->checkState(Form::kColCheck), Qt::Checked);
  ASSERT_TRUE(Eventually([] { return Running("Quor_Dorvane"); }, std::chrono::minutes(2)));

  run = RunProgram({wardmoor, "/STOP"});
  ASSERT_EQ(run.exit, 0) << run.err;
  // The command's success is not taken as proof that the service has ended, so its state is
  // polled.
  EXPECT_TRUE(Eventually([] { return Stopped("Quor_Wardmoor"); }, std::chrono::minutes(2)));
}

}  // namespace
}  // namespace quor::wardmoor
