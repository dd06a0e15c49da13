#include "platform/service_spawn.h"

#include "platform/program_module.h"
#include "platform/service_monitor/protocol.h"
#include "platform/service_transition.h"
#include "platform/store.h"
#include "platform/unique_fd.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

extern char** environ;

namespace quor::plat::status {

namespace {

// ---- Start: the monitor and the service process ----

// The service's environment: a fixed PATH and locale, the machine store root, and what the
// caller has of QUOR_*, TZ, HOME and LD_LIBRARY_PATH (tests point services at their own
// seams through these), and the sanitizers' options, so that an instrumented build's services
// report where the runs asked. Nothing else of an administrator's shell leaks into a service.
std::vector<std::string> ServiceEnvironment() {
  std::vector<std::string> env;
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.push_back("LANG=C.UTF-8");
  env.push_back("QUOR_ROOT=" + std::filesystem::absolute(MachineStoreRoot()).string());
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
    if (starts("QUOR_ROOT=")) continue;
    if (starts("QUOR_") || starts("TZ=") || starts("HOME=") || starts("LD_LIBRARY_PATH=") ||
        starts("ASAN_OPTIONS=") || starts("UBSAN_OPTIONS=") || starts("TSAN_OPTIONS=") ||
        starts("LSAN_OPTIONS="))
      env.emplace_back(v);
  }
  return env;
}

// Starts the monitor program on a new socket and returns this process's end; -1 with errno
// when it could not be started. posix_spawn makes the process without copying or sharing this
// process's memory in a way its libraries could notice (its child runs on a stack of its own
// until the exec), so a start is the same under the sanitizers. The program's first process
// forks the monitor and exits at once: it is reaped here, and the monitor is nobody's child
// here, so this process never has to reap it.
int StartMonitor(const std::string& program) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  UniqueFd mine(pair[0]), theirs(pair[1]);
  // dup2 onto itself would leave the descriptor close-on-exec.
  if (theirs.get() == 3) {
    theirs.reset(::fcntl(pair[1], F_DUPFD_CLOEXEC, 4));
    if (theirs.get() < 0) return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
    errno = e;
    return -1;
  }
  ::posix_spawnattr_init(&attr);
  SetSpawnSignalsAndSession(attr);
  int e = 0;
  for (int fd = 0; fd < 3 && e == 0; ++fd)
    e = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  if (e == 0) e = ::posix_spawn_file_actions_addchdir_np(&actions, "/");
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* const envp[] = {nullptr};
  pid_t first = -1;
  if (e == 0) e = ::posix_spawn(&first, program.c_str(), &actions, &attr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (e != 0) {
    errno = e;
    return -1;
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    errno = ECHILD;
    return -1;
  }
  return mine.release();
}

// The monitor program beside this process's executable; throws when it is not there.
const std::string& MonitorProgram() {
  static const std::string program = [] {
    try {
      return BesideExecutable("quor-service-monitor").string();
    } catch (const EModuleLoadError&) {
      return std::string();
    }
  }();
  if (program.empty() || ::access(program.c_str(), X_OK) != 0)
    throw EServiceControlError(ServiceErrors::FileNotFound,
                               fmt::format("{} ({} is missing beside the program)",
                                           ServiceErrorText(ServiceErrors::FileNotFound),
                                           program.empty() ? "quor-service-monitor" : program));
  return program;
}

// The ready monitor of this process: its socket, or -1. Kept only once KeepServiceMonitorReady
// was called.
std::mutex g_ready_lock;
bool g_keep_ready = false;
bool g_making = false;
int g_ready = -1;

// Makes the ready monitor when none is there; a failure leaves none (the next start makes a
// monitor of its own). Made outside the lock, so that a start meanwhile does not wait for it.
void MakeReadyMonitor() {
  {
    std::lock_guard<std::mutex> guard(g_ready_lock);
    if (!g_keep_ready || g_ready >= 0 || g_making) return;
    g_making = true;
  }
  int made = -1;
  try {
    made = StartMonitor(MonitorProgram());
  } catch (const EServiceControlError&) {
  }
  std::lock_guard<std::mutex> guard(g_ready_lock);
  g_making = false;
  if (g_keep_ready && g_ready < 0) g_ready = made;
  else if (made >= 0) ::close(made);  // the monitor reads the end and exits
}

// The ready monitor's socket, taken from the keeping; -1 when there is none.
int TakeReadyMonitor() {
  std::lock_guard<std::mutex> guard(g_ready_lock);
  return std::exchange(g_ready, -1);
}

std::atomic<std::uint32_t> g_startTimeoutMSec{kServiceStartTimeoutMSec};

// Hands the start to the monitor on `sock` in one message, so that it wakes once; false
// (nothing started) when it cannot take it: it has gone, or the request is too large for it.
bool SendRequest(int sock, const StatusPaths& paths, const std::vector<std::string>& argv,
                 const std::vector<std::string>& envp) {
  const char* const pathList[kStatusPathCount] = {paths.dir, paths.status, paths.temp, paths.lock, paths.instance};
  std::size_t strings = 0;
  for (const char* p : pathList) strings += std::strlen(p) + 1;
  for (const auto& a : argv) strings += a.size() + 1;
  for (const auto& e : envp) strings += e.size() + 1;
  if (strings > kReadyRequestMax) return false;
  ReadyRequest req;
  req.startTimeoutMSec = g_startTimeoutMSec.load();
  req.argc = static_cast<std::uint32_t>(argv.size());
  req.envc = static_cast<std::uint32_t>(envp.size());
  req.bytes = static_cast<std::uint32_t>(strings);
  std::string message(reinterpret_cast<const char*>(&req), sizeof req);
  message.reserve(sizeof req + strings);
  for (const char* p : pathList) message.append(p).push_back('\0');
  for (const auto& a : argv) message.append(a).push_back('\0');
  for (const auto& e : envp) message.append(e).push_back('\0');
  const char* p = message.data();
  std::size_t len = message.size();
  while (len) {
    const ssize_t w = ::send(sock, p, len, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
  return true;
}

// The monitor's report, waited for at most kMonitorReportMSec; false when the socket ends first,
// with `timedOut` set when none came in time.
bool ReadReport(int sock, SpawnReport& report, bool& timedOut) {
  timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMonitorReportMSec);
  char* p = reinterpret_cast<char*>(&report);
  std::size_t len = sizeof report;
  while (len) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{sock, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) timedOut = true;
    if (ready <= 0) return false;
    const ssize_t r = ::read(sock, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

ServiceStatus SpawnService(const std::string& name, const std::vector<std::string>& args) {
  if (args.empty()) throw EServiceControlError(ServiceErrors::FileNotFound);
  const std::vector<std::string> envp = ServiceEnvironment();
  // On the heap: 20 kB on the stack would be pages to fault in at each start of a thread that
  // gives its unused stack back while it waits (the watchdog's keepers).
  const auto pathsHeld = std::make_unique_for_overwrite<StatusPaths>();
  const StatusPaths& paths = *pathsHeld;
  MakeStatusPaths(name, *pathsHeld);
  EnsureStatusDirectory(paths);

  // Through the ready monitor when there is one, otherwise through one made now; the report
  // and the go travel on its socket (the go is sent without SIGPIPE should the monitor be gone).
  UniqueFd monitor(TakeReadyMonitor());
  if (monitor.get() < 0 || !SendRequest(monitor.get(), paths, args, envp)) {
    monitor.reset(StartMonitor(MonitorProgram()));
    if (monitor.get() < 0) throw std::system_error(errno, std::generic_category(), "service monitor");
    if (!SendRequest(monitor.get(), paths, args, envp))
      throw std::system_error(EIO, std::generic_category(), "service monitor");
  }

  // A monitor that never answers (one of another build waiting for more than was sent, or one
  // stopped) must not hold the start: closing its socket ends it, and a service it makes after
  // all, since no go comes.
  SpawnReport report{};
  bool timedOut = false;
  if (!ReadReport(monitor.get(), report, timedOut)) {
    if (!timedOut) throw std::system_error(EIO, std::generic_category(), "service monitor did not start");
    throw EServiceControlError(ServiceErrors::RequestTimeout,
                               fmt::format("{} ({} did not answer within {} seconds)",
                                           ServiceErrorText(ServiceErrors::RequestTimeout),
                                           MonitorProgram(), kMonitorReportMSec / 1000));
  }
  if (report.pid < 0 && report.error == EPROTO)
    throw std::system_error(EPROTO, std::generic_category(),
                            fmt::format("{} refused the start request (it belongs to another build)", MonitorProgram()));
  if (report.win32 == ServiceErrors::FileCorrupt) throw DamagedRecord(paths);
  // The program is named: a keeper retries the start every second, and its entries would not
  // say which file is missing or refused.
  const auto programError = [&](std::uint32_t code) {
    return EServiceControlError(code, fmt::format("{} ({})", ServiceErrorText(code), args[0]));
  };
  if (report.win32 != 0) throw EServiceControlError(report.win32);
  if (report.pid < 0) throw std::system_error(report.error, std::generic_category(), "fork");
  const pid_t pid = report.pid;

  // From here the monitor holds the status lock for this start, until the go or the socket's
  // end. A start replaces the record whole: the one before does not enter into it.
  if (report.error != 0) {
    WriteRecordOrThrow(paths, NextStatus({}, StatusEvent::SpawnFailed(Win32OfErrno(report.error))).record);
    throw programError(Win32OfErrno(report.error));
  }
  const StatusRecord rec =
      NextStatus({}, StatusEvent::Spawned(static_cast<std::uint64_t>(pid), StartTimeOfAnyState(pid))).record;
  // Closed after the go, which lets the monitor give up the lock the service's reports wait for.
  UniqueFd replaced;
  try {
    int old = -1;
    WriteRecordOrThrow(paths, rec, &old);
    replaced.reset(old);
  } catch (...) {
    // Unrecorded, the service would run on untracked: the monitor ends it when it misses its
    // go; the start fails only once the process is gone.
    monitor.reset();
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
  while (::send(monitor.get(), &go, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  return ToStatus(rec);
}

void PrepareServiceMonitor() { MakeReadyMonitor(); }

void SetServiceStartTimeout(std::chrono::milliseconds timeout) {
  g_startTimeoutMSec = static_cast<std::uint32_t>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT32_MAX));
}

void KeepServiceMonitorReady(bool keep) {
  std::lock_guard<std::mutex> guard(g_ready_lock);
  g_keep_ready = keep;
  if (!keep && g_ready >= 0) {
    ::close(g_ready);  // the ready monitor reads the end and exits
    g_ready = -1;
  }
}

}  // namespace quor::plat::status
