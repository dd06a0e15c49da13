// quor-service-monitor: the parent of one service's process (platform/service_spawn.h). A
// starting process runs it with its socket as descriptor 3 and standard descriptors on
// /dev/null; not for direct use. When the service's process ends, whatever it left running in its
// session is ended before the end is recorded.
//
// A supervisor keeps one of these beside every service it runs, so it is built on its own:
// static, without the C++ library, from the status record's raw steps only (see the build
// file). It keeps a few pages of its own and maps nothing else.
#include "platform/proc_stat.h"
#include "platform/service_monitor/protocol.h"
#include "platform/service_status.h"
#include "platform/service_transition.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

using namespace quor::plat::status;

namespace {

constexpr int kSocket = 3;

bool ReadAll(int fd, void* data, std::size_t len) {
  char* p = static_cast<char*>(data);
  while (len) {
    const ssize_t r = ::read(fd, p, len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    len -= static_cast<std::size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len) {
    const ssize_t w = ::write(fd, p, len);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    len -= static_cast<std::size_t>(w);
  }
}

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

// Copies the five status paths from `*cursor` into `paths`; false when the bytes end first or a
// path does not fit.
bool SplitPaths(char*& cursor, const char* end, StatusPaths& paths) {
  char* const fields[kStatusPathCount] = {paths.dir, paths.status, paths.temp, paths.lock, paths.instance};
  for (char* field : fields) {
    std::size_t n = 0;
    while (cursor + n < end && cursor[n]) ++n;
    if (cursor + n == end || n >= sizeof paths.dir) return false;
    ::memcpy(field, cursor, n + 1);
    cursor += n + 1;
  }
  return true;
}

// The service's process: a session of its own, every signal at its default and none blocked,
// the monitor's /dev/null as its standard descriptors, nothing else of the monitor's (the
// socket is close-on-exec), in the monitor's "/". posix_spawn reports a failed exec itself; a
// process that could not be made at all is pid -1.
SpawnReport StartService(char* const* argv, char* const* envp) {
  posix_spawnattr_t attr;
  if (const int e = ::posix_spawnattr_init(&attr); e != 0) return {-1, e, 0};
  SetSpawnSignalsAndSession(attr);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, argv[0], nullptr, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  if (e == EAGAIN || e == ENOMEM) return {-1, e, 0};
  if (e != 0) return {0, e, 0};
  return {pid, 0, 0};
}

// The start as the record allows it, under the status lock `lock`.
SpawnReport StartIfStopped(const StatusPaths& paths, int lock, char* const* argv, char* const* envp) {
  if (lock < 0) return {-1, 0, quor::plat::ServiceErrors::AccessDenied};
  StatusRecord rec;
  if (!ReadRecordRaw(paths, rec)) return {-1, 0, quor::plat::ServiceErrors::FileCorrupt};
  const StatusTransition t = NextStatus(rec, StatusEvent::Start(RecordIsLiveRaw(rec)));
  if (t.error) return {-1, 0, t.error};
  // The service starts in "/": a relative program path would name another file there than the
  // one meant. A program that cannot be run is reported as the spawn's own failures are, so
  // that the starter names it.
  if (argv[0][0] != '/') return {0, ENOENT, 0};
  if (::access(argv[0], X_OK) != 0) return {0, errno, 0};
  return StartService(argv, envp);
}

// The starter's answer to the report: true for the go.
bool Go() {
  char go = 0;
  ssize_t got;
  while ((got = ::read(kSocket, &go, 1)) < 0 && errno == EINTR) {
  }
  return got == 1;
}

// Waits for the service's end, at most `msec` when that is not negative; false when it still
// runs then. The end is not reaped: until it is, the service's id (its session's) names no other
// process, which EndSession relies on.
bool WaitForEnd(pid_t child, int msec) {
  if (msec >= 0) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
      pollfd end{pidfd, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&end, 1, msec)) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
      if (ready == 0) return false;
    } else {
      // Without pidfds: looked at in steps.
      const timespec step{0, 50 * 1000 * 1000};
      for (int waited = 0;; waited += 50) {
        siginfo_t info{};
        const int done = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
        if (done == 0 && info.si_pid == child) return true;
        if (done < 0 && errno != EINTR) ::_exit(1);
        if (waited >= msec) return false;
        ::nanosleep(&step, nullptr);
      }
    }
  }
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  return true;
}

struct SessionSweep {
  pid_t session;
  int signal;  // 0: only looked for
  bool found;
};

// A process of the session, not ended: signalled through a pidfd taken before its session is read
// again, so that one that ended meanwhile and whose id went to another process is not hit.
bool SweepProcess(pid_t pid, const quor::plat::ProcStatRaw& stat, void* context) {
  auto& sweep = *static_cast<SessionSweep*>(context);
  if (stat.session != sweep.session || quor::plat::ProcStateGone(stat.state)) return true;
  sweep.found = true;
  if (sweep.signal == 0) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  quor::plat::ProcStatRaw again;
  if (fd >= 0) {
    if (quor::plat::ReadProcStatRaw(pid, again) && again.session == sweep.session)
      ::syscall(SYS_pidfd_send_signal, fd, sweep.signal, nullptr, 0);
    ::close(fd);
  } else if (errno == ENOSYS) {
    ::kill(pid, sweep.signal);
  }
  return true;
}

bool SweepSession(pid_t session, int signal) {
  SessionSweep sweep{session, signal, false};
  quor::plat::ForEachProcessRaw(SweepProcess, &sweep);
  return sweep.found;
}

void Pause(long msec) {
  timespec t{msec / 1000, (msec % 1000) * 1000000};
  while (::nanosleep(&t, &t) < 0 && errno == EINTR) {
  }
}

long NowMSec() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// What an ended service left running in its session (the service started it, and it left no
// session of its own: an export's actions, say) ends with it: SIGTERM, and SIGKILL to what still
// runs after the grace. Called while the service's end is not yet reaped: its id is the session's,
// and until it is reaped no other process can get that id or lead a session of it, so every
// process of the session is the service's.
void EndSession(pid_t session) {
  constexpr long kGraceMSec = 5000;
  constexpr long kStepMSec = 20;
  if (!SweepSession(session, SIGTERM)) return;
  const long deadline = NowMSec() + kGraceMSec;
  while (NowMSec() < deadline) {
    Pause(kStepMSec);
    if (!SweepSession(session, 0)) return;
  }
  // Again while any is left, as processes may fork while the session is swept; bounded, for one
  // that cannot end (stuck in the kernel).
  for (int pass = 0; pass < 100 && SweepSession(session, SIGKILL); ++pass) Pause(kStepMSec);
}

// A program that has not reported as a service when its start's time is up (a plain program,
// or one that hangs before its service framework runs) would stay start-pending for its whole
// life, refusing every stop: it is ended, as the service manager the programs expect ends it.
// Decided under the status lock, which its claim takes too, so that it cannot claim meanwhile;
// a program that claimed holds the service's byte of the instance file (`holder`, this
// monitor's descriptor of it: closing another would drop the monitor's own lock). What it
// started goes with it: its process group (it leads a session of its own, and its id, the
// group's, stays its own until it is reaped), else a script ended for it would leave its
// children running at each start. True when it was ended.
bool EndIfNeverReported(const StatusPaths& paths, pid_t child, int holder) {
  const int lock = LockRaw(paths);
  if (lock < 0) return false;
  StatusRecord rec;
  bool end = ReadRecordRaw(paths, rec) && rec.pid == static_cast<std::uint64_t>(child) &&
             rec.state == quor::plat::SERVICE_START_PENDING;
  if (end) {
    const int fd = holder >= 0 ? holder : ::open(paths.instance, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    end = fd >= 0 && InstanceHolderRaw(fd, kServiceByte) != child;
    if (fd >= 0 && fd != holder) ::close(fd);
  }
  end = end && ::kill(child, SIGKILL) == 0;
  if (end) ::kill(-child, SIGKILL);
  UnlockRaw(lock);
  return end;
}

// Once the service runs: the starter records the start first, under the status lock `startLock`;
// only then may the end be recorded. Without its go the service must not run on untracked.
[[noreturn]] void Supervise(const StatusPaths& paths, pid_t child, int startLock, int startTimeoutMSec) {
  // Held while the service runs, so that it can be found without its record (service_status.h).
  const int holder = HoldInstanceRaw(paths, kMonitorByte);
  const bool go = Go();
  ::close(kSocket);
  if (!go) ::kill(child, SIGKILL);
  UnlockRaw(startLock);

  bool timedOut = false;
  if (!WaitForEnd(child, go ? startTimeoutMSec : -1)) {
    timedOut = EndIfNeverReported(paths, child, holder);
    WaitForEnd(child, -1);
  }
  // Under the status lock, so that a new start of the service waits behind the sweep; reaped after.
  const int lock = LockRaw(paths);
  EndSession(child);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(1);
  }
  StatusRecord rec;
  // A damaged record is this service's: no other start could have been made over it.
  if (!ReadRecordRaw(paths, rec)) rec.pid = static_cast<std::uint64_t>(child);
  const StatusTransition ended = NextStatus(
      rec, StatusEvent::Ended(static_cast<std::uint64_t>(child), status,
                              timedOut ? quor::plat::ServiceErrors::RequestTimeout : 0));
  int replaced = -1;
  if (ended.write) WriteRecordRaw(paths, ended.record, &replaced);
  // The next start of the service waits for this lock; the replaced record goes after it.
  UnlockRaw(lock);
  if (replaced >= 0) ::close(replaced);
  if (holder >= 0) ::close(holder);
  ::_exit(0);
}

StatusPaths g_paths;

// Small requests (every usual one) are read here rather than into a mapping made for them.
alignas(char*) char g_request[4096];

}  // namespace

// The C library's clone, which posix_spawn calls; absent from other C libraries.
extern "C" int __clone3(void*, std::size_t, int (*)(void*), void*) __attribute__((weak));

namespace {

void WritePages(void* data, std::size_t len) {
  auto* p = static_cast<volatile char*>(data);
  for (std::size_t i = 0; i < len; i += 4096) p[i] = 0;
  p[len - 1] = 0;
}

// A restart waits for every page its start touches first, and on a virtual machine a first touch
// may cost tens of microseconds: while the monitor waits for its request, it touches the memory
// the start writes and runs (or maps) the C library code of the spawn that nothing before it ran.
void TouchWhatTheStartUses() {
  WritePages(&g_paths, sizeof g_paths);
  WritePages(g_request, sizeof g_request);
  (void)RehearseRecordRaw();
  static std::size_t (*volatile length)(const char*) = ::strlen;
  (void)length("x");
  int cancel = 0;
  if (::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel) == 0) ::pthread_setcancelstate(cancel, nullptr);
  if (__clone3) {
    const auto page = reinterpret_cast<std::uintptr_t>(&__clone3) & ~std::uintptr_t{4095};
    ::madvise(reinterpret_cast<void*>(page), 4096, MADV_POPULATE_READ);
  }
}

}  // namespace

int main() {
  // Nobody's child: the starter reaps this first process at once and never waits for the
  // monitor, which lives on in the fork.
  const pid_t monitor = ::fork();
  if (monitor != 0) ::_exit(monitor < 0 ? 1 : 0);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGUSR1}) ::sigaction(sig, &ign, nullptr);
  ::fcntl(kSocket, F_SETFD, FD_CLOEXEC);
  TouchWhatTheStartUses();

  ReadyRequest req{};
  if (!ReadAll(kSocket, &req.size, sizeof req.size)) ::_exit(0);
  SpawnReport report{-1, EPROTO, 0};
  int lock = -1;
  // A header of another size is another build's: refused before reading on, since its fields
  // and what follows them would be misread.
  if (req.size == sizeof req &&
      ReadAll(kSocket, reinterpret_cast<char*>(&req) + sizeof req.size, sizeof req - sizeof req.size)) {
    report.error = EINVAL;
    const std::uint64_t pointers = (std::uint64_t{req.argc} + req.envc + 2) * sizeof(char*);
    char** ptrs = nullptr;
    if (req.bytes <= kReadyRequestMax && req.argc >= 1 && req.argc + req.envc + kStatusPathCount <= req.bytes)
      ptrs = reinterpret_cast<char**>(pointers + req.bytes <= sizeof g_request ? g_request
                                                                               : MapBytes(pointers + req.bytes));
    char* const bytes = ptrs ? reinterpret_cast<char*>(ptrs) + pointers : nullptr;
    if (ptrs && ReadAll(kSocket, bytes, req.bytes)) {
      char* cursor = bytes;
      const char* const end = bytes + req.bytes;
      char** argv = ptrs;
      char** envp = ptrs + req.argc + 1;
      if (SplitPaths(cursor, end, g_paths) && SplitStrings(cursor, end, req.argc, argv) &&
          SplitStrings(cursor, end, req.envc, envp)) {
        lock = LockRaw(g_paths);
        report = StartIfStopped(g_paths, lock, argv, envp);
      }
    }
  }
  WriteAll(kSocket, &report, sizeof report);
  if (report.pid <= 0) {
    // A failed start is recorded by the starter under the lock: it is let go once the starter
    // is done with it.
    if (lock >= 0) {
      Go();
      UnlockRaw(lock);
    }
    ::_exit(1);
  }
  Supervise(g_paths, report.pid, lock,
            req.startTimeoutMSec > INT32_MAX ? INT32_MAX : static_cast<int>(req.startTimeoutMSec));
}
