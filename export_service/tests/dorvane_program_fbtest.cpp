// Quor_Dorvane as a service program against the scratch Firebird server: installed and
// controlled through the service-control layer, fired through quor-eventlog.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "export_service/tests/export_test_support.h"
#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"

namespace quor {
namespace {

using test::ConnectionSetup;
using test::Eventually;
using test::ScratchDatabase;

const std::string kBin = QUOR_BIN_DIR;

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool Stopped() {
  return std::system(("'" + kBin + "/quor-sc' query Quor_Dorvane 2>/dev/null | grep -q STOPPED").c_str()) == 0;
}

class DorvaneProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("'" + kBin + "/Quor_Dorvane' /INSTALL /SILENT"), 0);
    installed_ = true;
  }
  void TearDown() override {
    if (!installed_) return;
    Shell("'" + kBin + "/quor-sc' stop Quor_Dorvane");
    Eventually(Stopped, 60);
    Shell("'" + kBin + "/Quor_Dorvane' /UNINSTALL /SILENT");
  }
  void StartService() { ASSERT_EQ(Shell("'" + kBin + "/quor-sc' start Quor_Dorvane"), 0); }
  // A connection fired by Information records of `source` with id 4711; the service is started
  // and fired until its first export succeeded (the worker may not watch the log at once).
  void StartWithEventTriggerAndExportOnce(const ScratchDatabase& db, const std::string& source) {
    ConnectionSetup setup;
    setup.triggerSource = source;
    setup.triggerEventID = 4711;
    setup.triggerTypes = {TEventLogNotificationType::eltInformationType};
    const TGUID guid = test::AddConnection(db, setup);
    StartService();
    ASSERT_TRUE(Eventually([&] { return (test::ConnectionState(guid) & 0x10000) != 0; }));
    ASSERT_TRUE(Eventually([&] {
      Shell("'" + kBin + "/quor-eventlog' write --source " + source + " --type Information --id 4711 go");
      return Eventually([&] { return !test::EntriesWith("Didava export successfull!").empty(); }, 5);
    }));
  }

  // Index of the first entry of the service whose text contains `part`, or -1.
  static long IndexOf(const std::vector<test::Entry>& entries, const std::string& part) {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].text.find(part) != std::string::npos) return static_cast<long>(i);
    return -1;
  }

  bool installed_ = false;
};

TEST_F(DorvaneProgram, EventLogTriggerFiresAnExportThroughQuorEventlog) {
  ScratchDatabase db;
  ASSERT_NO_FATAL_FAILURE(StartWithEventTriggerAndExportOnce(db, "PortalTrigger"));
  const std::string rows = db.Isql("SELECT COUNT(*) FROM EXPORT_LOG;\n");
  EXPECT_EQ(rows.find(" 0\n"), std::string::npos) << rows;
}

// A stop during the start action waits for the run to its end, the failure action included; no
// connect begins after the stop's request.
TEST_F(DorvaneProgram, StopWaitsForTheRunAndItsActionThenWritesStop) {
  ScratchDatabase db;
  char tmpl[] = "/tmp/quor-marker-XXXXXX";
  const std::filesystem::path markers = mkdtemp(tmpl);
  ConnectionSetup setup;
  setup.intervalMinutes = 120;  // runs as soon as the worker starts
  setup.adjust = [&](IConnectionItem& item) {
    item.GetRunOnStartExport()->SetFileName("/bin/sleep");
    item.GetRunOnStartExport()->SetArguments("3");
    item.GetRunOnSuccess()->SetFileName("/usr/bin/touch");
    item.GetRunOnSuccess()->SetArguments((markers / "success").string());
    item.GetRunOnFailure()->SetFileName("/usr/bin/touch");
    item.GetRunOnFailure()->SetArguments((markers / "failure").string());
  };
  const TGUID guid = test::AddConnection(db, setup);
  StartService();
  ASSERT_TRUE(Eventually([&] { return !test::EntriesWith("Didava export started!").empty(); }));
  ASSERT_EQ(Shell("'" + kBin + "/quor-sc' stop Quor_Dorvane"), 0);
  ASSERT_TRUE(Eventually(Stopped, 60));
  EXPECT_TRUE(std::filesystem::exists(markers / "failure"));
  EXPECT_FALSE(std::filesystem::exists(markers / "success"));

  const auto entries = test::ReadLog();
  const long failed = IndexOf(entries, "Didava export failed!");
  ASSERT_GE(failed, 0);
  EXPECT_NE(entries[failed].text.find("not begun because"), std::string::npos) << entries[failed].text;
  const long terminating = IndexOf(entries, "terminating all running threads");
  const long stop = IndexOf(entries, "Quor_Dorvane stop");
  ASSERT_GE(terminating, 0);
  ASSERT_GE(stop, 0);
  EXPECT_LT(terminating, failed);  // the stop began while the run was going on
  EXPECT_LT(failed, stop);
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
  EXPECT_EQ(GetCommonSettings(true)->GetState() & 0x10000, 0);
  std::error_code ec;
  std::filesystem::remove_all(markers, ec);
}

// Once an export has loaded the Firebird client, a stop (SIGTERM) still waits for the next
// run: the client's own reaction to the signal, which would end every attachment, is refused.
TEST_F(DorvaneProgram, StopAfterTheClientIsLoadedWaitsForTheRunningProcedure) {
  // The first run is quick; every later one runs about five seconds in the server.
  ScratchDatabase db(
      "DECLARE VARIABLE T TIMESTAMP;\n"
      "BEGIN\n"
      "  IF (EXISTS(SELECT 1 FROM EXPORT_LOG)) THEN\n"
      "  BEGIN\n"
      "    T = CAST('NOW' AS TIMESTAMP);\n"
      "    WHILE (DATEDIFF(MILLISECOND FROM T TO CAST('NOW' AS TIMESTAMP)) < 5000) DO T = T;\n"
      "  END\n"
      "  INSERT INTO EXPORT_LOG (EXPORT_PATH) VALUES (:A_PATH);\n"
      "  OUT_CONNECTIONSTRING = 'ok';\n"
      "  SUSPEND;\n"
      "END");
  db.Isql("GRANT SELECT ON EXPORT_LOG TO PROCEDURE DIDAVA$EXPORT;\nCOMMIT;\n");
  ASSERT_NO_FATAL_FAILURE(StartWithEventTriggerAndExportOnce(db, "PortalSlow"));
  Shell("'" + kBin + "/quor-eventlog' write --source PortalSlow --type Information --id 4711 go");
  ASSERT_TRUE(Eventually([&] { return test::EntriesWith("Didava export started!").size() == 2; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // inside the procedure by now
  ASSERT_EQ(Shell("'" + kBin + "/quor-sc' stop Quor_Dorvane"), 0);
  ASSERT_TRUE(Eventually(Stopped, 60));

  const auto entries = test::ReadLog();
  long lastSuccess = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].text.find("Didava export failed!"), std::string::npos) << entries[i].text;
    if (entries[i].text.find("Didava export successfull!") != std::string::npos) lastSuccess = static_cast<long>(i);
  }
  const long stop = IndexOf(entries, "Quor_Dorvane stop");
  EXPECT_EQ(test::EntriesWith("Didava export successfull!").size(), 2u);
  ASSERT_GE(stop, 0);
  EXPECT_LT(lastSuccess, stop);
  std::istringstream rows(db.Isql("SELECT COUNT(*) FROM EXPORT_LOG;\n"));  // heading, rule, count
  std::string count;
  for (std::string word; rows >> word;) count = word;
  EXPECT_EQ(count, "2") << "the slow run did not commit";
}

// A start action that never ends (it ignores SIGTERM too) holds the stop for 30 seconds, then
// is ended and reported, and the stop finishes.
TEST_F(DorvaneProgram, StopEndsAnActionThatNeverEnds) {
  ScratchDatabase db;
  ConnectionSetup setup;
  setup.intervalMinutes = 120;  // runs as soon as the worker starts
  setup.adjust = [&](IConnectionItem& item) {
    item.GetRunOnStartExport()->SetFileName("/bin/sh");
    item.GetRunOnStartExport()->SetArguments("-c \"trap '' TERM; while :; do sleep 1; done\"");
  };
  const TGUID guid = test::AddConnection(db, setup);
  StartService();
  ASSERT_TRUE(Eventually([&] { return !test::EntriesWith("Didava export started!").empty(); }));
  ASSERT_EQ(Shell("'" + kBin + "/quor-sc' stop Quor_Dorvane"), 0);
  ASSERT_TRUE(Eventually(Stopped, 120)) << "the stop waits for the action for ever";

  const auto entries = test::ReadLog();
  const long terminating = IndexOf(entries, "terminating all running threads");
  const long ended = IndexOf(entries, "Action execution failed!");
  const long stop = IndexOf(entries, "Quor_Dorvane stop");
  ASSERT_GE(terminating, 0);
  ASSERT_GE(ended, 0);
  ASSERT_GE(stop, 0);
  EXPECT_LT(terminating, ended);
  EXPECT_LT(ended, stop);
  const test::Entry& failure = entries[static_cast<size_t>(ended)];
  EXPECT_NE(failure.text.find("Action ended because the service stops: /bin/sh still ran 30 seconds "
                              "after the stop request"),
            std::string::npos)
      << failure.text;
  EXPECT_EQ(failure.type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
}

TEST_F(DorvaneProgram, MalformedSettingsAreReportedInItsEventLog) {
  testing_support::SetSz(testing_support::kBase + "\\Common", "ExtendedLogging", "1");  // not a DWORD
  StartService();
  ASSERT_TRUE(Eventually([&] { return !test::EntriesWith("value \"ExtendedLogging\"").empty(); }));
  const test::Entry entry = test::EntriesWith("value \"ExtendedLogging\"").front();
  EXPECT_EQ(entry.text.rfind("Quor_Dorvane\r\nSettings problem\r\nregistry key \"", 0), 0u) << entry.text;
  EXPECT_EQ(entry.type, plat::EVENTLOG_ERROR_TYPE);
}

}  // namespace
}  // namespace quor
