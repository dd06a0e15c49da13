// Waiting for a change of a hive: commits of another process, of a transaction and of a plain
// write wake a waiter; so does its wake descriptor; nothing else does.
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough never to pass on a loaded machine; a wait that misses its wake-up fails the test
// by returning the old counter at this limit instead of hanging the suite.
constexpr std::uint32_t kLimitMs = 60000;

void SetDword(const std::string& value, std::uint32_t data) {
  RegistryKey root, key;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  ASSERT_EQ(root.CreateSubKey("Software\\ChangeTest", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue(value, REG_DWORD, EncodeRegDword(data)), ERROR_SUCCESS);
}

int RunQuorReg(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {(fs::path(QUOR_BIN_DIR) / "quor-reg").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return ExitCodeOfStatus(StartProcess(o).Wait());
}

class RegistryChangeWait : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-registry-change"};
  void SetUp() override { SetDword("Init", 1); }
};

struct Writer {
  const char* what;
  std::function<void()> write;
};

TEST_F(RegistryChangeWait, EveryKindOfCommitWakesAWaiter) {
  const Writer writers[] = {
      {"another process",
       [] {
         EXPECT_EQ(RunQuorReg({"add", "HKLM\\Software\\ChangeTest", "/v", "Tool", "/t",
                               "REG_DWORD", "/d", "7", "/f"}),
                   0);
       }},
      {"a write transaction",
       [] {
         RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
         SetDword("InTransaction", 2);
         t.Commit();
       }},
      {"a plain write", [] { SetDword("Plain", 3); }},
  };
  for (const auto& w : writers) {
    const std::uint64_t before = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
    auto waiter = std::async(std::launch::async, [&] {
      return WaitForRegistryChange(HKEY_LOCAL_MACHINE, before, kLimitMs);
    });
    // Most likely asleep by now; were it not, the counter it reads first has moved already.
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << w.what;
    w.write();
    const std::uint64_t after = waiter.get();
    EXPECT_NE(after, before) << w.what;
    EXPECT_EQ(after, RegistryChangeCounter(HKEY_LOCAL_MACHINE)) << w.what;
  }
}

TEST_F(RegistryChangeWait, ReturnsAtOnceWhenTheCounterMovedAlready) {
  const std::uint64_t before = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  SetDword("Moved", 1);
  EXPECT_NE(WaitForRegistryChange(HKEY_LOCAL_MACHINE, before, kLimitMs), before);
}

TEST_F(RegistryChangeWait, WakeDescriptorEndsTheWaitAndATimeOutEndsItUnchanged) {
  const std::uint64_t now = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(WaitForRegistryChange(HKEY_LOCAL_MACHINE, now, 50), now);

  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(wake, 0);
  auto waiter = std::async(std::launch::async, [&] {
    return WaitForRegistryChange(HKEY_LOCAL_MACHINE, now, kLimitMs, wake);
  });
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "the wake descriptor was ignored";
  EXPECT_EQ(waiter.get(), now);
  ::close(wake);
}

// The file that commits touch is removed while a waiter sleeps: the waiter sets it up again and
// still wakes on the next commit.
TEST_F(RegistryChangeWait, RemovedChangeFileIsSetUpAgain) {
  const std::uint64_t before = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  const fs::path changed = HiveFilePath(HKEY_LOCAL_MACHINE).string() + "-changed";
  auto waiter = std::async(std::launch::async, [&] {
    return WaitForRegistryChange(HKEY_LOCAL_MACHINE, before, kLimitMs);
  });
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && !fs::exists(changed); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(changed);
  }()) << "no waiter made " << changed;
  fs::remove(changed);
  EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 3000 && !fs::exists(changed); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(changed);
  }()) << "the waiter did not make the file again";
  EXPECT_EQ(RunQuorReg({"add", "HKLM\\Software\\ChangeTest", "/v", "After", "/t", "REG_DWORD",
                        "/d", "1", "/f"}),
            0);
  EXPECT_NE(waiter.get(), before);
}

}  // namespace
}  // namespace quor::plat
