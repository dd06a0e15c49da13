// A watcher asks for a log's change counter once a second even when nothing happens: that must
// not walk through the log folder each time. Folder opens are counted by standing in for the C
// library's opendir/fdopendir in this test program.
#include "platform/eventlog.h"
#include "platform/tests/test_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {
std::atomic<int> gFolderOpens{0};
}  // namespace

extern "C" DIR* opendir(const char* name) {
  ++gFolderOpens;
  static auto real = reinterpret_cast<DIR* (*)(const char*)>(dlsym(RTLD_NEXT, "opendir"));
  return real(name);
}

extern "C" DIR* fdopendir(int fd) {
  ++gFolderOpens;
  static auto real = reinterpret_cast<DIR* (*)(int)>(dlsym(RTLD_NEXT, "fdopendir"));
  return real(fd);
}

using namespace quor::plat;
namespace fs = std::filesystem;

namespace {

class EventLogWatchTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-eventlog-watch", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();

  static void WriteOne(const std::string& log) {
    EventLogError err;
    HEventSource h = RegisterEventSource("", "Test", &err, log);
    ASSERT_TRUE(h) << err.message;
    ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, {"x"}));
  }
};

TEST_F(EventLogWatchTest, RepeatedWaitsDoNotListTheLogFolder) {
  WriteOne("Watched Log");
  const std::uint32_t seen = GetLogChangeCounter("watched log");
  ASSERT_GT(gFolderOpens.load(), 0);  // the stand-in is in use

  const int before = gFolderOpens.load();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(GetLogChangeCounter("watched log"), seen);
    EXPECT_EQ(WaitForLogChange("watched log", seen, 0), seen);
  }
  EXPECT_LE(gFolderOpens.load() - before, 1);

  // The remembered spelling goes with its store: a store made again under another spelling is
  // the one watched from then on.
  fs::remove(EventLogFilePath("Watched Log"));
  WriteOne("WATCHED LOG");
  EXPECT_TRUE(fs::exists(root_ / "eventlog" / "WATCHED LOG.evtdb"));
  EXPECT_EQ(GetLogChangeCounter("watched log"), GetLogChangeCounter("WATCHED LOG"));
  EXPECT_NE(GetLogChangeCounter("watched log"), 0u);
}

}  // namespace
