// Readers of the stores where the stores' shared memory cannot serve them: another process
// stopped while it opens, recovers or closes a store, a full disk, a read-only mount while the
// store is written through another; and what a clean close leaves.
#include "platform/tests/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Result = quor::testing::ProgramResult;
using std::chrono::seconds;

std::string Bin(const std::string& name) { return (fs::path(QUOR_BIN_DIR) / name).string(); }

class StoreReadersTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-readers", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();
  const fs::path hive_ = root_ / "registry" / "HKLM.hive";
  const fs::path log_ = root_ / "eventlog" / "Application.evtdb";

  static Result Tool(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{Bin(name)};
    argv.insert(argv.end(), args.begin(), args.end());
    quor::testing::RunOptions options;
    options.deadline = seconds(90);
    return quor::testing::RunProgram(argv, options);
  }
  static Result SetProbe(const std::string& value) {
    return Tool("quor-reg", {"add", "HKLM\\Software\\Probe", "/v", "V", "/d", value, "/f"});
  }
  static Result WriteEntry(const std::string& text) {
    return Tool("quor-eventlog", {"write", "--source", "Probe", "--type", "Information", "--id", "1", text});
  }
  static Result Query() { return Tool("quor-reg", {"query", "HKLM\\Software\\Probe", "/v", "V"}); }
  static Result List() { return Tool("quor-eventlog", {"list"}); }
};

// A clean close leaves each store as its file alone: no write-ahead log, no shared memory.
TEST_F(StoreReadersTest, ACleanCloseLeavesTheStoreFileAlone) {
  ASSERT_EQ(SetProbe("kept").exit, 0);
  ASSERT_EQ(WriteEntry("entry one").exit, 0);
  const fs::path reg = root_ / "both.reg";
  std::ofstream(reg, std::ios::binary) << ("Windows Registry Editor Version 5.00\r\n\r\n"
                                "[HKEY_CURRENT_USER\\Software\\P]\r\n\"n\"=dword:00000001\r\n\r\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\P]\r\n\"n\"=dword:00000001\r\n");
  Result r = Tool("quor-reg", {"import", reg.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  for (const fs::path& file : {hive_, log_, root_ / "users" / std::to_string(::getuid()) / "registry" / "HKCU.hive"}) {
    EXPECT_TRUE(fs::exists(file)) << file;
    for (const char* suffix : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(file.string() + suffix)) << file << suffix;
  }
}

// The locks a process holds while it opens, recovers or closes a store, as SQLite takes them; the
// process stops there (SIGSTOP, a debugger) and holds them until it goes on.
enum class Held { Opening, Starting, Recovering, Closing };

pid_t StopHolding(const fs::path& store, Held held) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  auto lock = [](int fd, short type, off_t start, off_t len) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = len;
    if (::fcntl(fd, F_SETLK, &l) != 0) ::_exit(3);
  };
  const int db = ::open(store.c_str(), O_RDWR);
  if (db < 0) ::_exit(2);
  lock(db, F_RDLCK, 0x40000002, 510);  // every connection's shared lock
  if (held == Held::Closing) {
    lock(db, F_WRLCK, 0x40000000, 1);  // the last one closing takes the file to itself
    lock(db, F_WRLCK, 0x40000002, 510);
  } else {
    const int shm = ::open((store.string() + "-shm").c_str(), O_RDWR | O_CREAT, 0600);
    if (shm < 0) ::_exit(2);
    if (held == Held::Opening) {
      lock(shm, F_WRLCK, 128, 1);  // the first connection lays the shared memory out
      if (::ftruncate(shm, 0) != 0) ::_exit(4);
    } else if (held == Held::Starting) {
      lock(shm, F_RDLCK, 128, 1);
      if (::ftruncate(shm, 3) != 0) ::_exit(4);  // laid out, its header not yet filled in
      lock(shm, F_WRLCK, 120, 1);                // the write lock, taken to fill it in
    } else {
      lock(shm, F_RDLCK, 128, 1);
      if (::ftruncate(shm, 0) != 0 || ::ftruncate(shm, 32768) != 0) ::_exit(4);  // no valid header
      lock(shm, F_WRLCK, 120, 3);  // the write, checkpoint and recovery locks
    }
  }
  ::raise(SIGSTOP);
  ::_exit(0);
}

// Readers go on while a process is stopped holding a store as it opens, recovers or closes
// it; event-log writes report busy, naming the file.
TEST_F(StoreReadersTest, ReadersGoOnWhileAProcessIsStoppedOpeningOrClosingTheStore) {
  ASSERT_EQ(SetProbe("kept").exit, 0);
  ASSERT_EQ(WriteEntry("entry one").exit, 0);
  for (const Held held : {Held::Opening, Held::Starting, Held::Recovering, Held::Closing}) {
    for (const fs::path& store : {hive_, log_}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(held)) + " " + store.string());
      const pid_t holder = StopHolding(store, held);
      int status = 0;
      ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
      ASSERT_TRUE(WIFSTOPPED(status)) << quor::testing::ExitOf(status);
      if (store == hive_) {
        Result r = Query();
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
      } else {
        Result r = List();
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("entry one"), std::string::npos) << r.out;
        r = WriteEntry("while held");
        EXPECT_EQ(r.exit, 1);
        EXPECT_NE(r.err.find(log_.string() + " stayed busy"), std::string::npos) << r.err;
      }
      ::kill(holder, SIGKILL);
      ::waitpid(holder, &status, 0);
    }
  }
  EXPECT_EQ(WriteEntry("after").exit, 0);
  Result r = List();
  EXPECT_NE(r.out.find("after"), std::string::npos) << r.out;
}

// A registry writer beside a process stopped while it lays out the hive's shared memory waits
// the hive's bound of 20 s (SQLite's lock protocol alone gives up after some 10 s), then fails
// as busy, naming the file.
TEST_F(StoreReadersTest, ARegistryWriterWaitsItsBoundForAStoppedOpener) {
  ASSERT_EQ(SetProbe("kept").exit, 0);
  const pid_t holder = StopHolding(hive_, Held::Opening);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status)) << quor::testing::ExitOf(status);
  const auto start = std::chrono::steady_clock::now();
  Result r = SetProbe("while held");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(hive_.string() + " stayed busy"), std::string::npos) << r.err;
  EXPECT_GE(waited, seconds(19)) << r.err;
  EXPECT_EQ(SetProbe("after").exit, 0);
}

// Runs `script` (sh, with the store's root as $0 and the tools' folder as $1) in a mount
// namespace of its own; exit 125 when the script cannot mount there.
Result InOwnMounts(const fs::path& root, const std::string& script, seconds deadline = seconds(120)) {
  quor::testing::RunOptions options;
  options.deadline = deadline;
  return quor::testing::RunProgram({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, root.string(), QUOR_BIN_DIR},
                                   options);
}

// The part of a script's output from the line "== <name>" up to the next such line (without
// its line end).
std::string Section(const std::string& out, const std::string& name) {
  const auto at = out.find("== " + name + "\n");
  if (at == std::string::npos) return std::string();
  const auto end = out.find("\n== ", at + 1);
  return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// On a full disk (a small tmpfs filled up) the stores are read, cleanly closed ones too; writes
// fail with "disk full" for both stores.
TEST_F(StoreReadersTest, ReadersWorkOnAFullDisk) {
  const std::string script = R"(
mount -t tmpfs -o size=2m tmpfs "$0" || exit 125
"$1/quor-reg" add 'HKLM\Software\Probe' /v V /d kept /f >/dev/null || exit 3
"$1/quor-eventlog" write --source Probe --type Information --id 1 "entry one" || exit 3
dd if=/dev/zero of="$0/fill" bs=4096 >/dev/null 2>&1
echo "== files"; ls "$0/registry" "$0/eventlog"
echo "== query"; "$1/quor-reg" query 'HKLM\Software\Probe' /v V 2>&1; echo "exit $?"
echo "== list"; "$1/quor-eventlog" list 2>&1; echo "exit $?"
echo "== list json"; "$1/quor-eventlog" list --json 2>&1; echo "exit $?"
echo "== write"; "$1/quor-eventlog" write --source Probe --type Information --id 1 "entry two" 2>&1; echo "exit $?"
echo "== add"; "$1/quor-reg" add 'HKLM\Software\Probe' /v V /d new /f 2>&1; echo "exit $?"
)";
  Result r = InOwnMounts(root_, script);
  if (r.exit == 125) GTEST_SKIP() << "no tmpfs mount here (unshare -m and mount): " << r.err;
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  auto section = [&](const std::string& name) { return Section(r.out, name); };
  EXPECT_EQ(section("files").find("-shm"), std::string::npos) << section("files");
  EXPECT_NE(section("query").find("kept"), std::string::npos) << section("query");
  EXPECT_NE(section("query").find("exit 0"), std::string::npos) << section("query");
  EXPECT_NE(section("list").find("entry one"), std::string::npos) << section("list");
  EXPECT_NE(section("list").find("exit 0"), std::string::npos) << section("list");
  EXPECT_NE(section("list json").find("\"strings\":[\"entry one\"]"), std::string::npos) << section("list json");
  EXPECT_NE(section("write").find("disk full"), std::string::npos) << section("write");
  EXPECT_NE(section("write").find("exit 1"), std::string::npos) << section("write");
  EXPECT_EQ(section("write").find("I/O error"), std::string::npos) << section("write");
  EXPECT_NE(section("add").find("disk full"), std::string::npos) << section("add");
}

// A full disk where the counter files are to be laid out anew (emptied, as a restore or an
// editor leaves them): no process dies of SIGBUS, waiters already running included; readers go
// on, a registry write fails "disk full" naming the counter file, no scratch file stays, and
// once there is room again writes go on and the waiters hear of them.
TEST_F(StoreReadersTest, ACounterFileThatCannotBeLaidOutOnAFullDiskKillsNobody) {
  quor::testing::TempDir outside("quor-full-watch");
  const std::string script = R"(
out=")" + outside.Path().string() + R"("
mount -t tmpfs -o size=2m tmpfs "$0" || exit 125
"$1/quor-reg" add 'HKLM\Software\Probe' /v V /d kept /f >/dev/null || exit 3
"$1/quor-eventlog" write --source Probe --type Information --id 1 "entry one" || exit 3
"$1/counter_watch_probe" registry "$out/ready-r" 60000 >"$out/watch-r" 2>&1 & wr=$!
"$1/counter_watch_probe" eventlog "$out/ready-e" 60000 >"$out/watch-e" 2>&1 & we=$!
i=0; while [ ! -e "$out/ready-r" ] || [ ! -e "$out/ready-e" ]; do i=$((i+1)); [ $i -gt 3000 ] && exit 4; sleep 0.01; done
dd if=/dev/zero of="$0/fill" bs=1k >/dev/null 2>&1
: > "$0/registry/HKLM.hive-counter"; : > "$0/eventlog/Application.chg"
dd if=/dev/zero of="$0/fill2" bs=1k >/dev/null 2>&1
echo "== query"; "$1/quor-reg" query 'HKLM\Software\Probe' /v V 2>&1; echo "exit $?"
echo "== list"; "$1/quor-eventlog" list 2>&1; echo "exit $?"
echo "== add"; "$1/quor-reg" add 'HKLM\Software\Probe' /v V /d new /f 2>&1; echo "exit $?"
echo "== write"; "$1/quor-eventlog" write --source Probe --type Information --id 1 "entry two" >/dev/null 2>&1; echo "exit $?"
echo "== scratch"; find "$0/registry" "$0/eventlog" -name '.*.quor-*'
rm -f "$0/fill" "$0/fill2"
echo "== after"; "$1/quor-reg" add 'HKLM\Software\Probe' /v V /d after /f 2>&1; echo "exit $?"
"$1/quor-eventlog" write --source Probe --type Information --id 1 "entry three" 2>&1; echo "exit $?"
wait $wr; rc=$?; echo "== registry watcher"; echo "exit $rc"; cat "$out/watch-r"
wait $we; rc=$?; echo "== eventlog watcher"; echo "exit $rc"; cat "$out/watch-e"
echo "== end"
)";
  Result r = InOwnMounts(root_, script);
  if (r.exit == 125) GTEST_SKIP() << "no tmpfs mount here (unshare -m and mount): " << r.err;
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  auto section = [&](const std::string& name) { return Section(r.out, name); };
  EXPECT_NE(section("query").find("kept"), std::string::npos) << section("query");
  EXPECT_NE(section("query").find("exit 0"), std::string::npos) << section("query");
  EXPECT_NE(section("list").find("entry one"), std::string::npos) << section("list");
  EXPECT_NE(section("list").find("exit 0"), std::string::npos) << section("list");
  EXPECT_NE(section("add").find("disk full"), std::string::npos) << section("add");
  EXPECT_NE(section("add").find("exit 1"), std::string::npos) << section("add");
  const std::string write = section("write");
  EXPECT_TRUE(write.find("exit 0") != std::string::npos || write.find("exit 1") != std::string::npos) << write;
  EXPECT_EQ(section("scratch"), "== scratch");
  EXPECT_EQ(section("after"), "== after\nThe operation completed successfully.\nexit 0\nexit 0");
  EXPECT_EQ(section("registry watcher"), "== registry watcher\nexit 0\nchanged after");
  EXPECT_EQ(section("eventlog watcher"), "== eventlog watcher\nexit 0\nchanged");
}

// Readers on a read-only mount of the store while writers write it through another mount:
// every read succeeds (never "corrupt", never a refused write), and shows a written value.
TEST_F(StoreReadersTest, ReadersOnAReadOnlyMountWhileOthersWrite) {
  ASSERT_EQ(SetProbe("v0").exit, 0);
  ASSERT_EQ(WriteEntry("entry 0").exit, 0);
  const std::string script = R"(
mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" || exit 125
touch "$0/probe-ro" 2>/dev/null && exit 125
i=0; failed=0
while [ $i -lt 150 ]; do
  out=$("$1/quor-reg" query 'HKLM\Software\Probe' /v V 2>&1) || { failed=$((failed+1)); echo "query: $out"; }
  case "$out" in *REG_SZ*v*) ;; *) echo "query shows: $out";; esac
  out=$("$1/quor-eventlog" list --newest 1 2>&1) || { failed=$((failed+1)); echo "list: $out"; }
  case "$out" in *entry*) ;; *) echo "list shows: $out";; esac
  i=$((i+1))
done
echo "failed $failed"
)";
  std::atomic<bool> done{false};
  std::thread writers([&] {
    for (int i = 1; !done; ++i) {
      SetProbe("v" + std::to_string(i));
      WriteEntry("entry " + std::to_string(i));
    }
  });
  Result r = InOwnMounts(root_, script, seconds(280));
  done = true;
  writers.join();
  if (r.exit == 125) GTEST_SKIP() << "no read-only mount here (unshare -m and mount): " << r.err;
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "failed 0\n");
}

}  // namespace
