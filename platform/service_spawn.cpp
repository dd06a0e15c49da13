#include "platform/service_spawn.h"

#include "platform/service_transition.h"
#include "platform/store.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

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
// seams through these). Nothing else of an administrator's shell leaks into a service.
CStringVector ServiceEnvironment() {
  CStringVector env;
  env.owned.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  env.owned.push_back("LANG=C.UTF-8");
  env.owned.push_back("QUOR_ROOT=" + std::filesystem::absolute(MachineStoreRoot()).string());
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    auto starts = [&](std::string_view p) { return v.substr(0, p.size()) == p; };
    if (starts("QUOR_ROOT=")) continue;
    if (starts("QUOR_") || starts("TZ=") || starts("HOME=") || starts("LD_LIBRARY_PATH="))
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

[[noreturn]] void RunServiceChild(const char* program, char* const* argv, char* const* envp,
                                  int error_fd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2) ::close(devnull);
  }
  CloseFrom(3, error_fd, -1);
  int err = 0;
  if (::chdir("/") != 0) err = errno;
  if (!err) {
    ::execve(program, argv, envp);
    err = errno;
  }
  WriteAll(error_fd, &err, sizeof err);
  ::_exit(127);
}

// The monitor: parent of the service until it ends, then records its end.
[[noreturn]] void RunMonitor(const StatusPaths& paths, const char* program, char* const* argv,
                             char* const* envp, int info_fd, int ack_fd, const sigset_t& mask) {
  // The service first, so that its process exists as early as a start allows: vfork makes it
  // without a copy of this one's memory, the child makes only system calls until its exec, and
  // this process goes on only once it has exec'd (or failed). Every signal is still blocked
  // here, and the child sets up its own session, signals and descriptors.
  pid_t child = ::vfork();
  if (child == 0) RunServiceChild(program, argv, envp, info_fd);
  const int fork_error = errno;

  ::setsid();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) ::sigaction(sig, &ign, nullptr);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);  // the caller's, blocked while the start ran
  // Nothing of the caller stays open here: a caller's pipe on stdout would never see its end.
  int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (devnull > 2 && devnull != info_fd && devnull != ack_fd) ::close(devnull);
  }
  CloseFrom(3, info_fd, ack_fd);

  std::int32_t reported = child;  // -1 tells the caller that the fork failed
  WriteAll(info_fd, &reported, sizeof reported);
  if (child < 0) {
    std::int32_t err = fork_error;
    WriteAll(info_fd, &err, sizeof err);
  }
  ::close(info_fd);
  if (child < 0) ::_exit(1);

  // The caller records the start first; only then may the end be recorded. Without its go
  // (the record failed, or the caller died) the service must not run on untracked.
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


// What the intermediate process of a start works with; it runs on a stack of its own in the
// caller's memory, so it makes system calls only.
struct MidStart {
  const StatusPaths& paths;
  char* const* argv;
  char* const* envp;
  int close[3];  // the caller's ends of the pipes, and its status lock
  int info_fd;
  int ack_fd;
  sigset_t mask;  // the caller's signal mask, for the monitor
};

int RunMid(void* arg) {
  const auto& m = *static_cast<const MidStart*>(arg);
  for (int fd : m.close) ::close(fd);
  // _Fork: no fork handlers run, so it is safe here, in the memory of a multi-threaded caller.
  const pid_t mon = ::_Fork();
  if (mon == 0) RunMonitor(m.paths, m.argv[0], m.argv, m.envp, m.info_fd, m.ack_fd, m.mask);
  if (mon < 0) {
    std::int32_t failed = -1, err = errno;
    WriteAll(m.info_fd, &failed, sizeof failed);
    WriteAll(m.info_fd, &err, sizeof err);
  }
  ::_exit(0);
}

// Starts the intermediate process and returns once it has ended (it is reaped here); -1 with
// errno when it could not be started.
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

  int info[2], ack[2];
  if (::pipe2(info, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  UniqueFd info_r(info[0]), info_w(info[1]);
  // A socket rather than a pipe: the go is sent without SIGPIPE should the monitor be gone.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ack) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  UniqueFd ack_r(ack[0]), ack_w(ack[1]);

  // Intermediate process: it forks the monitor and exits, so the monitor is nobody's child
  // here and the caller never has to reap it. It shares this process's memory until it exits
  // (no copy of a large caller is made for it), with every signal blocked meanwhile.
  MidStart mid_start{paths, argv.ptrs.data(), envp.ptrs.data(), {ack[1], info[0], lock.Fd()},
                     info[1], ack[0], {}};
  const pid_t mid = StartMid(mid_start);
  if (mid < 0) throw std::system_error(errno, std::generic_category(), "clone");
  info_w.reset();
  ack_r.reset();

  std::int32_t pid = -1;
  if (!ReadAll(info_r.get(), &pid, sizeof pid))
    throw std::system_error(EIO, std::generic_category(), "service monitor did not start");
  std::int32_t err = 0;
  bool failed = ReadAll(info_r.get(), &err, sizeof err);  // EOF: exec succeeded
  if (pid < 0) throw std::system_error(err, std::generic_category(), "fork");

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
  return ToStatus(rec);
}

}  // namespace quor::plat::status
