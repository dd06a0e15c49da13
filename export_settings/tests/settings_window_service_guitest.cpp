// End to end: the export service installed and running on a private store, the real settings
// window in this process (offscreen). What the window does reaches the service only after the
// window closed, and then within a few supervising passes.
#include "export_settings/settings_window.h"

#include "export_service/tests/settings_registry.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "platform/tests/test_support.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

using namespace std::chrono_literals;
using namespace testing_support;

// Drives a window object in the test process while the installed service runs as a separate
// program; the two meet only in the store and the application log. The test installs and starts
// the service, adds a connection, closes the window, and waits for the service's log entries and
// state bit. A second window then deletes the connection. Since the service works at its own pace,
// expected effects are polled with Eventually, while effects that must not happen are checked
// after a fixed sleep.
const std::string kBin = QUOR_BIN_DIR;

int RunProgram(std::vector<std::string> argv) {
  plat::SpawnOptions o;
  o.argv = std::move(argv);
  plat::ChildProcess p = plat::StartProcess(o);
  const int st = p.Wait();
  // Folds both ways of ending into one number: the exit code, or 128 plus the signal, so only a
  // normal exit with 0 gives 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool Eventually(const std::function<bool()>& f, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

std::vector<std::string> Texts(std::uint32_t id) {
  std::vector<std::string> out;
  for (const auto& r : quor::testing::ReadApplicationLog())
    if (r.source == "Quor_Dorvane" && r.event_id == id) {
      std::string t;
      // The strings of an entry are joined without a separator, so a search text must match that
      // run-together form.
      for (const auto& s : r.strings) t += s;
      out.push_back(t);
    }
  return out;
}

// Counts over the whole log, which keeps old entries: the number doesn't fall when a connection is
// deleted, and a restart would raise it. The GUID in the search text keeps other connections out.
int StartedEntries(const std::string& guid) {
  int n = 0;
  for (const auto& t : Texts(9050))
    if (t.find("starting thread for connection id: " + guid) != std::string::npos) ++n;
  return n;
}

// Ctrl held while the popup opens, then the command.
void RunCommand(TQuor_Dorvane_Settings& w, QAction& action) {
  QTest::keyPress(&w, Qt::Key_Control, Qt::ControlModifier);
  w.ConnectionsPopup().popup(w.mapToGlobal(QPoint(60, 120)));
  // Checked while the popup is still open and Ctrl still down, because both are undone before the
  // trigger.
  ASSERT_TRUE(action.isEnabled());
  w.ConnectionsPopup().close();
  QTest::keyRelease(&w, Qt::Key_Control, Qt::ControlModifier);
  action.trigger();
}

TEST(SettingsWindowWithServiceTest, ChangesReachTheRunningServiceAfterTheClose) {
  quor::testing::TempStoreRoot root("quor-sete2e");
  // The 200 ms interval sets the scale for the sleeps below: 600 ms spans about three passes.
  ASSERT_EQ(RunProgram({kBin + "/dorvane_configure", "--main-interval-msec", "200"}), 0);
  ASSERT_EQ(RunProgram({kBin + "/Quor_Dorvane", "/INSTALL", "/SILENT"}), 0);
  plat::ServiceHandle service = plat::ServiceControlManager::Open().OpenService("Quor_Dorvane");
  service.Start();
  // A failed assertion still stops the service it started.
  struct StopAtEnd {
    // Holds a reference, so it must be declared after the handle: locals are destroyed in reverse
    // order and the handle is still alive here.
    plat::ServiceHandle& s;
    ~StopAtEnd() {
      try {
        // Both calls may throw, and an exception leaving a destructor would end the process, hence
        // the catch-all.
        if (s.QueryStatus().CurrentState != plat::SERVICE_STOPPED) s.Control(plat::SERVICE_CONTROL_STOP);
      } catch (...) {
      }
    }
  } stopAtEnd{service};
  ASSERT_TRUE(Eventually([] { return !Texts(9001).empty(); }));

  std::string guid;
  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    RunCommand(w, w.ActionAdd());
    ASSERT_NE(w.InspectedConnection(), nullptr);
    // Copied out because the window is gone after this block, while the GUID is needed to the end
    // of the test.
    guid = w.InspectedConnection()->GUID();
    ui::TInspectorModel& m = w.ConnectionInspector().Model();
    for (ui::TInspectorItem* it : m.AllItems()) {
      if (it->Name() == "ConnectionName") {
        ASSERT_TRUE(m.setData(m.IndexOf(it, 1), QStringLiteral("E2E"), Qt::EditRole));
      } else if (it->Name() == "ExportIntervalMinutes") {
        ASSERT_TRUE(m.setData(m.IndexOf(it, 1), QStringLiteral("0"), Qt::EditRole));
      }
    }
    // Three passes of the supervisor: nothing is saved before the window closes.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(StartedEntries(guid), 0);
    EXPECT_FALSE(KeyExists(kBase + "\\Connections\\" + guid));
    w.CloseButton().click();
    EXPECT_FALSE(w.SaveFailed());
  }
  const std::string key = kBase + "\\Connections\\" + guid;
  ASSERT_TRUE(KeyExists(key));
  {
    IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
    IConnectionItemPtr c = s->GetConnections().ItemByGUID(guid);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetName(), "E2E");
    EXPECT_EQ(c->GetExportIntervalMinutes(), 0);
  }
  // Exactly one entry is wanted: a second start for the same connection before the first poll that
  // sees it would fail here.
  ASSERT_TRUE(Eventually([&] { return StartedEntries(guid) == 1; }));
  bool named = false;
  for (const auto& t : Texts(9050))
    if (t.find(guid) != std::string::npos && t.find("ConnectionName=E2E") != std::string::npos) named = true;
  // The name typed in the window, not just the new GUID, must have reached the service.
  EXPECT_TRUE(named);
  EXPECT_TRUE(Eventually([&] {
    IConnectionItemPtr c = GetCommonSettings(true)->GetConnections().ItemByGUID(guid);
    // The store is read afresh on each poll, and a null item counts as not yet running.
    return c && (c->GetState() & kStateRunningBit) != 0;
  }));

  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The new window already inspects the stored connection, so the delete below needs no
    // selection first.
    ASSERT_EQ(w.InspectedConnection()->GUID(), guid);
    RunCommand(w, w.ActionDelete());
    EXPECT_EQ(w.InspectedConnection(), nullptr);
    w.CloseButton().click();
    EXPECT_FALSE(w.SaveFailed());
  }
  EXPECT_FALSE(KeyExists(key));
  std::this_thread::sleep_for(600ms);
  // Still the one entry from before: after the deletion no further start was logged.
  EXPECT_EQ(StartedEntries(guid), 1);

  service.Control(plat::SERVICE_CONTROL_STOP);
  // Waits for the 9002 entry so that the uninstall doesn't run while the stop is still under way.
  EXPECT_TRUE(Eventually([&] { return !Texts(9002).empty(); }));
  EXPECT_EQ(RunProgram({kBin + "/Quor_Dorvane", "/UNINSTALL", "/SILENT"}), 0);
}

}  // namespace
}  // namespace quor
