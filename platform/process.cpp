#include "platform/process.h"

#include "platform/child_start.h"
#include "platform/proc_stat.h"
#include "platform/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>


extern char** environ;

namespace quor::plat {
namespace {

std::atomic<bool> g_pidfd_disabled{false};

int PidfdOpen(pid_t pid) {
  if (g_pidfd_disabled.load()) {
    errno = ENOSYS;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}


bool PidfdExited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

// Waits until the process behind `pidfd` may have ended (a short sleep without a pidfd), at
// most until `deadline`; false once the deadline has passed.
bool PauseForExit(int pidfd, std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left, 10)));
  }
  return true;
}

void CloseFd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// --- starting -----------------------------------------------------------------------------

// The child's own stages (platform/child_start.h) and the two of a detached start's
// intermediate: the detached process's id, and its fork's failure.
enum class Stage : std::int32_t {
  kPid = 1,
  kStdio = kChildStdio,
  kChdir = kChildChdir,
  kSession = kChildSession,
  kExec = kChildExec,
  kFork = 6,
  kHook = kChildHook,
  kGroup = kChildGroup,
};

// Every message on the report pipe has the child start's layout.
using Message = ChildReport;

// Everything the child needs, prepared before fork: after fork only async-signal-safe calls.
struct ChildPlan {
  std::vector<std::string> candidates;  // program paths to try in order
  std::vector<const char*> candidate_ptrs;
  std::vector<char*> argv;
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  std::string working_directory;
  int stdio[3] = {-1, -1, -1};
  bool detached = false;
  bool own_group = false;
  int max_fd = 1024;
};

void WriteMessage(int fd, Stage stage, int error, pid_t pid) {
  Message m{static_cast<std::int32_t>(stage), error, pid};
  ssize_t r;
  do {
    r = ::write(fd, &m, sizeof m);
  } while (r < 0 && errno == EINTR);
}

[[noreturn]] void ChildFail(int fd, Stage stage, int error) {
  WriteMessage(fd, stage, error, 0);
  ::_exit(127);
}

// A detached child waits until the caller has taken its start time: the caller's byte, or the
// end of the pipe when the caller died. Async-signal-safe.
int WaitForGo(const void* go_fd) {
  char c;
  while (::read(*static_cast<const int*>(go_fd), &c, 1) < 0 && errno == EINTR) {
  }
  return 0;
}

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void ExecChild(const ChildPlan& plan, int report_fd, const int& go_fd) {
  ChildStart start;
  start.candidates = plan.candidate_ptrs.data();
  start.argv = plan.argv.data();
  start.envp = const_cast<char* const*>(plan.envp.data());
  for (int i = 0; i < 3; ++i) start.stdio[i] = plan.stdio[i];
  start.null_stdio = plan.detached;
  start.new_session = plan.detached;
  start.new_process_group = plan.own_group;
  start.working_directory = plan.working_directory.c_str();
  start.max_fd = plan.max_fd;
  start.report_fd = report_fd;
  if (go_fd >= 0) {
    start.hook = WaitForGo;
    start.hook_context = &go_fd;
  }
  RunChildStart(start);
}

std::vector<std::string> Candidates(const SpawnOptions& o, const std::string& path_value) {
  const std::string& program = o.argv.front();
  if (program.find('/') != std::string::npos || !o.search_path) return {program};
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto end = path_value.find(':', start);
    std::string dir = path_value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

ChildPlan MakePlan(const SpawnOptions& o) {
  ChildPlan plan;
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  for (const auto& [k, v] : o.set_environment) env[k] = v;
  for (const auto& [k, v] : env) plan.env_storage.push_back(k + "=" + v);
  for (auto& s : plan.env_storage) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);

  auto path_it = env.find("PATH");
  plan.candidates = Candidates(o, path_it != env.end() ? path_it->second : "/usr/local/bin:/usr/bin:/bin");
  for (const auto& c : plan.candidates) plan.candidate_ptrs.push_back(c.c_str());
  plan.candidate_ptrs.push_back(nullptr);
  for (const auto& a : o.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  plan.working_directory = o.working_directory.string();
  plan.stdio[0] = o.stdin_fd;
  plan.stdio[1] = o.stdout_fd;
  plan.stdio[2] = o.stderr_fd;
  plan.detached = o.detached;
  plan.own_group = o.own_process_group;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  return plan;
}

[[noreturn]] void ThrowStartError(const SpawnOptions& o, Stage stage, int error) {
  const std::string& program = o.argv.front();
  std::string text;
  switch (stage) {
    case Stage::kChdir:
      text = fmt::format("Cannot change to the working folder \"{}\" to start \"{}\": {}",
                         o.working_directory.string(), program, std::strerror(error));
      break;
    case Stage::kExec:
      text = fmt::format("Cannot start \"{}\": {}", program, std::strerror(error));
      break;
    default:
      text = fmt::format("Cannot prepare the start of \"{}\": {}", program, std::strerror(error));
      break;
  }
  throw EProcessStartError(text, error);
}

// Blocks every signal for its lifetime, so that no handler of this process runs in a child
// between fork and the reset of the dispositions.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

// Lets a detached child go on by a byte, not by the end of the pipe: children that other
// threads start at the same time hold copies of the write end until they exec, and a detached
// child of another thread may itself be waiting for its release meanwhile. The caller keeps
// the read end open until here, so the write cannot raise SIGPIPE.
void ReleaseDetached(int& go_write) {
  if (go_write < 0) return;
  const char go = 1;
  while (::write(go_write, &go, 1) < 0 && errno == EINTR) {
  }
  ::close(go_write);
  go_write = -1;
}

void ReapIntermediate(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// --- ChildProcess -------------------------------------------------------------------------

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = other.pid_;
    start_time_ = other.start_time_;
    pidfd_ = other.pidfd_;
    detached_ = other.detached_;
    own_group_ = other.own_group_;
    status_ = other.status_;
    other.pid_ = 0;
    other.pidfd_ = -1;
    other.status_.reset();
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reset(); }

void ChildProcess::Reset() noexcept {
  if (pid_ > 0 && !detached_ && !status_) {
    int st;
    ::waitpid(pid_, &st, WNOHANG);
  }
  CloseFd(pidfd_);
  pid_ = 0;
  status_.reset();
}

int ChildProcess::Wait() {
  if (detached_) throw std::logic_error("a detached process cannot be waited for");
  if (status_) return *status_;
  if (pid_ <= 0) throw std::logic_error("no process to wait for");
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  status_ = st;
  return st;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds timeout) {
  if (detached_) throw std::logic_error("a detached process cannot be waited for");
  if (status_) return status_;
  if (pid_ <= 0) throw std::logic_error("no process to wait for");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
    if (!PauseForExit(pidfd_, deadline)) return std::nullopt;
  }
}

bool ChildProcess::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  if (detached_) {
    // Not our child: through the pidfd taken at the start, or the start-time check.
    if (pidfd_ >= 0 && !PidfdExited(pidfd_)) {
      if (PidfdSendSignal(pidfd_, sig) == 0) return true;
      if (errno == ESRCH) return false;
    }
    return SignalProcess(pid_, start_time_, sig);
  }
  // Our own unreaped child: its id cannot have been reused.
  if (::kill(pid_, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "kill");
}

bool ChildProcess::Ended(std::chrono::milliseconds timeout) {
  if (detached_) throw std::logic_error("a detached process cannot be waited for");
  if (status_) return true;
  if (pid_ <= 0) throw std::logic_error("no process to wait for");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) return true;
    } else if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waitid");
    }
    if (!PauseForExit(pidfd_, deadline)) return false;
  }
}

bool ChildProcess::GroupRunning() const {
  if (!own_group_ || pid_ <= 0) throw std::logic_error("the process does not lead a group of its own");
  return !status_ && ProcessGroupRunning(pid_);
}

bool ChildProcess::SignalGroup(int sig) {
  if (!own_group_ || pid_ <= 0) throw std::logic_error("the process does not lead a group of its own");
  // The group's id is the child's: it cannot be reused while the unreaped child holds it.
  if (status_) return false;
  if (::kill(-pid_, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "kill");
}

bool ChildProcess::EndGroup(std::chrono::milliseconds grace) {
  using namespace std::chrono;
  if (status_) return true;
  const auto deadline = steady_clock::now() + grace;
  SignalGroup(SIGTERM);
  // While the child runs its group does: /proc is read only once the child has ended.
  bool ended = false;
  while (!(ended = Ended() && !GroupRunning())) {
    const auto now = steady_clock::now();
    if (now >= deadline) break;
    const auto left = ceil<milliseconds>(deadline - now);
    // Woken at once by the child's end; after it, the rest of the group is looked at every 10 ms.
    if (Ended()) {
      std::this_thread::sleep_for(std::min(left, milliseconds(10)));
    } else {
      Ended(left);
    }
  }
  if (!ended) SignalGroup(SIGKILL);
  Wait();
  return ended;
}

int ExitCodeOfStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return 255;
}

namespace {

// Forks the child of a start (for a detached one, the intermediate that forks it and reports
// its id); in the parent, the fork's result with errno kept in `error`.
pid_t ForkStart(const ChildPlan& plan, bool detached, int report_r, int report_w, int go_r,
                int go_w, int& error) {
  AllSignalsBlocked blocked;
  const pid_t pid = ::fork();
  error = errno;
  if (pid != 0) return pid;
  ::close(report_r);
  if (!detached) ExecChild(plan, report_w, -1);
  ::close(go_w);
  const pid_t grandchild = ::fork();
  if (grandchild < 0) ChildFail(report_w, Stage::kFork, errno);
  if (grandchild == 0) ExecChild(plan, report_w, go_r);
  WriteMessage(report_w, Stage::kPid, 0, grandchild);
  ::_exit(0);
}

// What a start reported: the detached process (held by pidfd and start time before it was let
// go on) and the stage that failed, if one did.
struct StartReport {
  pid_t pid = 0;
  int pidfd = -1;
  std::uint64_t start_time = 0;
  std::optional<std::pair<Stage, int>> failure;
};

// Reads the report pipe until nothing more can come; releases a detached process in any case.
StartReport ReadStartReport(int report, int& go_write) {
  StartReport out;
  Message m{};
  while (true) {
    if (go_write >= 0) {
      pollfd p{report, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ReleaseDetached(go_write);
    }
    const ssize_t r = ::read(report, &m, sizeof m);
    if (r < 0 && errno == EINTR) continue;
    if (r != static_cast<ssize_t>(sizeof m)) break;  // end of file: exec happened (or all done)
    if (static_cast<Stage>(m.stage) == Stage::kPid) {
      out.pid = m.pid;
      out.pidfd = PidfdOpen(m.pid);
      if (auto s = ReadProcStat(m.pid)) out.start_time = s->start_time;
      ReleaseDetached(go_write);
    } else {
      out.failure = std::make_pair(static_cast<Stage>(m.stage), m.error);
    }
  }
  ReleaseDetached(go_write);
  return out;
}

}  // namespace

ChildProcess StartProcess(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv.front().empty())
    throw std::invalid_argument("StartProcess: empty argument vector");
  ChildPlan plan = MakePlan(options);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  UniqueFd report_r(fds[0]), report_w(fds[1]);
  // The read end of the go pipe stays open to the end, so that the release cannot raise SIGPIPE.
  UniqueFd go_r, go_w;
  if (options.detached) {
    if (::pipe2(fds, O_CLOEXEC) < 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    go_r.reset(fds[0]);
    go_w.reset(fds[1]);
  }
  int fork_error = 0;
  const pid_t pid = ForkStart(plan, options.detached, report_r.get(), report_w.get(), go_r.get(),
                              go_w.get(), fork_error);
  report_w.reset();
  if (pid < 0) throw std::system_error(fork_error, std::generic_category(), "fork");

  ChildProcess child;
  child.detached_ = options.detached;
  child.own_group_ = options.own_process_group && !options.detached;
  if (!options.detached) {
    // Unreaped, so the id is ours: the start time and pidfd are this child's.
    child.pid_ = pid;
    child.pidfd_ = PidfdOpen(pid);
    if (auto s = ReadProcStat(pid)) child.start_time_ = s->start_time;
  }
  // The intermediate of a detached start writes the process id and exits at once; reaped
  // first, its message is in the pipe before the report is read. The detached process itself
  // waits on the go pipe until its start time is taken.
  if (options.detached) ReapIntermediate(pid);
  int go_write = go_w.release();
  StartReport report = ReadStartReport(report_r.get(), go_write);
  if (report.pid > 0) {
    child.pid_ = report.pid;
    child.pidfd_ = report.pidfd;
    child.start_time_ = report.start_time;
  }
  if (report.failure) {
    if (!options.detached) child.Wait();  // reap the failed child here, not later
    child.detached_ = false;
    child.status_ = 0;
    child.Reset();
    ThrowStartError(options, report.failure->first, report.failure->second);
  }
  return child;
}

// --- process list -------------------------------------------------------------------------

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) throw std::system_error(errno, std::generic_category(), "/proc");
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto s = ReadProcStat(static_cast<pid_t>(pid));
    if (!s || s->Gone()) continue;
    ProcessInfo info;
    info.pid = static_cast<pid_t>(pid);
    info.start_time = s->start_time;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    std::string name = ec ? std::string() : exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    info.name = name.empty() ? s->comm : name;
    out.push_back(std::move(info));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  return out;
}

bool IsProcessRunning(pid_t pid) {
  if (pid <= 0) return false;
  auto s = ReadProcStat(pid);
  return s && !s->Gone();
}

bool ProcessGroupRunning(pid_t pgid) {
  if (pgid <= 0) return false;
  struct Seek {
    pid_t pgid;
    bool found;
  } seek{pgid, false};
  const bool listed = ForEachProcessRaw(
      [](pid_t, const ProcStatRaw& stat, void* context) {
        auto& s = *static_cast<Seek*>(context);
        s.found = stat.pgrp == s.pgid && !ProcStateGone(stat.state);
        return !s.found;
      },
      &seek);
  return seek.found || !listed;
}

std::optional<std::uint64_t> ProcessStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto s = ReadProcStat(pid);
  if (!s || s->Gone()) return std::nullopt;
  return s->start_time;
}

// --- ProcessHandle ------------------------------------------------------------------------

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept { *this = std::move(other); }

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    CloseFd(pidfd_);
    pid_ = other.pid_;
    start_time_ = other.start_time_;
    pidfd_ = other.pidfd_;
    other.pid_ = 0;
    other.pidfd_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { CloseFd(pidfd_); }

std::optional<ProcessHandle> ProcessHandle::Open(pid_t pid, std::optional<std::uint64_t> expected_start_time) {
  if (pid <= 0) return std::nullopt;
  ProcessHandle h;
  h.pid_ = pid;
  // The pidfd first, the start time second: a pidfd taken on a process that had already
  // given its id away would show in the comparison below.
  h.pidfd_ = PidfdOpen(pid);
  if (h.pidfd_ < 0) {
    int e = errno;
    if (e == ESRCH || e == EINVAL) return std::nullopt;
    if (e != ENOSYS && e != EPERM) throw std::system_error(e, std::generic_category(), "pidfd_open");
  }
  auto s = ReadProcStat(pid);
  if (!s || s->Gone()) return std::nullopt;
  if (expected_start_time && *expected_start_time != s->start_time) return std::nullopt;
  if (h.pidfd_ >= 0 && PidfdExited(h.pidfd_)) return std::nullopt;
  h.start_time_ = s->start_time;
  return h;
}

bool ProcessHandle::IsRunning() const {
  if (pid_ <= 0) return false;
  if (pidfd_ >= 0 && PidfdExited(pidfd_)) return false;
  auto s = ReadProcStat(pid_);
  return s && !s->Gone() && s->start_time == start_time_;
}

bool ProcessHandle::Signal(int sig) const {
  if (pid_ <= 0) return false;
  if (pidfd_ >= 0) {
    if (PidfdExited(pidfd_)) return false;
    if (PidfdSendSignal(pidfd_, sig) == 0) return true;
    if (errno == ESRCH) return false;
    if (errno != ENOSYS) throw std::system_error(errno, std::generic_category(), "pidfd_send_signal");
  }
  // Without a pidfd: the start-time check narrows the window for a reused id to the moment
  // between the check and kill().
  if (!IsRunning()) return false;
  if (::kill(pid_, sig) == 0) return true;
  if (errno == ESRCH) return false;
  throw std::system_error(errno, std::generic_category(), "kill");
}

bool ProcessHandle::WaitForExit(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (IsRunning()) {
    if (!PauseForExit(pidfd_, deadline)) return false;
  }
  return true;
}

bool SignalProcess(pid_t pid, std::uint64_t start_time, int sig) {
  if (pid <= 0) return false;
  auto h = ProcessHandle::Open(pid, start_time);
  return h && h->Signal(sig);
}

void SetPidfdDisabledForTesting(bool disabled) { g_pidfd_disabled.store(disabled); }

// --- argument splitting -------------------------------------------------------------------

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_arg = false;  // an argument has begun (a quote alone begins one)
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      current += '"';
      in_arg = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      if (in_arg) out.push_back(std::move(current));
      current.clear();
      in_arg = false;
    } else {
      current += c;
      in_arg = true;
    }
  }
  if (in_arg) out.push_back(std::move(current));
  return out;
}

}  // namespace quor::plat
