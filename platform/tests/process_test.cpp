/*
 * Tests starting, waiting for, signalling and listing processes by running a real helper program,
 * the probe, and by forking children directly. The probe reports what it was given as lines with a
 * prefix such as "arg=" or "fd="; RunProbe collects that report from a pipe, a detached probe
 * writes it to a file, and Lines picks out the values to compare. A process is identified by its
 * id together with its start time, so that a reused id is not taken for the old process. Switching
 * pidfd off is a process-wide setting, so tests that change it switch it back on at their end.
 * Several tests check that no child is left to reap, which holds only while earlier tests reap
 * their own.
 */
#include "platform/process.h"
#include "platform/tests/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::plat::ChildProcess;
using quor::plat::EProcessStartError;
using quor::plat::ProcessHandle;
using quor::plat::SpawnOptions;
using quor::plat::StartProcess;

namespace {

const std::string kProbe = std::string(QUOR_BIN_DIR) + "/quor_proc_probe";

// The probe waiting until it is ended, its output discarded.
ChildProcess StartWaitingProbe() {
  // The caller has to end this child itself, by a signal and a wait. The local descriptor can be
  // closed once StartProcess returns, because the child then has its own copy as stdout.
  SpawnOptions o;
  o.argv = {kProbe, "--wait"};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_fd = devnull;
  ChildProcess c = StartProcess(o);
  ::close(devnull);
  return c;
}

// Runs the probe with stdout on a pipe and returns its report.
std::string RunProbe(SpawnOptions o, int* exit_code = nullptr) {
  // The order matters here. The parent's write end is closed before reading, or read would never
  // see the end of the stream. The pipe is drained before Wait, since a child whose report exceeds
  // the pipe's capacity would block in write while the parent waited for its exit.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  o.stdout_fd = p[1];
  ChildProcess c = StartProcess(o);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(p[0]);
  int st = c.Wait();
  if (exit_code) *exit_code = quor::plat::ExitCodeOfStatus(st);
  return out;
}

// Gives the rest of each line that begins with the prefix, in report order. A bare "arg=" yields
// an empty string, so an empty argument still counts as one entry.
std::vector<std::string> Lines(const std::string& report, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
  return out;
}

// Polls because nothing here tells when a detached process has written its file. The content is
// taken the first time the file is seen to exist. After 20 seconds the result is empty, so the
// caller's comparisons fail instead of hanging.
std::string ReadFileEventually(const fs::path& file) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) {
      std::ifstream in(file);
      std::stringstream ss;
      ss << in.rdbuf();
      return ss.str();
    }
    std::this_thread::sleep_for(10ms);
  }
  return {};
}

// With WNOHANG, waitpid returns 0 while a child still runs and a positive id for an ended one,
// which it also reaps. Only -1 with ECHILD means that there is no child at all.
bool NoChildrenLeft() {
  int st;
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST(ProcessStart, ChildGetsExactArgvNoInheritedDescriptorsAndCleanSignals) {
  quor::testing::TempDir dir("quor-proc");
  // A descriptor this process leaks (no close-on-exec) must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // Blocked and ignored signals both survive exec, so one of each is set up before the start. If
  // they leaked, SIGUSR1 (10 on common Linux platforms) would set bit 9 of the blocked mask,
  // 0x200, and SIGUSR2 (12) bit 11 of the ignored mask, 0x800.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_usr2 = ::signal(SIGUSR2, SIG_IGN);

  SpawnOptions o;
  // Blanks, an empty argument and shell characters: a shell anywhere on the way would split,
  // expand or drop some of them.
  o.argv = {kProbe, "a b", "$HOME", "*", "", ";|`x`", "'q'"};
  o.working_directory = dir.Path();
  o.set_environment = {{"PROBE_ENV", "from-parent"}};
  std::string report = RunProbe(o);

  ::signal(SIGUSR2, old_usr2);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  EXPECT_EQ(Lines(report, "arg="), o.argv);
  auto fds = Lines(report, "fd=");
  ASSERT_EQ(fds.size(), 3u) << report;
  EXPECT_EQ(fds[0].substr(0, 1), "0");
  EXPECT_EQ(fds[1].substr(0, 1), "1");
  EXPECT_EQ(fds[2].substr(0, 1), "2");
  // Canonical, because a process's working directory is reported with symbolic links resolved,
  // while the temporary path may contain some.
  EXPECT_EQ(Lines(report, "cwd="), std::vector<std::string>{fs::canonical(dir.Path()).string()});
  EXPECT_EQ(Lines(report, "sigblk="), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(Lines(report, "sigign="), std::vector<std::string>{"0000000000000000"});
  EXPECT_EQ(Lines(report, "env="), std::vector<std::string>{"from-parent"});
}

TEST(ProcessStart, FailuresAreErrorsInTheCallerWithTheSystemText) {
  quor::testing::TempDir dir("quor-proc");
  fs::path not_exec = dir.Path() / "plain.txt";
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  ::chmod(not_exec.c_str(), 0644);
  fs::path no_shebang = dir.Path() / "noshebang";
  std::ofstream(no_shebang) << "exit 0\n";
  ::chmod(no_shebang.c_str(), 0755);

  // The text is looked for inside the error message. A missing working folder and a missing
  // program both give ENOENT, so that case looks for "working folder" to tell them apart.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    fs::path folder;
    bool search_path;
    int code;
    const char* text;
  } cases[] = {
      {"missing program", {(dir.Path() / "nope").string()}, {}, false, ENOENT, "No such file or directory"},
      {"missing in PATH", {"quor-no-such-program-xyz"}, {}, true, ENOENT, "No such file or directory"},
      {"not executable", {not_exec.string()}, {}, false, EACCES, "Permission denied"},
      {"a folder", {dir.Path().string()}, {}, false, EACCES, "Permission denied"},
      {"no interpreter line", {no_shebang.string()}, {}, false, ENOEXEC, "Exec format error"},
      {"missing folder", {kProbe}, dir.Path() / "gone", false, ENOENT, "working folder"},
  };
  for (const auto& c : cases) {
    // A detached start must deliver the same error to the caller, although the program it starts
    // is not the caller's child.
    for (bool detached : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (detached ? " detached" : ""));
      SpawnOptions o;
      o.argv = c.argv;
      o.working_directory = c.folder;
      o.search_path = c.search_path;
      o.detached = detached;
      try {
        StartProcess(o);
        ADD_FAILURE() << "no error";
      } catch (const EProcessStartError& e) {
        EXPECT_EQ(e.Code(), c.code);
        EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.argv[0]), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_TRUE(NoChildrenLeft());  // failed starts were reaped, nothing waits for a later wait
  // An empty argv is a caller's mistake, reported by another exception type than a failed start.
  EXPECT_THROW(StartProcess(SpawnOptions{}), std::invalid_argument);
}

TEST(ProcessStart, SearchPathAndExitCodes) {
  SpawnOptions o;
  o.argv = {"true"};
  o.search_path = true;
  EXPECT_EQ(quor::plat::ExitCodeOfStatus(StartProcess(o).Wait()), 0);

  // Starts at a value the probe is not asked for, so a code that was never stored cannot pass.
  int code = -1;
  SpawnOptions p;
  p.argv = {kProbe, "--exit", "7"};
  RunProbe(p, &code);
  EXPECT_EQ(code, 7);
}

TEST(ProcessStart, WaitForTimesOutThenSignalEndsTheChild) {
  for (bool pidfd_off : {false, true}) {
    SCOPED_TRACE(pidfd_off ? "without pidfd" : "with pidfd");
    quor::plat::SetPidfdDisabledForTesting(pidfd_off);
    ChildProcess c = StartWaitingProbe();
    EXPECT_GT(c.StartTime(), 0u);
    // The recorded start time must equal what a fresh lookup gives, or later checks of id and
    // start time would refuse the right process.
    EXPECT_EQ(c.StartTime(), quor::plat::ProcessStartTime(c.Pid()));
    EXPECT_FALSE(c.WaitFor(50ms).has_value());
    EXPECT_TRUE(c.Signal(SIGTERM));
    auto st = c.WaitFor(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
    EXPECT_FALSE(c.Signal(SIGTERM));  // reaped: nothing left to signal
    // The status is kept from the first successful wait; the kernel hands it out only once, and
    // another waitpid would fail with ECHILD.
    EXPECT_EQ(c.Wait(), *st);
  }
  quor::plat::SetPidfdDisabledForTesting(false);
}

TEST(ProcessStart, DetachedRunsInItsOwnSessionOnDevNullAndIsNotOurChild) {
  quor::testing::TempDir dir("quor-proc");
  SpawnOptions o;
  o.argv = {kProbe, "--wait"};
  o.detached = true;
  // Stdout of a detached probe is /dev/null, so the report has to come back through a file.
  o.set_environment = {{"PROBE_OUT", (dir.Path() / "report").string()}};
  ChildProcess c = StartProcess(o);
  EXPECT_TRUE(c.Detached());
  EXPECT_EQ(c.StartTime(), quor::plat::ProcessStartTime(c.Pid()));
  std::string report = ReadFileEventually(dir.Path() / "report");
  EXPECT_EQ(Lines(report, "sid="), std::vector<std::string>{std::to_string(c.Pid())});
  EXPECT_NE(Lines(report, "ppid="), std::vector<std::string>{std::to_string(::getpid())});
  EXPECT_EQ(Lines(report, "fd="),
            (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));
  // Only a parent can collect an exit status, and this process is not the parent of a detached
  // one.
  EXPECT_THROW(c.Wait(), std::logic_error);
  EXPECT_TRUE(NoChildrenLeft());

  // The detached probe waits until it is ended, so it is killed through a handle here; otherwise
  // it would outlive the test.
  auto h = ProcessHandle::Open(c.Pid(), c.StartTime());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Signal(SIGKILL));
  EXPECT_TRUE(h->WaitForExit(20s));
}

TEST(ProcessSignal, ProcessIdZeroOrLessIsNeverSignalled) {
  // Static, so that the handler can use it without a capture; a lambda with captures does not
  // convert to the plain function pointer sa_handler needs.
  static std::atomic<int> hits{0};
  struct sigaction sa {};
  sa.sa_handler = [](int) { hits++; };
  sigaction(SIGUSR1, &sa, nullptr);
  auto own_start = quor::plat::ProcessStartTime(::getpid());
  ASSERT_TRUE(own_start);
  for (bool pidfd_off : {false, true}) {
    quor::plat::SetPidfdDisabledForTesting(pidfd_off);
    // To kill(), 0 means the caller's process group, -1 every process it may signal, and other
    // negative numbers a process group. The start time passed below is a real one, so the refusal
    // has to come from the id.
    for (pid_t pid : {0, -1, -::getpid(), -::getpgrp()}) {
      SCOPED_TRACE(pid);
      EXPECT_FALSE(quor::plat::SignalProcess(pid, *own_start, SIGUSR1));
      EXPECT_FALSE(ProcessHandle::Open(pid).has_value());
      EXPECT_FALSE(quor::plat::IsProcessRunning(pid));
      EXPECT_FALSE(quor::plat::ProcessStartTime(pid).has_value());
      EXPECT_FALSE(ProcessHandle().Signal(SIGUSR1));
    }
  }
  quor::plat::SetPidfdDisabledForTesting(false);
  EXPECT_EQ(hits.load(), 0);
  // The positive control: the same call does reach this process by its own id.
  EXPECT_TRUE(quor::plat::SignalProcess(::getpid(), *own_start, SIGUSR1));
  EXPECT_EQ(hits.load(), 1);
  signal(SIGUSR1, SIG_DFL);
}

class ProcessKill : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is true for pidfd disabled, which is why UsesPidfd is expected to be its
  // opposite.
  void SetUp() override { quor::plat::SetPidfdDisabledForTesting(GetParam()); }
  void TearDown() override { quor::plat::SetPidfdDisabledForTesting(false); }
};

TEST_P(ProcessKill, ChecksStartTimeThenKills) {
  ChildProcess c = StartWaitingProbe();

  // Wrong start time: that is another process by the same id; untouched.
  EXPECT_FALSE(ProcessHandle::Open(c.Pid(), c.StartTime() + 1).has_value());
  EXPECT_FALSE(quor::plat::SignalProcess(c.Pid(), c.StartTime() + 1, SIGKILL));
  // A zero timeout only looks: no status means that the child survived both attempts with the
  // wrong start time.
  EXPECT_FALSE(c.WaitFor(0ms).has_value());

  auto h = ProcessHandle::Open(c.Pid(), c.StartTime());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->UsesPidfd(), !GetParam());
  EXPECT_TRUE(h->IsRunning());
  EXPECT_TRUE(h->Signal(SIGKILL));
  int st = c.Wait();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  // Ended and reaped: the handle reaches nothing any more.
  EXPECT_FALSE(h->IsRunning());
  EXPECT_FALSE(h->Signal(SIGKILL));
  EXPECT_TRUE(h->WaitForExit(0ms));
  // Once the child is reaped the kernel may give its id to a new process, so a running process
  // with this id is a failure only if the start time matches too.
  EXPECT_FALSE(quor::plat::IsProcessRunning(c.Pid()) &&
               quor::plat::ProcessStartTime(c.Pid()) == c.StartTime());
}

TEST_P(ProcessKill, ZombieCountsAsNotRunning) {
  pid_t pid = ::fork();
  // _exit ends the forked copy without running the test framework's remaining code or flushing
  // output buffers it inherited.
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  // Unreaped: the id stays a zombie until the waitpid below.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (quor::plat::IsProcessRunning(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(quor::plat::IsProcessRunning(pid));
  EXPECT_FALSE(quor::plat::ProcessStartTime(pid).has_value());
  EXPECT_FALSE(ProcessHandle::Open(pid).has_value());
  for (const auto& p : quor::plat::ListProcesses()) EXPECT_NE(p.pid, pid);
  int st;
  // Getting the id back proves that the child was still unreaped, so the checks above looked at a
  // zombie and not at an id that no longer existed.
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}

INSTANTIATE_TEST_SUITE_P(PidfdAndFallback, ProcessKill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fallback" : "Pidfd"; });

TEST(ProcessList, HoldsThisProcessWithNameAndStartTime) {
  auto list = quor::plat::ListProcesses();
  auto self = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.pid == ::getpid(); });
  ASSERT_NE(self, list.end());
  // This is the name of the test executable, so renaming the binary means changing it here.
  EXPECT_EQ(self->name, "process_test");
  EXPECT_EQ(self->start_time, quor::plat::ProcessStartTime(::getpid()));
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; }));
}

TEST(SplitArguments, QuoteAwareWithoutExpansion) {
  // Double quotes group and single quotes do not. A backslash is special only before a double
  // quote, which it makes literal. So in "C:\dir\" x the second quote is text, the first is never
  // closed, and the blank and the x stay in one argument: C:\dir" x.
  struct Case {
    const char* text;
    std::vector<std::string> args;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b  c", {"a", "b", "c"}},
      {"\"a b\" c", {"a b", "c"}},
      {"x\"a b\"y", {"xa by"}},
      {"\"\" a", {"", "a"}},
      {R"(say \"hi\")", {"say", "\"hi\""}},
      {R"(C:\dir\file "C:\a b\c")", {"C:\\dir\\file", "C:\\a b\\c"}},
      {R"("C:\dir\" x)", {"C:\\dir\" x"}},
      {R"(a\b \\n)", {"a\\b", "\\\\n"}},
      {"'a b' $HOME *.txt a;b a|b `id` $(id)", {"'a", "b'", "$HOME", "*.txt", "a;b", "a|b", "`id`", "$(id)"}},
      {"\"unterminated arg", {"unterminated arg"}},
      {"line1\r\nline2", {"line1", "line2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(quor::plat::SplitArguments(c.text), c.args) << c.text;
}

// Detached starts on several threads at once: each start's children inherit the other starts'
// pipe ends until they exec, so releasing a detached child must not depend on every copy of
// its release pipe being closed.
TEST(ProcessStart, ConcurrentDetachedStartsAllComplete) {
  constexpr int kThreads = 6;
  constexpr int kStartsEach = 25;
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  // The starts run under a separate thread so that the main one can watch the clock; joining hung
  // threads directly would block the test forever.
  std::thread runner([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kStartsEach; ++i) {
          SpawnOptions o;
          o.argv = {"true"};
          o.search_path = true;
          // Thread 0 starts an ordinary child at i = 0, 3, 6 and detached ones between. Over all
          // threads that is 50 ordinary and 100 detached starts out of 150.
          o.detached = (i + t) % 3 != 0;  // mixed with ordinary starts
          // An exception leaving a thread's function would terminate the whole program. Counting
          // it also lets the watching loop reach its total.
          try {
            ChildProcess c = StartProcess(o);
            if (!c.Detached()) c.Wait();
            ++started;
          } catch (const std::exception&) {
            ++failed;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  });
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (started + failed < kThreads * kStartsEach && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  if (started + failed < kThreads * kStartsEach) {
    ADD_FAILURE() << "starts hang: " << started << " of " << kThreads * kStartsEach << " done";
    // _Exit flushes no stdio buffers, so the failure message is flushed first. The whole test
    // program ends here, including tests that have not run yet.
    std::fflush(nullptr);
    std::_Exit(1);  // the hanging threads cannot be joined
  }
  runner.join();
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(NoChildrenLeft());
}

// A caller whose standard descriptors are closed (a daemon that closed them) still learns of a
// failed start, and the child's output holds only the child's output.
TEST(ProcessStart, CallerWithClosedStandardDescriptors) {
  quor::testing::TempDir dir("quor-proc");
  const fs::path out_file = dir.Path() / "out";
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    // Opened before the fork while 0 to 2 are in use, so it gets a higher number and survives
    // their closing in the child. Truncated in each round, so the output of the previous one
    // cannot pass for this one.
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 3);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(0);
      ::close(1);
      ::close(2);
      int result = 0;
      // With 0 to 2 closed, the next descriptors opened get just those numbers, so pipes made
      // inside StartProcess can land where the child's standard streams belong.
      SpawnOptions o;
      o.argv = {(dir.Path() / "missing").string()};
      o.stdout_fd = out;
      o.stderr_fd = out;
      o.detached = detached;
      try {
        StartProcess(o);
        result = 1;  // a failed start taken for a started program
      } catch (const EProcessStartError& e) {
        result = e.Code() == ENOENT ? 0 : 2;
      } catch (...) {
        result = 3;
      }
      // The second start writes to the same file that the failed one had as stdout and stderr.
      // Exactly "fine" in the file therefore shows that the failure left no bytes there.
      if (result == 0) {
        SpawnOptions ok;
        ok.argv = {"echo", "fine"};
        ok.search_path = true;
        ok.stdout_fd = out;
        try {
          if (ok.detached || quor::plat::ExitCodeOfStatus(StartProcess(ok).Wait()) != 0) result = 4;
        } catch (...) {
          result = 5;
        }
      }
      // The result leaves the fork as its exit status, because test failures recorded in this copy
      // would not reach the parent.
      std::_Exit(result);
    }
    ::close(out);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::ifstream in(out_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "fine\n");
  }
}

// A process may name itself with blanks, ')' and line ends; it is still found and told apart.
TEST(ProcessList, OddProcessNamesDoNotHideAProcess) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "a) Z 1\n2 3");
    (void)!::write(ready[1], "r", 1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char c;
  // Blocks until the child has set its name, so the lookups below cannot see the name it
  // inherited.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // A parser that ended the name at its first ')' would read the Z after it as the state and take
  // this live process for a zombie.
  EXPECT_TRUE(quor::plat::IsProcessRunning(pid));
  const auto start = quor::plat::ProcessStartTime(pid);
  EXPECT_TRUE(start.has_value());
  const auto all = quor::plat::ListProcesses();
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.pid == pid && start && p.start_time == *start; }));
  auto h = ProcessHandle::Open(pid, start);
  EXPECT_TRUE(h && h->Signal(SIGKILL));
  ::kill(pid, SIGKILL);  // our own unreaped child: its id is still its own
  int st;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
}
