// A record that another process writes with quor-eventlog wakes a triggered thread.
#include "export_service/custom_thread.h"

#include "platform/process.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The condition is tested before the deadline, so one that already holds returns without a sleep.
// The limit is real time and leaves room for a child process to start and write.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Waits for the child to exit and checks its code, so a failed write shows up here and not as a
// trigger that never woke.
void QuorEventlogWrite(const std::string& source, const std::string& type, const std::string& id) {
  plat::SpawnOptions o;
  o.argv = {std::string(QUOR_BIN_DIR) + "/quor-eventlog", "write", "--source", source, "--type", type,
            "--id", id, "written by another process"};
  auto child = plat::StartProcess(o);
  ASSERT_EQ(plat::ExitCodeOfStatus(child.Wait()), 0);
}

class WatchingThread : public TQuor_Dorvane_CustomThread {
 public:
  WatchingThread() : TQuor_Dorvane_CustomThread(nullptr) {}
  // The thread calls this class's hooks and touches its members, so it has to end before they are
  // destroyed.
  ~WatchingThread() override {
    TThread::Terminate();
    if (Started()) WaitFor();
  }
  std::atomic<int> passes{0};
  std::atomic<bool> ready{false};

 protected:
  void ActiveChanged(bool) override {}
  void InternalExecute() override { ++passes; }
  void CreateTriggers() override {
    FTrigger = std::make_unique<TServiceEventLogTrigger>(this);
    FTrigger->SetEventSource("quor_dorvane");
    FTrigger->SetEventID(9001);
    FTrigger->SetEventTypes({TEventLogNotificationType::eltErrorType});
    // Enabled last, so the filter is complete before the notifier becomes active; `ready` then
    // tells the test that it may write.
    FTrigger->SetEnabled(true);
    ready = true;
  }
  void FreeTriggers() override { FTrigger.reset(); }

 private:
  std::unique_ptr<TServiceEventLogTrigger> FTrigger;
};

TEST(EventLogTriggerProcess, RecordOfAnotherProcessWakesTheThread) {
  // Declared outside the inner block, so the thread and its trigger are gone before the store is.
  quor::testing::TempStoreRoot root("quor-trigger-it");
  {
    WatchingThread t;
    t.Start();
    ASSERT_TRUE(Eventually([&] { return t.ready.load(); }));
    QuorEventlogWrite("QUOR_DORVANE", "Error", "3221234473");  // 0xC0002329: id 9001 with severity bits
    ASSERT_TRUE(Eventually([&] { return t.passes == 1; }));
    // Written after the first pass was counted, so the two records cannot merge into one wake-up.
    QuorEventlogWrite("Quor_Dorvane", "Error", "9001");
    ASSERT_TRUE(Eventually([&] { return t.passes == 2; }));
    t.Terminate();
    t.WaitFor();
  }
}

}  // namespace
}  // namespace quor
