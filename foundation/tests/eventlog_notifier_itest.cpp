// The notifier with the real change watcher, fed by records that another process writes.
#include "foundation/eventlog_reader.h"
#include "platform/tests/test_support.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;

// Returns after the writer has exited, so its records are written by then. A failed ASSERT here
// ends only this helper, not the calling test.
void WriteFromAnotherProcess(const std::string& type, const std::string& id, const std::string& count) {
  plat::SpawnOptions o;
  o.argv = {std::string(QUOR_BIN_DIR) + "/trg_eventlog_writer", "Application", "Other_Source", type, id, count};
  auto child = plat::StartProcess(o);
  ASSERT_EQ(plat::ExitCodeOfStatus(child.Wait()), 0);
}

class NotifierProcessTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-evnotify"};
  const fs::path root_ = store_.Path();
};

TEST_F(NotifierProcessTest, EveryRecordOfAnotherProcessIsExaminedOnce) {
  // Guards the vectors and accepted, which the handlers fill while the test thread waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::uint32_t> examined;
  std::vector<std::uint32_t> notified;
  std::uint32_t accepted = 0;

  TSimpleEventLogNotifier n;
  n.OnFilter = [&](TCustomEventLogNotifier&, const IEventLogRecordPtr& r, bool& accept) {
    std::lock_guard<std::mutex> lock(m);
    examined.push_back(r->GetRecordNumber());
    accept = r->GetID() == 9001;
    // OnLogNotify is not handed a record, so the filter leaves the number here for it.
    if (accept) accepted = r->GetRecordNumber();
  };
  n.OnLogNotify = [&](TCustomEventLogNotifier&) {
    std::lock_guard<std::mutex> lock(m);
    notified.push_back(accepted);
    cv.notify_all();
  };
  n.SetLog("Application");
  n.SetActive(true);

  WriteFromAnotherProcess("4", "1", "200");  // matches nothing
  WriteFromAnotherProcess("4", "9001", "1");
  std::unique_lock<std::mutex> lock(m);
  // The predicate also covers a notification that came before the wait began.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !notified.empty(); }));
  // The log starts empty and 200 records come first, so the matching one is number 201.
  EXPECT_EQ(notified, (std::vector<std::uint32_t>{201}));
  // A set drops duplicates: a record examined twice would make it smaller than the vector.
  std::set<std::uint32_t> unique(examined.begin(), examined.end());
  EXPECT_EQ(unique.size(), examined.size()) << "a record was examined twice";
  EXPECT_EQ(unique.size(), 201u) << "a record went unexamined";
  // The handlers take m and SetActive(false) waits for them, so keeping the lock here could
  // deadlock.
  lock.unlock();
  n.SetActive(false);  // waits for a running handler; no call after it
  std::size_t seen = examined.size();
  WriteFromAnotherProcess("4", "9001", "1");
  n.SetActive(true);  // reopened: the record written while closed is not new
  EXPECT_EQ(examined.size(), seen);
}

}  // namespace
}  // namespace quor
