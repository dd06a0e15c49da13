#include "platform/service_spawn.h"

#include "platform/child_start.h"
#include "platform/program_module.h"
#include "platform/service_transition.h"
#include "platform/store.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace quor::plat::status {

namespace {

// ---- Start: the monitor and the service process ----

struct CStringVector {
  std::vector<std::string> owned;
  std::vector<char*> ptrs;
  void Finish() {
    ptrs.clear();
    for (auto& s : owned) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// The service's environment: a fixed PATH and locale, the machine store root, and what the
// caller has of QUOR_*, TZ, HOME and LD_LIBRARY_PATH (tests point services at their own
// seams through these), and the sanitizers' options, so that an instrumented build's services
// report where the runs asked. Nothing else of an administrator's shell leaks into a service.
CStringVector ServiceEnvironment() {
  CStringVector env;
  env.owned.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.owned.push_back("LANG=C.UTF-8");
  env.owned.push_back("QUOR_ROOT=" + std::filesystem::absolute(MachineStoreRoot()).string());
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
    if (starts("QUOR_ROOT=")) continue;
    if (starts("QUOR_") || starts("TZ=") || starts("HOME=") || starts("LD_LIBRARY_PATH=") ||
        starts("ASAN_OPTIONS=") || starts("UBSAN_OPTIONS=") || starts("TSAN_OPTIONS=") ||
        starts("LSAN_OPTIONS="))
      env.owned.emplace_back(v);
  }
  env.Finish();
  return env;
}

void WriteAll(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
}

// Reads exactly `len` bytes; false at end of file first.
bool ReadAll(int fd, void* data, std::size_t len) {
  char* p = static_cast<char*>(data);
  while (len) {
    ssize_t r = ::read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<std::size_t>(r);
  }
  return true;
}

void CloseFrom(int first, int keep1, int keep2) {
  // Closes every descriptor >= first except the two kept (both may be -1).
  int keeps[2] = {keep1 < keep2 ? keep1 : keep2, keep1 < keep2 ? keep2 : keep1};
  int from = first;
  for (int k : keeps) {
    if (k < from) continue;
    if (k > from) ::syscall(SYS_close_range, from, k - 1, 0);
    from = k + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0);
}

// What a monitor starts: the program, its arguments and environment, and where its status is.
struct ServiceExec {
  const StatusPaths* paths;
  char* const* argv;  // argv[0] is the program
  char* const* envp;
};

// What a monitor reports once the service's fork and exec are over: the service's id (-1 when
// the fork failed) and the errno of the fork or the exec (0 once it runs the program).
struct SpawnReport {
  std::int32_t pid;
  std::int32_t error;
};

// vfork: the service's process exists at once, without a copy of the monitor's memory, and the
// monitor goes on only once the child has exec'd or failed. The child starts as every program
// of this layer does (platform/child_start.h): a session of its own, default signals, /dev/null
// for its standard descriptors, nothing else of the monitor's, in "/". A failure's errno
// reaches the monitor in its own memory, which the vfork child shares until its exec.
SpawnReport ForkService(const ServiceExec& exec) {
  volatile ChildReport failure{0, 0, 0};
  const char* const candidates[] = {exec.argv[0], nullptr};
  ChildStart start;
  start.candidates = candidates;
  start.argv = exec.argv;
  start.envp = exec.envp;
  start.null_stdio = true;
  start.new_session = true;
  start.working_directory = "/";
  start.failure = &failure;
  const pid_t child = ::vfork();
  if (child == 0) RunChildStart(start);
  return {child, child < 0 ? errno : failure.error};
}

// The monitor's own set-up: a session of its own, the signals that would end it ignored, the
// caller's mask, /dev/null in place of the caller's standard descriptors (a caller's pipe on
// stdout would never see its end), and nothing else of the caller open but `keep1`, `keep2`.
void SetUpMonitor(const sigset_t& mask, int keep1, int keep2) {
  ::setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) ::sigaction(sig, &ign, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2 && devnull != keep1 && devnull != keep2) ::close(devnull);
  }
  CloseFrom(3, keep1, keep2);
}

// The rest of a monitor's life once the service runs: the caller records the start first;
// only then may the end be recorded. Without its go (the record failed, or the caller died)
// the service must not run on untracked.
[[noreturn]] void SuperviseService(const StatusPaths& paths, pid_t child, int ack_fd) {
  char go = 0;
  ssize_t got;
  while ((got = ::read(ack_fd, &go, 1)) < 0 && errno == EINTR) {
  }
  ::close(ack_fd);
  if (got != 1) ::kill(child, SIGKILL);

  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  int lock = LockRaw(paths);
  StatusRecord rec;
  ReadRecordRaw(paths, rec);
  const StatusTransition ended =
      NextStatus(rec, StatusEvent::Ended(static_cast<std::uint64_t>(child), status));
  if (ended.write) WriteRecordRaw(paths, ended.record);
  UnlockRaw(lock);
  ::_exit(0);
}

// A monitor made for one start: the service first, so that its process exists as early as a
// start allows (every signal is still blocked here, and the child sets up its own session,
// signals and descriptors), then its own set-up and the report.
[[noreturn]] void RunMonitor(const ServiceExec& exec, int info_fd, int ack_fd, const sigset_t& mask) {
  const SpawnReport report = ForkService(exec);
  SetUpMonitor(mask, info_fd, ack_fd);
  WriteAll(info_fd, &report, sizeof report);
  ::close(info_fd);
  if (report.pid < 0) ::_exit(1);
  SuperviseService(*exec.paths, report.pid, ack_fd);
}

// ---- A monitor made ready before it is needed ----
//
// A fresh monitor costs a start two new processes before the service's own, and under load
// each new process waits for a processor as a newcomer. A supervisor that restarts services
// keeps one monitor ready instead: made like any monitor, it waits on its socket for a start
// request, so a start only wakes a sleeping process, which forks the service at once. The
// request: the header, then the status paths, the arguments and the environment as
// NUL-terminated strings; the report and the go travel on the same socket.

struct ReadyRequest {
  std::uint32_t argc;
  std::uint32_t envc;
  std::uint32_t bytes;  // of the strings after the header and the paths
};
constexpr std::uint32_t kReadyRequestMax = 1 << 20;

// Mapped memory, because a monitor may not use the heap of the multi-threaded process it was
// forked from.
void* MapBytes(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// Splits `count` NUL-terminated strings from `*cursor` into `out` (null-terminated); false when
// the bytes end first.
bool SplitStrings(char*& cursor, const char* end, std::uint32_t count, char** out) {
  for (std::uint32_t i = 0; i < count; ++i) {
    out[i] = cursor;
    while (cursor < end && *cursor) ++cursor;
    if (cursor == end) return false;
    ++cursor;
  }
  out[count] = nullptr;
  return true;
}

[[noreturn]] void RunReadyMonitor(int sock) {
  sigset_t none;
  sigemptyset(&none);
  SetUpMonitor(none, sock, -1);
  ReadyRequest req{};
  auto* paths = static_cast<StatusPaths*>(MapBytes(sizeof(StatusPaths)));
  // The caller's end closed before a request came: it has no use for this monitor any more.
  if (!paths || !ReadAll(sock, &req, sizeof req) || !ReadAll(sock, paths, sizeof *paths)) ::_exit(0);
  char* bytes = nullptr;
  char** ptrs = nullptr;
  if (req.bytes <= kReadyRequestMax && req.argc >= 1 && req.argc + req.envc <= req.bytes) {
    bytes = static_cast<char*>(MapBytes(req.bytes));
    ptrs = static_cast<char**>(MapBytes((req.argc + req.envc + 2) * sizeof(char*)));
  }
  SpawnReport report{-1, EINVAL};
  if (bytes && ptrs && ReadAll(sock, bytes, req.bytes)) {
    char* cursor = bytes;
    char** argv = ptrs;
    char** envp = ptrs + req.argc + 1;
    if (SplitStrings(cursor, bytes + req.bytes, req.argc, argv) &&
        SplitStrings(cursor, bytes + req.bytes, req.envc, envp))
      report = ForkService({paths, argv, envp});
  }
  WriteAll(sock, &report, sizeof report);
  if (report.pid < 0) ::_exit(1);
  SuperviseService(*paths, report.pid, sock);
}

// What the intermediate process of a start works with; it runs on a stack of its own in the
// caller's memory, so it makes system calls only. With `exec` it forks the monitor of that
// start; without, it starts the ready monitor `program` on `info_fd`.
struct MidStart {
  const ServiceExec* exec;
  int close[3];  // the caller's ends of its descriptors, and its status lock (-1: none)
  int info_fd;
  int ack_fd;
  sigset_t mask;  // the caller's signal mask, for the monitor
  const char* program = nullptr;
};

// The ready monitor's process, in the intermediate's vfork child: its socket as descriptor 3,
// nothing else of the caller, default signals, its own session, and no environment (it needs
// none; each request brings the service's own).
[[noreturn]] void ExecReadyMonitor(const MidStart& m) {
  const char* const candidates[] = {m.program, nullptr};
  char* const argv[] = {const_cast<char*>(m.program), nullptr};
  char* const envp[] = {nullptr};
  ChildStart start;
  start.candidates = candidates;
  start.argv = argv;
  start.envp = envp;
  start.new_session = true;
  start.pass_fd = m.info_fd;
  RunChildStart(start);
}

int RunMid(void* arg) {
  const auto& m = *static_cast<const MidStart*>(arg);
  for (int fd : m.close)
    if (fd >= 0) ::close(fd);
  if (!m.exec) {
    // vfork again: the ready monitor is this process's child, not the caller's, and shares no
    // memory with the caller once it has exec'd.
    if (::vfork() == 0) ExecReadyMonitor(m);
    ::_exit(0);
  }
  // _Fork: no fork handlers run, so it is safe here, in the memory of a multi-threaded caller.
  const pid_t mon = ::_Fork();
  if (mon == 0) RunMonitor(*m.exec, m.info_fd, m.ack_fd, m.mask);
  if (mon < 0) {
    const SpawnReport failed{-1, errno};
    WriteAll(m.info_fd, &failed, sizeof failed);
  }
  ::_exit(0);
}

// Starts the intermediate process and returns once it has ended (it is reaped here); -1 with
// errno when it could not be started. The intermediate forks the monitor and exits, so the
// monitor is nobody's child here and the caller never has to reap it; it shares this
// process's memory until it exits (no copy of a large caller is made for it), with every
// signal blocked meanwhile.
pid_t StartMid(MidStart& m) {
  // Left uninitialised: zeroing it would fault in every page on the start's path. The monitor
  // runs on its copy of it, with the service's vfork child below its frames: both make only
  // system calls on small buffers.
  constexpr std::size_t kStack = 64 * 1024;
  const std::unique_ptr<char[]> stack(new char[kStack]);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &m.mask);
  const pid_t mid = ::clone(RunMid, stack.get() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &m);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &m.mask, nullptr);
  if (mid < 0) {
    errno = err;
    return -1;
  }
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  return mid;
}

// The ready monitor of this process: its socket, or -1. Kept only once KeepServiceMonitorReady
// was called.
std::mutex g_ready_lock;
bool g_keep_ready = false;
int g_ready = -1;
std::string g_ready_program;

// Makes the ready monitor when none is there; a failure leaves none (the next start makes a
// monitor of its own).
void MakeReadyMonitor() {
  std::lock_guard<std::mutex> guard(g_ready_lock);
  if (!g_keep_ready || g_ready >= 0) return;
  if (g_ready_program.empty()) {
    try {
      g_ready_program = BesideExecutable("quor-service-monitor").string();
    } catch (const EModuleLoadError&) {
      return;
    }
  }
  if (::access(g_ready_program.c_str(), X_OK) != 0) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  MidStart m{nullptr, {pair[0], -1, -1}, pair[1], -1, {}, g_ready_program.c_str()};
  if (StartMid(m) < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return;
  }
  ::close(pair[1]);
  g_ready = pair[0];
}

// The ready monitor's socket, taken from the keeping; -1 when there is none.
int TakeReadyMonitor() {
  std::lock_guard<std::mutex> guard(g_ready_lock);
  return std::exchange(g_ready, -1);
}

void SendAll(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    const ssize_t w = ::send(fd, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::system_error(errno ? errno : EPIPE, std::generic_category(), "service monitor");
    p += w;
    len -= static_cast<std::size_t>(w);
  }
}

// Hands the start to the ready monitor on `sock`; false (nothing started) when it cannot take
// it: it has gone, or the request is too large for it.
bool SendReadyRequest(int sock, const StatusPaths& paths, const CStringVector& argv,
                      const CStringVector& envp) {
  std::string bytes;
  for (const auto& a : argv.owned) bytes.append(a).push_back('\0');
  for (const auto& e : envp.owned) bytes.append(e).push_back('\0');
  if (bytes.size() > kReadyRequestMax) return false;
  const ReadyRequest req{static_cast<std::uint32_t>(argv.owned.size()),
                         static_cast<std::uint32_t>(envp.owned.size()),
                         static_cast<std::uint32_t>(bytes.size())};
  try {
    SendAll(sock, &req, sizeof req);
    SendAll(sock, &paths, sizeof paths);
    SendAll(sock, bytes.data(), bytes.size());
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::uint32_t Win32OfErrno(int e) {
  return (e == EACCES || e == EPERM) ? ServiceErrors::AccessDenied : ServiceErrors::FileNotFound;
}

}  // namespace

// Spawns the service under a monitor and records START_PENDING while `lock` is held.
ServiceStatus SpawnService(const StatusLock& lock, const std::vector<std::string>& args) {
  // The service starts in "/": a relative program path would name another file there than
  // the one checked here.
  if (args.empty() || args[0].empty() || args[0][0] != '/')
    throw EServiceControlError(ServiceErrors::FileNotFound);
  if (::access(args[0].c_str(), X_OK) != 0) throw EServiceControlError(Win32OfErrno(errno));

  CStringVector argv;
  argv.owned = args;
  argv.Finish();
  CStringVector envp = ServiceEnvironment();
  const StatusPaths& paths = lock.Paths();

  // Through the ready monitor when there is one; otherwise a monitor of its own, which the
  // report and the go reach by a pipe and a socket (a socket: the go is sent without SIGPIPE
  // should the monitor be gone).
  UniqueFd report_r, ack_w;
  if (UniqueFd ready(TakeReadyMonitor()); ready.get() >= 0 && SendReadyRequest(ready.get(), paths, argv, envp)) {
    ack_w.reset(::dup(ready.get()));
    if (ack_w.get() < 0) throw std::system_error(errno, std::generic_category(), "dup");
    report_r.reset(ready.release());
  } else {
    int info[2], ack[2];
    if (::pipe2(info, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    report_r.reset(info[0]);
    UniqueFd info_w(info[1]);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ack) != 0)
      throw std::system_error(errno, std::generic_category(), "socketpair");
    UniqueFd ack_r(ack[0]);
    ack_w.reset(ack[1]);
    const ServiceExec exec{&paths, argv.ptrs.data(), envp.ptrs.data()};
    MidStart mid_start{&exec, {ack[1], info[0], lock.Fd()}, info[1], ack[0], {}};
    if (StartMid(mid_start) < 0) throw std::system_error(errno, std::generic_category(), "clone");
  }

  SpawnReport report{};
  if (!ReadAll(report_r.get(), &report, sizeof report))
    throw std::system_error(EIO, std::generic_category(), "service monitor did not start");
  report_r.reset();
  if (report.pid < 0) throw std::system_error(report.error, std::generic_category(), "fork");
  const pid_t pid = report.pid;
  const bool failed = report.error != 0;
  const int err = report.error;

  // A start replaces the record whole: the one before does not enter into it.
  if (failed) {
    lock.Write(NextStatus({}, StatusEvent::SpawnFailed(Win32OfErrno(err))).record);
    throw EServiceControlError(Win32OfErrno(err));
  }
  const StatusRecord rec =
      NextStatus({}, StatusEvent::Spawned(static_cast<std::uint64_t>(pid), StartTimeOfAnyState(pid))).record;
  try {
    lock.Write(rec);
  } catch (...) {
    // Unrecorded, the service would run on untracked: the monitor ends it when it misses its
    // go; the start fails only once the process is gone.
    ack_w.reset();
    try {
      if (auto process = ProcessHandle::Open(pid, rec.starttime)) {
        process->Signal(SIGKILL);
        process->WaitForExit(std::chrono::seconds(10));
      }
    } catch (...) {
      // The monitor's kill stands; the record's failure is what the caller learns.
    }
    throw;
  }
  const char go = 1;
  while (::send(ack_w.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  ack_w.reset();
  // The next start's monitor, made now rather than on that start's path.
  MakeReadyMonitor();
  return ToStatus(rec);
}

void RunServiceMonitorProgram(int sock) { RunReadyMonitor(sock); }

void KeepServiceMonitorReady(bool keep) {
  std::lock_guard<std::mutex> guard(g_ready_lock);
  g_keep_ready = keep;
  if (!keep && g_ready >= 0) {
    ::close(g_ready);  // the ready monitor reads the end and exits
    g_ready = -1;
  }
}

}  // namespace quor::plat::status
