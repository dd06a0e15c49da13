// The supervising thread and the workers without a database: the running bits of a thread that
// is stopped as soon as it starts, a worker thread the system refuses, a store that refuses the
// running bits, and the settings problems that the service's supervisor sends to the event log.
#include "export_service/main_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "export_service/tests/export_test_support.h"
#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"
#include "export_service/worker.h"
#include "platform/registry.h"

namespace quor {
namespace {

using Supervisor = TQuor_Dorvane_MainThread<TQuor_Dorvane_DidavaExportThread>;

// A connection that never runs by itself (no interval, no event-log trigger).
TGUID AddIdleConnection() {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
  IConnectionItemPtr c = settings->GetConnections().AddItem();
  c->SetServerName("127.0.0.1/1");
  c->SetDatabaseFileName("/nonexistent/idle.fdb");
  c->SetExportIntervalMinutes(0);
  c->SetExportTriggerEventID(-1);
  const TGUID guid = c->GetGUID();
  settings->Save();
  return guid;
}

void SetMainThreadIntervalMSec(std::int32_t aMSec) {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
  settings->SetMainThreadIntervalMSec(aMSec);
  settings->Save();
}

// The system refuses the next `count` worker threads, as under a process limit.
class WorkerThreadRefusal {
 public:
  explicit WorkerThreadRefusal(int count) : left_(count) {
    plat::SetThreadStartHookForTesting([this](plat::TThread& aThread) {
      if (dynamic_cast<TQuor_Dorvane_CustomWorkerThread*>(&aThread) && left_.fetch_sub(1) > 0)
        throw std::system_error(EAGAIN, std::generic_category(), "thread refused");
    });
  }
  ~WorkerThreadRefusal() { plat::SetThreadStartHookForTesting(nullptr); }

 private:
  std::atomic<int> left_;
};

const std::string kPassFailed = "Quor Dorvane\r\nException raised\r\n";

// Starts without connections and counts only the entries written from here on.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    while (settings->GetConnections().Count() > 0) settings->GetConnections().DeleteConnection(0);
    settings->Save();
    for (const test::Entry& entry : test::ReadLog()) seen_ = std::max(seen_, entry.number);
  }
  std::vector<test::Entry> EntriesWith(const std::string& part) const {
    std::vector<test::Entry> out;
    for (test::Entry& entry : test::EntriesWith(part))
      if (entry.number > seen_) out.push_back(std::move(entry));
    return out;
  }

  test::TestService service;

 private:
  std::uint32_t seen_ = 0;
};

TEST_F(SupervisorTest, RefusedWorkerThreadIsReportedAndTheNextPassStartsOne) {
  const TGUID guid = AddIdleConnection();
  SetMainThreadIntervalMSec(50);
  WorkerThreadRefusal refusal(1);
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  main->Start();
  ASSERT_TRUE(test::Eventually([&] {
    return main->WorkerGUIDs() == std::vector<TGUID>{guid} && (test::ConnectionState(guid) & 0x10000) != 0;
  }, 30)) << "the connection got no worker after the refused one";
  EXPECT_FALSE(main->Finished());
  const auto failures = EntriesWith(kPassFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].text, kPassFailed + "thread refused: " + std::generic_category().message(EAGAIN));
  EXPECT_EQ(failures[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(EntriesWith("starting thread for connection id").size(), 2u);  // one per attempt

  main->Terminate();
  main.reset();
  EXPECT_EQ(EntriesWith("terminating all running threads").size(), 1u);
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
  EXPECT_EQ(GetCommonSettings(true)->GetState() & 0x10000, 0);
}

// A store that refuses the running bits is reported; supervisor and worker go on, and the stop
// still terminates the worker.
TEST_F(SupervisorTest, UnwritableRunningBitsAreReportedAndTheThreadsGoOn) {
  const TGUID guid = AddIdleConnection();
  SetMainThreadIntervalMSec(50);
  plat::SetRegistryHiveReadOnlyForTesting(plat::HKEY_LOCAL_MACHINE, true);
  struct Writable {
    ~Writable() { plat::SetRegistryHiveReadOnlyForTesting(plat::HKEY_LOCAL_MACHINE, false); }
  } writable;
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  main->Start();
  ASSERT_TRUE(test::Eventually([&] { return main->WorkerGUIDs() == std::vector<TGUID>{guid}; }, 30))
      << "no worker: the supervisor ended";
  // Several more passes: the worker stays (a worker that ended would be started anew).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(main->Finished());
  EXPECT_EQ(EntriesWith("starting thread for connection id").size(), 1u);
  const std::string kSupervisorBit = "Quor_Dorvane\r\nException raised in TQuor_Dorvane_MainThread.ActiveChanged!\r\n";
  const std::string kWorkerBit =
      "Quor_Dorvane\r\nException raised in TQuor_Dorvane_DidavaExportThread.ActiveChanged!\r\n";
  EXPECT_EQ(EntriesWith(kSupervisorBit).size(), 1u);
  EXPECT_EQ(EntriesWith(kWorkerBit).size(), 1u);

  main->Terminate();
  EXPECT_TRUE(main->WorkerGUIDs().empty());
  EXPECT_EQ(EntriesWith("terminating all running threads").size(), 1u);
  main.reset();
  // Cleared too, each reported once more.
  EXPECT_EQ(EntriesWith(kSupervisorBit).size(), 2u);
  EXPECT_EQ(EntriesWith(kWorkerBit).size(), 2u);
  const auto reports = EntriesWith(kSupervisorBit);
  EXPECT_EQ(reports[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_NE(reports[0].text.find("E X C E P T I O N"), std::string::npos) << reports[0].text;
}

// MainThreadIntervalMSec as the trigger takes it, with one warning that names the value: a
// REG_DWORD 0xFFFFFFFF is read unsigned (one pass at the start, then the longest interval);
// 0 never fires the trigger (no pass reads the connections, so no worker runs, and the value is
// never read again).
TEST_F(SupervisorTest, UnusableIntervalRunsAsTheTriggerTakesItWithAWarning) {
  struct Case {
    std::uint32_t dword;
    bool onePass;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {0xFFFFFFFF, true,
       "MainThreadIntervalMSec is negative: -1 (REG_DWORD 0xFFFFFFFF); taken as 4294967295 "
       "milliseconds (49.7 days) between two readings of the connections"},
      {0, false,
       "MainThreadIntervalMSec is 0 (REG_DWORD 0x00000000); the connections are never read and no "
       "export runs until the service starts with another value"},
  };
  for (const Case& c : cases) {
    SetUp();  // no connections, and only this case's entries
    const TGUID first = AddIdleConnection();
    testing_support::SetDw(testing_support::kBase + "\\Common", "MainThreadIntervalMSec", c.dword);
    auto main = plat::MakeSharedThread<Supervisor>(&service);
    main->Start();
    ASSERT_TRUE(test::Eventually([&] { return !EntriesWith("MainThreadIntervalMSec").empty(); }, 30)) << c.dword;
    const std::vector<TGUID> workers = c.onePass ? std::vector<TGUID>{first} : std::vector<TGUID>{};
    ASSERT_TRUE(test::Eventually([&] { return main->WorkerGUIDs() == workers; }, 30)) << c.dword;
    const auto warnings = EntriesWith("MainThreadIntervalMSec");
    ASSERT_EQ(warnings.size(), 1u) << c.dword;
    EXPECT_EQ(warnings[0].text, "Quor_Dorvane\r\nSettings problem\r\n" + c.problem);
    EXPECT_EQ(warnings[0].type, plat::EVENTLOG_WARNING_TYPE);

    AddIdleConnection();  // not read before the next pass, which does not come here
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(main->WorkerGUIDs(), workers) << c.dword;
    main->Terminate();
    EXPECT_EQ(EntriesWith("MainThreadIntervalMSec").size(), 1u) << c.dword;
  }
}

// MainThreadIntervalMSec set to 0 while workers run: no pass comes any more, so nothing is
// started or stopped, and the running worker goes on exporting by its own trigger. The warning
// says so.
TEST_F(SupervisorTest, IntervalSetToZeroWhileRunningLeavesTheWorkersExporting) {
  const std::string source = "ZeroIntervalTrigger" + std::to_string(::getpid());
  const TGUID guid = AddIdleConnection();
  {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    TConnectionsList& list = settings->GetConnections();
    IConnectionItemPtr c = list[list.IndexOfConnection(guid)];
    c->SetExportTriggerSource(source);
    c->SetExportTriggerEventID(4711);
    c->SetExportTriggerEventTypes({TEventLogNotificationType::eltInformationType});
    settings->Save();
  }
  SetMainThreadIntervalMSec(50);
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  main->Start();
  ASSERT_TRUE(test::Eventually([&] { return main->WorkerGUIDs() == std::vector<TGUID>{guid}; }, 30));

  SetMainThreadIntervalMSec(0);
  ASSERT_TRUE(test::Eventually([&] { return !EntriesWith("MainThreadIntervalMSec").empty(); }, 30));
  const auto warnings = EntriesWith("MainThreadIntervalMSec");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text,
            "Quor_Dorvane\r\nSettings problem\r\nMainThreadIntervalMSec is 0 (REG_DWORD 0x00000000); the "
            "connections are not read again until the service starts with another value: no export worker is "
            "started or stopped, and the 1 already running go on exporting");
  EXPECT_EQ(warnings[0].type, plat::EVENTLOG_WARNING_TYPE);

  // The worker still exports when its trigger fires (the run fails: nothing listens there).
  ASSERT_TRUE(test::Eventually([&] {
    test::WriteEntry(source, plat::EVENTLOG_INFORMATION_TYPE, 4711, "go");
    return test::Eventually([&] { return !EntriesWith("Didava export failed!").empty(); }, 2);
  }));
  // A connection added now gets no worker, a locked one keeps its worker.
  AddIdleConnection();
  {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    TConnectionsList& list = settings->GetConnections();
    list[list.IndexOfConnection(guid)]->SetLockCount(1);
    settings->Save();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(main->WorkerGUIDs(), std::vector<TGUID>{guid});
  main->Terminate();
  EXPECT_EQ(EntriesWith("MainThreadIntervalMSec").size(), 1u);
}

// A negative ExportIntervalMinutes is taken as the trigger has always taken it, the DWORD read
// unsigned times 60000 in 32 bits: -1 fires at the start, then after 49.7 days. One warning
// names the value and the connection.
TEST_F(SupervisorTest, NegativeExportIntervalFiresAtTheStartWithAWarning) {
  const TGUID guid = AddIdleConnection();
  testing_support::SetDw(testing_support::kBase + "\\Connections\\" + plat::GUIDToString(guid),
                         "ExportIntervalMinutes", 0xFFFFFFFF);
  SetMainThreadIntervalMSec(50);
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  main->Start();
  ASSERT_TRUE(test::Eventually([&] { return !EntriesWith("Didava export failed!").empty(); }, 30))
      << "no export at the start";
  ASSERT_TRUE(test::Eventually([&] { return !EntriesWith("ExportIntervalMinutes").empty(); }, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several passes, one warning
  main->Terminate();
  const auto warnings = EntriesWith("ExportIntervalMinutes");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text,
            "Quor_Dorvane\r\nSettings problem\r\nExportIntervalMinutes is negative: -1 (REG_DWORD 0xFFFFFFFF); "
            "taken as 4294907296 milliseconds (49.7 days) between two exports of the connection\r\n"
            "[ConnectionInfo]\r\nConnectionGUID=" + plat::GUIDToString(guid) + "\r\nConnectionName=" +
                plat::GUIDToString(guid) + "\r\nDatabase=/nonexistent/idle.fdb\r\n");
  EXPECT_EQ(warnings[0].type, plat::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(EntriesWith("Didava export started!").size(), 1u);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMinutesProblem(-134217728),
            "ExportIntervalMinutes is negative: -134217728 (REG_DWORD 0xF8000000); taken as 0 milliseconds: the "
            "connection never exports by its interval");
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMinutesProblem(0), "");
}

// A connection that a later snapshot leaves out (a value of the wrong type) loses its worker;
// the worker's running bit, which that snapshot cannot reach, is cleared in its key all the same.
TEST_F(SupervisorTest, ConnectionLeftOutOfTheSnapshotLosesItsRunningBit) {
  const TGUID guid = AddIdleConnection();
  SetMainThreadIntervalMSec(50);
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  main->Start();
  ASSERT_TRUE(test::Eventually([&] { return (test::ConnectionState(guid) & 0x10000) != 0; }, 30));
  const std::string key = testing_support::kBase + "\\Connections\\" + plat::GUIDToString(guid);
  testing_support::SetSz(key, "LockCount", "0");  // a REG_SZ: the connection is left out
  ASSERT_TRUE(test::Eventually([&] { return main->WorkerGUIDs().empty(); }, 30));
  main->Terminate();
  main.reset();
  plat::RegistryKey k;
  ASSERT_EQ(plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, key, plat::KEY_READ, k), plat::ERROR_SUCCESS);
  plat::RegistryValue state;
  ASSERT_EQ(k.GetValue("State", state), plat::ERROR_SUCCESS);
  ASSERT_EQ(state.type, plat::REG_QWORD);
  ASSERT_EQ(state.data.size(), 8u);
  EXPECT_EQ(state.data[2] & 0x01, 0) << "the store still claims a worker runs";
}

// The body sets the bit unless the thread is already terminated; a stop that comes while it
// does so must not leave the bit behind. Repeated, because the overlap is a matter of timing.
TEST(RunningBit, StopRightAfterTheStartLeavesNoBit) {
  test::TestService service;
  const TGUID guid = AddIdleConnection();
  for (int i = 0; i < 100; ++i) {
    auto main = plat::MakeSharedThread<Supervisor>(&service);
    main->Start();
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 10)));
    main->Terminate();
    main.reset();
    ASSERT_EQ(GetCommonSettings(true)->GetState() & 0x10000, 0) << "supervisor, round " << i;

    auto worker = plat::MakeSharedThread<TQuor_Dorvane_DidavaExportThread>(&service, guid);
    worker->Start();
    std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 10)));
    worker->Terminate();
    worker.reset();
    ASSERT_EQ(test::ConnectionState(guid) & 0x10000, 0) << "worker, round " << i;
  }
}

TEST(SettingsProblems, ReachTheEventLogUnderTheServicesNameAsErrors) {
  using testing_support::SetDw;
  test::TestService service;
  auto main = plat::MakeSharedThread<Supervisor>(&service);
  SetDw(testing_support::kBase + "\\Common", "State", 0x10000);  // a DWORD, not a QWORD
  // The reporter runs with the settings lock held: a snapshot taken inside it would hang here.
  EXPECT_EQ(GetCommonSettings(true)->GetState(), 0);
  const auto entries = test::EntriesWith("is not a REG_QWORD");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text,
            "Quor_Dorvane\r\nSettings problem\r\nregistry key \"" + testing_support::kBase +
                "\\Common\": value \"State\" is not a REG_QWORD (type 4, 4 bytes); the default is "
                "used");
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].id, 0u);
}

}  // namespace
}  // namespace quor
