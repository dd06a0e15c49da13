// The supervising thread and the workers without a database: the running bits of a thread that
// is stopped as soon as it starts, and the settings problems that the service's supervisor
// sends to the event log.
#include "export_service/main_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "export_service/tests/export_test_support.h"
#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"
#include "export_service/worker.h"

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
