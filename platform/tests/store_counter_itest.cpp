// The stores as administrators, dying or stopped writers and read-only mounts meet them: the
// real tools and long-running processes that keep the stores' change counters mapped.
#include "platform/mapped_counter.h"
#include "platform/registry.h"
#include "platform/tests/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;
using Result = quor::testing::ProgramResult;
using std::chrono::milliseconds;
using std::chrono::seconds;

class StoreFaultTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-storefault", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();
  const fs::path hiveCounter_ = root_ / "registry" / "HKLM.hive-counter";
  const fs::path logCounter_ = root_ / "eventlog" / "Application.chg";

  static std::string Bin(const std::string& name) { return (fs::path(QUOR_BIN_DIR) / name).string(); }

  // A tool of the build; a run still going at the deadline is killed (exit -2).
  Result Tool(const std::string& name, const std::vector<std::string>& args, seconds deadline = seconds(60)) {
    std::vector<std::string> argv{Bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    quor::testing::RunOptions options;
    options.deadline = deadline;
    return quor::testing::RunProgram(argv, options);
  }
  Result SetProbe(const std::string& value) {
    return Tool("quor-reg", {"add", "HKLM\\Software\\Probe", "/v", "V", "/d", value, "/f"});
  }
  Result WriteEntry(const std::string& text) {
    return Tool("quor-eventlog", {"write", "--source", "Probe", "--type", "Information", "--id", "1", text});
  }

  // A process waiting for a change of `store` with its counter mapped; returns once it waits.
  pid_t StartWatcher(const std::string& store, const fs::path& out) {
    const fs::path ready = root_ / ("ready-" + store);
    fs::remove(ready);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      const std::string probe = Bin("counter_watch_probe");
      ::execl(probe.c_str(), probe.c_str(), store.c_str(), ready.c_str(), "30000", nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(fs::exists(ready)) << store;
    std::this_thread::sleep_for(milliseconds(100));  // into its wait
    return pid;
  }
};

// A counter file truncated, zeroed, removed or replaced under a running process: the process
// lives on and hears of the next change, which a new process writes into a new counter file.
TEST_F(StoreFaultTest, RunningProcessesHearOfChangesAfterTheCounterFileIsDamaged) {
  ASSERT_EQ(SetProbe("first").exit, 0);
  ASSERT_EQ(WriteEntry("first").exit, 0);
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"truncated", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }},
      {"zeroed", [](const fs::path& f) {
         const auto size = fs::file_size(f);
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << std::string(size, '\0');
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"replaced", [](const fs::path& f) {
         std::ofstream(f.string() + ".new", std::ios::binary) << std::string(100, 'x');
         fs::rename(f.string() + ".new", f);
       }},
  };
  int round = 0;
  for (const auto& d : damages) {
    for (const std::string store : {"registry", "eventlog"}) {
      SCOPED_TRACE(std::string(d.what) + " " + store);
      const fs::path out = root_ / "watcher.out";
      const pid_t watcher = StartWatcher(store, out);
      d.apply(store == "registry" ? hiveCounter_ : logCounter_);
      std::this_thread::sleep_for(milliseconds(200));
      const std::string value = "v" + std::to_string(++round);
      ASSERT_EQ((store == "registry" ? SetProbe(value) : WriteEntry(value)).exit, 0);
      const auto status = quor::testing::WaitForChildOrKill(watcher, seconds(40));
      ASSERT_TRUE(status) << "the watcher never heard of the change";
      EXPECT_EQ(quor::testing::ExitOf(*status), 0) << "2: timed out; 135: SIGBUS";
      EXPECT_EQ(quor::testing::ReadWholeFile(out), store == "registry" ? "changed " + value + "\n" : "changed\n");
    }
  }
}

// A writer stopped inside its commit (SIGSTOP, a debugger) holds the counter's lock: readers
// and event-log writers go on at once; registry writers report busy after their bound of
// 20 s; once the stopped writer is gone, writes go on.
TEST_F(StoreFaultTest, AWriterStoppedInItsCommitMakesOthersBusyNotStuck) {
  ASSERT_EQ(SetProbe("old").exit, 0);
  ASSERT_EQ(WriteEntry("first").exit, 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto counter = MappedCounter::Open(hiveCounter_, MappedCounter::Access::ReadWrite);
    MappedCounter::Commit held(*counter, milliseconds(20000));
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));

  Result r = Tool("quor-reg", {"query", "HKLM\\Software\\Probe", "/v", "V"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("old"), std::string::npos);
  r = Tool("quor-reg", {"export", "HKLM\\Software\\Probe", (root_ / "probe.reg").string(), "/y"});
  EXPECT_EQ(r.exit, 0) << r.err;
  r = WriteEntry("while stopped");
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto t0 = std::chrono::steady_clock::now();
  r = SetProbe("new");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, seconds(19));
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(hiveCounter_.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("busy"), std::string::npos) << r.err;

  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(SetProbe("new").exit, 0);
  r = Tool("quor-reg", {"query", "HKLM\\Software\\Probe", "/v", "V"});
  EXPECT_NE(r.out.find("new"), std::string::npos) << r.out;
}

// Counter files as a restore from a copy leaves them: a lock naming a thread that no longer
// exists (written into the owner words, as `dd` would), a garbled lock word or kind. Every write
// of either store goes on at once and leaves a lock that is free and sound.
TEST_F(StoreFaultTest, ACounterFileRestoredWithAStaleOrGarbledLockBlocksNoWriter) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  // As a writer killed in its commit leaves it while its parent has not reaped it yet.
  const quor::testing::Zombie zombie;
  struct Case {
    const char* what;
    std::vector<std::pair<off_t, std::uint32_t>> words;
  };
  const auto tid = static_cast<std::uint32_t>(ended);
  const auto zombieTid = static_cast<std::uint32_t>(zombie.Pid());
  const Case cases[] = {
      {"a holder that no longer exists", {{24, tid}, {32, tid}}},
      {"a holder that ended, not yet waited for", {{24, zombieTid}, {32, zombieTid}}},
      {"a garbled lock word", {{24, 0xFFFFFFFFu}}},
      {"a garbled lock kind", {{40, 0xFFFFFFFFu}}},
  };
  ASSERT_EQ(SetProbe("first").exit, 0);
  ASSERT_EQ(WriteEntry("first").exit, 0);
  int round = 0;
  for (const auto& c : cases) {
    for (const std::string store : {"registry", "eventlog"}) {
      SCOPED_TRACE(std::string(c.what) + " " + store);
      const fs::path file = store == "registry" ? hiveCounter_ : logCounter_;
      const int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      for (const auto& [offset, value] : c.words)
        ASSERT_EQ(::pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
      ::close(fd);
      const std::string value = "v" + std::to_string(++round);
      const auto t0 = std::chrono::steady_clock::now();
      const Result r = store == "registry" ? SetProbe(value) : WriteEntry(value);
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(15)) << "the writer waited for the lock";
      std::uint32_t words[3] = {};
      std::ifstream in(file, std::ios::binary);
      in.seekg(24);
      in.read(reinterpret_cast<char*>(words), sizeof words);
      EXPECT_EQ(words[0], 0u) << "the lock is free again";
      EXPECT_NE(words[2], 0xFFFFFFFFu) << "the lock's kind is sound again";
    }
  }
}

// A lock naming a thread that is gone is taken over by the next process that reads the hive,
// whatever it reads: `quor-reg query` as `export`.
TEST_F(StoreFaultTest, EveryReaderTakesOverALockWhoseHolderIsGone) {
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const auto tid = static_cast<std::uint32_t>(ended);
  ASSERT_EQ(SetProbe("first").exit, 0);
  const std::string exported = (root_ / "probe.reg").string();
  for (const auto& args : std::vector<std::vector<std::string>>{{"query", "HKLM\\Software\\Probe", "/v", "V"},
                                                                {"export", "HKLM\\Software\\Probe", exported, "/y"}}) {
    SCOPED_TRACE(args[0]);
    const int fd = ::open(hiveCounter_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const off_t offset : {24, 32}) ASSERT_EQ(::pwrite(fd, &tid, sizeof tid, offset), static_cast<ssize_t>(sizeof tid));
    ::close(fd);
    const Result r = Tool("quor-reg", args);
    EXPECT_EQ(r.exit, 0) << r.err;
    std::uint32_t word = 1;
    std::ifstream in(hiveCounter_, std::ios::binary);
    in.seekg(24);
    in.read(reinterpret_cast<char*>(&word), sizeof word);
    EXPECT_EQ(word, 0u) << "the lock is free again";
  }
}

// Anything but a regular file in a counter's place (a symbolic link, a FIFO, a folder), there
// before the processes start or put there under a running one: both stores lay a counter file
// out in its place, never following nor opening it (the file a link points to stays as it was,
// a folder with content is put aside as "<name>.folder-1"), writes succeed, and a process
// waiting for a change hears of the next write.
TEST_F(StoreFaultTest, ALinkFifoOrFolderInACountersPlaceIsReplacedAndWaitersHearChanges) {
  ASSERT_EQ(SetProbe("first").exit, 0);
  ASSERT_EQ(WriteEntry("first").exit, 0);
  quor::testing::TempDir elsewhere("quor-victim");
  const fs::path victim = elsewhere.Path() / "victim";
  std::ofstream(victim) << "precious\n";
  struct Entry {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool aside;
  } entries[] = {
      {"a symbolic link", [&](const fs::path& f) { fs::create_symlink(victim, f); }, false},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, false},
      {"a folder with content",
       [](const fs::path& f) {
         fs::create_directory(f);
         std::ofstream(f / "kept") << "kept\n";
       },
       true},
  };
  int round = 0;
  for (const bool underAWaiter : {false, true}) {
    for (const auto& e : entries) {
      for (const std::string store : {"registry", "eventlog"}) {
        SCOPED_TRACE(std::string(e.what) + " " + store + (underAWaiter ? ", under a waiter" : ", before it starts"));
        const fs::path file = store == "registry" ? hiveCounter_ : logCounter_;
        const fs::path aside = file.string() + ".folder-1";
        fs::remove_all(aside);
        const fs::path out = root_ / "watcher.out";
        auto replace = [&] {
          fs::remove(file);
          e.make(file);
        };
        if (!underAWaiter) replace();
        const pid_t watcher = StartWatcher(store, out);
        if (underAWaiter) replace();
        std::this_thread::sleep_for(milliseconds(200));
        const std::string value = "v" + std::to_string(++round);
        const Result r = store == "registry" ? SetProbe(value) : WriteEntry(value);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto status = quor::testing::WaitForChildOrKill(watcher, seconds(40));
        ASSERT_TRUE(status) << "the watcher never heard of the change";
        EXPECT_EQ(quor::testing::ExitOf(*status), 0) << "2: timed out";
        EXPECT_EQ(quor::testing::ReadWholeFile(out), store == "registry" ? "changed " + value + "\n" : "changed\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(fs::file_size(file), 4096u);
        EXPECT_EQ(quor::testing::ReadWholeFile(victim), "precious\n");
        if (e.aside) {
          EXPECT_EQ(quor::testing::ReadWholeFile(aside / "kept"), "kept\n");
          fs::remove_all(file.string() + ".folder-2");  // where two processes found it at once
        }
      }
    }
  }
  const Result r = Tool("quor-eventlog", {"list"});
  EXPECT_NE(r.out.find("v" + std::to_string(round)), std::string::npos) << r.out;
}

// A chain of keys far deeper than any write may make (a hive edited with other tools) is
// damage: named with the hive's file, never a crash.
TEST_F(StoreFaultTest, KeysNestedBeyondTheLimitAreReportedNotACrash) {
  ASSERT_EQ(SetProbe("x").exit, 0);
  const fs::path hive = root_ / "registry" / "HKLM.hive";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN;"
                           "INSERT INTO keys(id, parent, name, fold) VALUES(1000000, "
                           " (SELECT id FROM keys WHERE parent=1 AND fold=x'0053004F004600540057004100520045'),"
                           " 'Deep', x'0044004500450050');"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50000)"
                           " INSERT INTO keys(id, parent, name, fold) SELECT 1000000+i, 1000000+i-1, 'k', x'004B' FROM n;"
                           "COMMIT;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const std::vector<std::vector<std::string>> walks = {
      {"query", "HKLM\\Software\\Deep", "/s"},
      {"query", "HKLM\\Software", "/s", "/v", "V"},
      {"export", "HKLM\\Software\\Deep", (root_ / "deep.reg").string(), "/y"},
  };
  for (const auto& args : walks) {
    Result r = Tool("quor-reg", args);
    EXPECT_EQ(r.exit, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(hive.string()), std::string::npos) << r.err.substr(0, 300);
    EXPECT_NE(r.err.find("deeper than 512"), std::string::npos) << r.err.substr(0, 300);
  }
  EXPECT_FALSE(fs::exists(root_ / "deep.reg"));
  Result r = Tool("quor-reg", {"query", "HKLM\\Software\\Probe", "/s"});  // the rest reads as before
  EXPECT_EQ(r.exit, 0) << r.err;
}

// Marks a file immutable (chattr +i) while it lives: not even root may change it.
class Immutable {
 public:
  explicit Immutable(fs::path file) : file_(std::move(file)) {
    ok_ = quor::testing::RunProgram({"/usr/bin/chattr", "+i", file_.string()}).exit == 0;
  }
  ~Immutable() {
    if (ok_) quor::testing::RunProgram({"/usr/bin/chattr", "-i", file_.string()});
  }
  bool ok() const { return ok_; }

 private:
  fs::path file_;
  bool ok_ = false;
};

// A write that the file system refuses names the hive's file and why; nothing changes.
TEST_F(StoreFaultTest, ARefusedWriteNamesTheHiveFile) {
  ASSERT_EQ(SetProbe("kept").exit, 0);
  const fs::path hive = root_ / "registry" / "HKLM.hive";
  // A clean close leaves no write-ahead log; one that a process with the hive open keeps (an
  // empty one holds no commit) is what a writer then has to write.
  std::ofstream(hive.string() + "-wal", std::ios::app).close();
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"-wal", "cannot be written"},
      {"", "ERROR: Access is denied. (registry hive "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Immutable frozen(hive.string() + c.file);
    if (!frozen.ok()) GTEST_SKIP() << "chattr +i does not work here";
    Result r = SetProbe("new");
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find(hive.string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
  }
  Result r = Tool("quor-reg", {"query", "HKLM\\Software\\Probe", "/v", "V"});
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
}

// Runs a tool in a mount namespace of its own where the store is mounted read-only; exit 125
// when such a namespace cannot be had here.
Result InReadOnlyStore(const fs::path& root, const std::vector<std::string>& tool) {
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" || exit 125; "
                                "exec \"$@\"",
                                root.string()};
  argv.insert(argv.end(), tool.begin(), tool.end());
  quor::testing::RunOptions options;
  options.deadline = seconds(60);
  return quor::testing::RunProgram(argv, options);
}

// On a store mounted read-only, readers work: with the counter files there and without them.
// Writers are refused, naming the file.
TEST_F(StoreFaultTest, ReadersWorkOnAReadOnlyStore) {
  Result probe = InReadOnlyStore(root_, {"/bin/true"});
  if (probe.exit != 0) GTEST_SKIP() << "no read-only mount here (unshare -m and mount): " << probe.err;
  ASSERT_EQ(SetProbe("kept").exit, 0);
  ASSERT_EQ(WriteEntry("entry one").exit, 0);
  quor::testing::TempDir elsewhere("quor-ro-out");
  enum Left { kAll, kNoCounters, kStoreFilesAlone };
  for (const Left left : {kAll, kNoCounters, kStoreFilesAlone}) {
    SCOPED_TRACE(left == kAll ? "with every file" : left == kNoCounters ? "without the counter files"
                                                                        : "with the store files alone");
    if (left != kAll) {
      fs::remove(hiveCounter_);
      fs::remove(logCounter_);
    }
    if (left == kStoreFilesAlone) {  // as a clean close or a copy of the files leaves them
      for (const char* suffix : {"-wal", "-shm"}) {
        fs::remove(root_ / "registry" / ("HKLM.hive" + std::string(suffix)));
        fs::remove(root_ / "eventlog" / ("Application.evtdb" + std::string(suffix)));
      }
    }
    Result r = InReadOnlyStore(root_, {Bin("quor-reg"), "query", "HKLM\\Software\\Probe", "/v", "V"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
    const fs::path exported = elsewhere.Path() / "probe.reg";
    r = InReadOnlyStore(root_, {Bin("quor-reg"), "export", "HKLM\\Software\\Probe", exported.string(), "/y"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_TRUE(fs::exists(exported));
    r = InReadOnlyStore(root_, {Bin("quor-eventlog"), "list"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("entry one"), std::string::npos) << r.out;
    r = InReadOnlyStore(root_, {Bin("quor-reg"), "add", "HKLM\\Software\\Probe", "/v", "V", "/d", "new", "/f"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find((root_ / "registry" / "HKLM.hive").string()), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(hiveCounter_));  // nothing was laid out on the read-only store
}

}  // namespace
}  // namespace quor::plat
