#include "platform/service_control.h"

#include "platform/proc_stat.h"
#include "platform/registry.h"
#include "platform/store.h"
#include "platform/unique_fd.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ios>
#include <optional>
#include <system_error>

extern char** environ;

namespace quor::plat {

std::string ServiceErrorText(std::uint32_t code) {
  switch (code) {
    case ServiceErrors::FileNotFound: return "The system cannot find the file specified.";
    case ServiceErrors::AccessDenied: return "Access is denied.";
    case ServiceErrors::InvalidParameter: return "The parameter is incorrect.";
    case ServiceErrors::InvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ServiceErrors::InvalidServiceControl:
      return "The requested control is not valid for this service.";
    case ServiceErrors::AlreadyRunning: return "An instance of the service is already running.";
    case ServiceErrors::ServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case ServiceErrors::DoesNotExist:
      return "The specified service does not exist as an installed service.";
    case ServiceErrors::CannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case ServiceErrors::NotActive: return "The service has not been started.";
    case ServiceErrors::ServiceSpecificError:
      return "The service has returned a service-specific error code.";
    case ServiceErrors::ProcessAborted: return "The process terminated unexpectedly.";
    case ServiceErrors::MarkedForDelete:
      return "The specified service has been marked for deletion.";
    case ServiceErrors::Exists: return "The specified service already exists.";
    case ServiceErrors::ServerUnavailable: return "The RPC server is unavailable.";
    default: return fmt::format("Unknown error {}.", code);
  }
}

namespace {

// ---- The status record ----
//
// Kept as "key=value" lines. Reading, formatting and writing it use no heap and only system
// calls, because the monitor process does it in a child forked from a possibly multi-threaded
// caller, where only async-signal-safe calls are allowed.

struct StatusRecord {
  std::uint64_t state = SERVICE_STOPPED;
  std::uint64_t controls = 0;
  std::uint64_t win32 = 0;
  std::uint64_t specific = 0;
  std::uint64_t checkpoint = 0;
  std::uint64_t waithint = 0;
  std::uint64_t pid = 0;
  std::uint64_t starttime = 0;
  std::uint64_t control = 0;  // pending shutdown / interrogate
};

struct FieldDef {
  const char* key;
  std::uint64_t StatusRecord::*field;
};
constexpr FieldDef kFields[] = {
    {"state", &StatusRecord::state},         {"controls", &StatusRecord::controls},
    {"win32", &StatusRecord::win32},         {"specific", &StatusRecord::specific},
    {"checkpoint", &StatusRecord::checkpoint}, {"waithint", &StatusRecord::waithint},
    {"pid", &StatusRecord::pid},             {"starttime", &StatusRecord::starttime},
    {"control", &StatusRecord::control},
};

constexpr std::size_t kRecordMax = 512;

std::size_t SafeStrLen(const char* s) {
  std::size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool SafeKeyEquals(const char* key, const char* begin, const char* end) {
  std::size_t n = SafeStrLen(key);
  if (static_cast<std::size_t>(end - begin) != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (key[i] != begin[i]) return false;
  return true;
}

// Parses what is there; unknown keys and malformed lines are skipped.
void ParseRecord(const char* buf, std::size_t len, StatusRecord& rec) {
  const char* p = buf;
  const char* end = buf + len;
  while (p < end) {
    const char* line_end = p;
    while (line_end < end && *line_end != '\n') ++line_end;
    const char* eq = p;
    while (eq < line_end && *eq != '=') ++eq;
    if (eq < line_end) {
      std::uint64_t v = 0;
      bool ok = eq + 1 < line_end;
      for (const char* d = eq + 1; d < line_end && ok; ++d) {
        if (*d < '0' || *d > '9' || v > (UINT64_MAX - 9) / 10) ok = false;
        else v = v * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      if (ok)
        for (const auto& f : kFields)
          if (SafeKeyEquals(f.key, p, eq)) rec.*(f.field) = v;
    }
    p = line_end + 1;
  }
}

std::size_t FormatRecord(const StatusRecord& rec, char* out, std::size_t cap) {
  std::size_t n = 0;
  auto put = [&](char c) {
    if (n < cap) out[n++] = c;
  };
  for (const auto& f : kFields) {
    for (const char* k = f.key; *k; ++k) put(*k);
    put('=');
    char digits[24];
    int nd = 0;
    std::uint64_t v = rec.*(f.field);
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (nd) put(digits[--nd]);
    put('\n');
  }
  return n;
}

// Paths of one service's status, prepared as fixed buffers for the monitor.
struct StatusPaths {
  char dir[4096];
  char status[4096];
  char temp[4096];
  char lock[4096];
};

// The name as it appears in file names: upper case (names compare without case), every byte
// outside [A-Z0-9._-] as %XX.
std::string FileStem(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

void CopyPath(char* dst, const std::string& src) {
  if (src.size() >= 4096) throw EServiceControlError(ServiceErrors::InvalidName);
  std::memcpy(dst, src.c_str(), src.size() + 1);
}

StatusPaths MakeStatusPaths(const std::string& name) {
  StatusPaths p{};
  std::filesystem::path dir = MachineStoreRoot() / "services";
  std::string stem = FileStem(name);
  CopyPath(p.dir, dir.string());
  CopyPath(p.status, (dir / (stem + ".status")).string());
  CopyPath(p.temp, (dir / (stem + ".status.tmp")).string());
  CopyPath(p.lock, (dir / (stem + ".lock")).string());
  return p;
}

// Async-signal-safe: reads the record; a missing or unreadable file gives the stopped record.
void ReadRecordRaw(const StatusPaths& p, StatusRecord& rec) {
  rec = StatusRecord{};
  int fd = ::open(p.status, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[kRecordMax];
  std::size_t len = 0;
  while (len < sizeof buf) {
    ssize_t r = ::read(fd, buf + len, sizeof buf - len);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    len += static_cast<std::size_t>(r);
  }
  ::close(fd);
  ParseRecord(buf, len, rec);
}

// Async-signal-safe: replaces the record (temporary file, then rename). Returns an errno or 0.
int WriteRecordRaw(const StatusPaths& p, const StatusRecord& rec) {
  char buf[kRecordMax];
  std::size_t len = FormatRecord(rec, buf, sizeof buf);
  int fd = ::open(p.temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  std::size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(fd, buf + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno ? errno : EIO;
      ::close(fd);
      return e;
    }
    off += static_cast<std::size_t>(w);
  }
  if (::close(fd) != 0) return errno;
  if (::rename(p.temp, p.status) != 0) return errno;
  return 0;
}

// Async-signal-safe: the exclusive lock on the service's lock file; -1 on failure.
int LockRaw(const StatusPaths& p) {
  int fd = ::open(p.lock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void UnlockRaw(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

std::uint64_t StartTimeOfAnyState(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st ? st->start_time : 0;
}

bool RecordIsLive(const StatusRecord& rec) {
  if (rec.state == SERVICE_STOPPED || rec.pid == 0 || rec.pid > INT32_MAX) return false;
  auto st = ReadProcStat(static_cast<pid_t>(rec.pid));
  return st && !st->Gone() && st->start_time == rec.starttime;
}

// The process of a record, or none when it has gone (also while it is being read).
std::optional<ProcessHandle> OpenRecordedProcess(const StatusRecord& rec) {
  if (rec.pid == 0 || rec.pid > INT32_MAX) return std::nullopt;
  try {
    return ProcessHandle::Open(static_cast<pid_t>(rec.pid), rec.starttime);
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

ServiceStatus ToStatus(const StatusRecord& rec) {
  ServiceStatus s;
  bool live = RecordIsLive(rec);
  if (rec.state < SERVICE_STOPPED || rec.state > SERVICE_PAUSED || !live) {
    s.CurrentState = SERVICE_STOPPED;
    if (rec.state != SERVICE_STOPPED) {
      // The process went without recording its end (killed while no monitor watched it).
      s.Win32ExitCode = ServiceErrors::ProcessAborted;
    } else {
      s.Win32ExitCode = static_cast<std::uint32_t>(rec.win32);
      s.ServiceSpecificExitCode = static_cast<std::uint32_t>(rec.specific);
    }
    return s;
  }
  s.CurrentState = static_cast<std::uint32_t>(rec.state);
  s.ControlsAccepted = static_cast<std::uint32_t>(rec.controls);
  s.Win32ExitCode = static_cast<std::uint32_t>(rec.win32);
  s.ServiceSpecificExitCode = static_cast<std::uint32_t>(rec.specific);
  s.CheckPoint = static_cast<std::uint32_t>(rec.checkpoint);
  s.WaitHint = static_cast<std::uint32_t>(rec.waithint);
  s.ProcessId = static_cast<std::uint32_t>(rec.pid);
  s.ProcessStartTime = rec.starttime;
  return s;
}

// The status lock of one service, held for a read-modify-write.
class StatusLock {
 public:
  explicit StatusLock(const std::string& name) : paths_(MakeStatusPaths(name)) {
    try {
      EnsurePrivateDirectory(paths_.dir);
    } catch (const std::system_error&) {
      throw EServiceControlError(ServiceErrors::AccessDenied);
    }
    fd_ = LockRaw(paths_);
    if (fd_ < 0) throw EServiceControlError(ServiceErrors::AccessDenied);
  }
  ~StatusLock() { UnlockRaw(fd_); }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

  StatusRecord Read() const {
    StatusRecord rec;
    ReadRecordRaw(paths_, rec);
    return rec;
  }
  void Write(const StatusRecord& rec) const {
    if (int e = WriteRecordRaw(paths_, rec); e != 0)
      throw EServiceControlError(ServiceErrors::AccessDenied,
                                 fmt::format("{} ({})", ServiceErrorText(ServiceErrors::AccessDenied),
                                             std::strerror(e)));
  }
  const StatusPaths& Paths() const { return paths_; }
  int Fd() const { return fd_; }

 private:
  StatusPaths paths_;
  int fd_ = -1;
};

// Reads without taking the lock: the record is replaced by rename, so a reader sees the old or
// the new one whole.
StatusRecord ReadRecord(const std::string& name) {
  StatusPaths p = MakeStatusPaths(name);
  StatusRecord rec;
  ReadRecordRaw(p, rec);
  return rec;
}

bool StatusRecordExists(const std::string& name) {
  struct stat st {};
  return ::stat(MakeStatusPaths(name).status, &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveStatusFiles(const std::string& name) {
  StatusPaths p = MakeStatusPaths(name);
  ::unlink(p.status);
  ::unlink(p.temp);
  // The lock file stays: removing it could let two lockers hold different files.
}

}  // namespace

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

  // vfork: the service's process exists at once, without a copy of this one's memory; the child
  // makes only system calls until its exec.
  pid_t child = ::vfork();
  if (child == 0) RunServiceChild(program, argv, envp, info_fd);
  std::int32_t reported = child;  // -1 tells the caller that the fork failed
  WriteAll(info_fd, &reported, sizeof reported);
  if (child < 0) {
    std::int32_t err = errno;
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
  if (rec.pid == static_cast<std::uint64_t>(child)) {
    rec.state = SERVICE_STOPPED;
    rec.controls = 0;
    rec.checkpoint = 0;
    rec.waithint = 0;
    rec.control = 0;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      rec.win32 = 0;
      rec.specific = 0;
    } else if (WIFEXITED(status)) {
      rec.win32 = ServiceErrors::ServiceSpecificError;
      rec.specific = static_cast<std::uint64_t>(WEXITSTATUS(status));
    } else {
      rec.win32 = ServiceErrors::ProcessAborted;
      rec.specific = 0;
    }
    WriteRecordRaw(paths, rec);
  }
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
  constexpr std::size_t kStack = 256 * 1024;
  std::vector<char> stack(kStack);
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &m.mask);
  const pid_t mid = ::clone(RunMid, stack.data() + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &m);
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

  StatusRecord rec;
  rec.pid = static_cast<std::uint64_t>(pid);
  rec.starttime = StartTimeOfAnyState(pid);
  if (failed) {
    rec.state = SERVICE_STOPPED;
    rec.win32 = Win32OfErrno(err);
    rec.pid = 0;  // the monitor finds no match and leaves this record alone
    lock.Write(rec);
    throw EServiceControlError(Win32OfErrno(err));
  }
  rec.state = SERVICE_START_PENDING;
  rec.waithint = 2000;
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

}  // namespace

// ---- Configuration in the registry ----

namespace {

constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";

std::uint32_t RegCodeToService(long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return ServiceErrors::DoesNotExist;
    case ERROR_ACCESS_DENIED: return ServiceErrors::AccessDenied;
    default: return static_cast<std::uint32_t>(code);
  }
}

[[noreturn]] void ThrowRegistry(long code) {
  std::uint32_t c = RegCodeToService(code);
  std::string text = ServiceErrorText(c);
  if (c == static_cast<std::uint32_t>(code) && code != ERROR_ACCESS_DENIED) {
    text = RegistryErrorText(code);
    std::string problem = LastRegistryProblem();
    if (!problem.empty()) text += " (" + problem + ")";
  }
  throw EServiceControlError(c, text);
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool HasValue(const RegistryKey& key, std::string_view name) {
  std::uint32_t type = 0, size = 0;
  return key.QueryValue(name, &type, nullptr, &size) == ERROR_SUCCESS;
}

std::string ReadText(const RegistryKey& key, std::string_view name) {
  RegistryValue v;
  if (key.GetValue(name, v) != ERROR_SUCCESS) return {};
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return {};
  return DecodeRegString(v.data);
}

std::uint32_t ReadDword(const RegistryKey& key, std::string_view name, std::uint32_t def) {
  RegistryValue v;
  if (key.GetValue(name, v) != ERROR_SUCCESS || v.type != REG_DWORD || v.data.size() != 4)
    return def;
  return static_cast<std::uint32_t>(v.data[0]) | static_cast<std::uint32_t>(v.data[1]) << 8 |
         static_cast<std::uint32_t>(v.data[2]) << 16 | static_cast<std::uint32_t>(v.data[3]) << 24;
}

bool IsServiceKey(const RegistryKey& key) {
  return HasValue(key, "ImagePath") && HasValue(key, "Type");
}

// Opens the configuration key of a service; the name found is the key's own (stored case).
long OpenServiceKey(const std::string& name, std::uint32_t access, RegistryKey& key,
                    std::string* storedName = nullptr) {
  if (!ValidServiceName(name)) return ERROR_FILE_NOT_FOUND;
  long rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), access, key);
  if (rc != ERROR_SUCCESS) return rc;
  if (!IsServiceKey(key)) {
    key.Close();
    return ERROR_FILE_NOT_FOUND;
  }
  if (storedName) {
    std::string path;
    if (key.QueryPath(path) == ERROR_SUCCESS) {
      auto pos = path.find_last_of('\\');
      *storedName = pos == std::string::npos ? path : path.substr(pos + 1);
    } else {
      *storedName = name;
    }
  }
  return ERROR_SUCCESS;
}

// A service marked for deletion goes once its process has ended. True when it went (or was
// not marked); false while its process still runs.
bool SettleDeletion(const std::string& name, const RegistryKey& key) {
  if (ReadDword(key, "DeleteFlag", 0) == 0) return true;
  if (RecordIsLive(ReadRecord(name))) return false;
  RegistryKey services;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_ALL_ACCESS, services) ==
      ERROR_SUCCESS)
    services.DeleteSubKeyTree(name);
  RemoveStatusFiles(name);
  return true;
}

}  // namespace

std::string ServiceKeyPath(const std::string& name) {
  return std::string(kServicesPath) + "\\" + name;
}

// ---- ServiceControlManager ----

ServiceControlManager ServiceControlManager::Open(const std::string& machine) {
  if (!machine.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string m = machine;
    while (!m.empty() && m[0] == '\\') m.erase(0, 1);
    if (CompareRegistryNames(m, host) != 0 && CompareRegistryNames(m, "localhost") != 0 &&
        m != "." && m != "127.0.0.1")
      throw EServiceControlError(ServiceErrors::ServerUnavailable);
  }
  return ServiceControlManager();
}

ServiceHandle ServiceControlManager::OpenService(const std::string& name) const {
  RegistryKey key;
  std::string stored;
  long rc = OpenServiceKey(name, KEY_READ, key, &stored);
  // Only the registry's "no such key" is an answer. When the hive cannot be read, a service
  // with a status record can still be queried and stopped; what needs its configuration
  // fails later with the registry's error.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && StatusRecordExists(name))
    return ServiceHandle(name);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  if (ReadDword(key, "DeleteFlag", 0) != 0) {
    key.Close();
    RegistryKey again;
    if (OpenServiceKey(stored, KEY_READ, again) == ERROR_SUCCESS && SettleDeletion(stored, again))
      throw EServiceControlError(ServiceErrors::DoesNotExist);
    throw EServiceControlError(ServiceErrors::MarkedForDelete);
  }
  return ServiceHandle(stored);
}

ServiceHandle ServiceControlManager::CreateService(const std::string& name,
                                                   const std::string& displayName,
                                                   const std::string& binaryPath,
                                                   std::uint32_t startType) const {
  if (!ValidServiceName(name)) throw EServiceControlError(ServiceErrors::InvalidName);
  if (binaryPath.empty() || startType > SERVICE_DISABLED)
    throw EServiceControlError(ServiceErrors::InvalidParameter);
  {
    RegistryKey existing;
    std::string stored;
    if (OpenServiceKey(name, KEY_READ, existing, &stored) == ERROR_SUCCESS) {
      if (ReadDword(existing, "DeleteFlag", 0) == 0)
        throw EServiceControlError(ServiceErrors::Exists);
      if (!SettleDeletion(stored, existing))
        throw EServiceControlError(ServiceErrors::MarkedForDelete);
    }
  }
  RegistryTransaction tx(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  RegistryKey key;
  bool created = false;
  long rc = RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, key);
  RegistryKey svc;
  if (rc == ERROR_SUCCESS) rc = key.CreateSubKey(ServiceKeyPath(name), KEY_ALL_ACCESS, svc, &created);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  if (IsServiceKey(svc)) throw EServiceControlError(ServiceErrors::Exists);
  auto setText = [&](const char* n, const std::string& v) {
    auto bytes = EncodeRegString(v);
    return svc.SetValue(n, REG_SZ, bytes);
  };
  auto setDword = [&](const char* n, std::uint32_t v) {
    auto bytes = EncodeRegDword(v);
    return svc.SetValue(n, REG_DWORD, bytes);
  };
  for (long r : {setDword("Type", SERVICE_WIN32_OWN_PROCESS), setDword("Start", startType),
                 setDword("ErrorControl", SERVICE_ERROR_NORMAL),
                 setText("ImagePath", binaryPath),
                 setText("DisplayName", displayName.empty() ? name : displayName),
                 setText("ObjectName", "LocalSystem")})
    if (r != ERROR_SUCCESS) ThrowRegistry(r);
  try {
    tx.Commit();
  } catch (const ERegistryException& e) {
    throw EServiceControlError(ServiceErrors::AccessDenied, e.what());
  }
  {
    StatusLock lock(name);
    RemoveStatusFiles(name);
  }
  return ServiceHandle(name);
}

std::vector<std::string> ServiceControlManager::ServiceNames() const {
  std::vector<std::string> out;
  RegistryKey services;
  long rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_READ, services);
  if (rc == ERROR_FILE_NOT_FOUND) return out;
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  std::vector<std::string> names;
  rc = services.GetSubKeyNames(names);
  if (rc == ERROR_KEY_DELETED) return out;
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  for (const auto& n : names) {
    RegistryKey key;
    rc = services.OpenSubKey(n, KEY_READ, key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED) continue;  // went while listing
    if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
    if (!IsServiceKey(key)) continue;
    if (ReadDword(key, "DeleteFlag", 0) != 0) {
      key.Close();
      RegistryKey again;
      if (services.OpenSubKey(n, KEY_READ, again) == ERROR_SUCCESS && SettleDeletion(n, again))
        continue;
    }
    out.push_back(n);
  }
  return out;
}

// ---- ServiceHandle ----

ServiceStatus ServiceHandle::QueryStatus() const { return ToStatus(ReadRecord(name_)); }

ServiceConfig ServiceHandle::QueryConfig() const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_READ, key);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  ServiceConfig c;
  c.ServiceType = ReadDword(key, "Type", SERVICE_WIN32_OWN_PROCESS);
  c.StartType = ReadDword(key, "Start", SERVICE_DEMAND_START);
  c.ErrorControl = ReadDword(key, "ErrorControl", SERVICE_ERROR_NORMAL);
  c.BinaryPathName = ReadText(key, "ImagePath");
  c.LoadOrderGroup = ReadText(key, "Group");
  c.TagId = ReadDword(key, "Tag", 0);
  std::string start = ReadText(key, "ObjectName");
  c.ServiceStartName = start.empty() ? "LocalSystem" : start;
  c.DisplayName = ReadText(key, "DisplayName");
  if (c.DisplayName.empty()) c.DisplayName = name_;
  return c;
}

std::string ServiceHandle::QueryDescription() const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_READ, key);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  return ReadText(key, "Description");
}

void ServiceHandle::SetDescription(const std::string& description) const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_READ | KEY_WRITE, key);
  if (rc == ERROR_SUCCESS) {
    auto bytes = EncodeRegString(description);
    rc = key.SetValue("Description", REG_SZ, bytes);
  }
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
}

ServiceStatus ServiceHandle::Start() const {
  ServiceConfig config = QueryConfig();
  if (config.StartType == SERVICE_DISABLED)
    throw EServiceControlError(ServiceErrors::ServiceDisabled);
  std::vector<std::string> args = SplitArguments(config.BinaryPathName);
  StatusLock lock(name_);
  if (RecordIsLive(lock.Read())) throw EServiceControlError(ServiceErrors::AlreadyRunning);
  return SpawnService(lock, args);
}

ServiceStatus ServiceHandle::Control(std::uint32_t control) const {
  if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE &&
      control != SERVICE_CONTROL_SHUTDOWN && control != SERVICE_CONTROL_PAUSE &&
      control != SERVICE_CONTROL_CONTINUE)
    throw EServiceControlError(ServiceErrors::InvalidParameter);
  StatusLock lock(name_);
  StatusRecord rec = lock.Read();
  if (!RecordIsLive(rec)) throw EServiceControlError(ServiceErrors::NotActive);
  std::uint32_t needed = control == SERVICE_CONTROL_STOP       ? SERVICE_ACCEPT_STOP
                         : control == SERVICE_CONTROL_SHUTDOWN ? SERVICE_ACCEPT_SHUTDOWN
                         : control == SERVICE_CONTROL_INTERROGATE ? 0
                                                                  : SERVICE_ACCEPT_PAUSE_CONTINUE;
  if (control != SERVICE_CONTROL_INTERROGATE) {
    if (rec.state == SERVICE_START_PENDING || rec.state == SERVICE_STOP_PENDING)
      throw EServiceControlError(ServiceErrors::CannotAcceptControl);
    if ((rec.controls & needed) == 0)
      throw EServiceControlError(ServiceErrors::InvalidServiceControl);
  }
  auto process = OpenRecordedProcess(rec);
  if (!process) throw EServiceControlError(ServiceErrors::NotActive);
  bool sent = false;
  try {
    if (control == SERVICE_CONTROL_STOP) {
      sent = process->Signal(SIGTERM);
      if (sent) {
        rec.state = SERVICE_STOP_PENDING;
        rec.controls = 0;
        rec.checkpoint = 0;
        rec.waithint = 0;
        lock.Write(rec);
      }
    } else {
      // An interrogation must not replace a shutdown the service has not taken yet; handling
      // the shutdown reports the status anyway.
      if (rec.control != SERVICE_CONTROL_SHUTDOWN) rec.control = control;
      lock.Write(rec);
      sent = process->Signal(SIGUSR1);
    }
  } catch (const std::system_error&) {
    throw EServiceControlError(ServiceErrors::AccessDenied);
  }
  if (!sent) throw EServiceControlError(ServiceErrors::NotActive);
  return ToStatus(rec);
}

void ServiceHandle::Delete() const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_ALL_ACCESS, key);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  if (ReadDword(key, "DeleteFlag", 0) != 0)
    throw EServiceControlError(ServiceErrors::MarkedForDelete);
  StatusLock lock(name_);
  if (RecordIsLive(lock.Read())) {
    auto bytes = EncodeRegDword(1);
    rc = key.SetValue("DeleteFlag", REG_DWORD, bytes);
    if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
    return;
  }
  key.Close();
  RegistryKey services;
  rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_ALL_ACCESS, services);
  if (rc == ERROR_SUCCESS) rc = services.DeleteSubKeyTree(name_);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  RemoveStatusFiles(name_);
}

std::optional<ProcessHandle> ServiceHandle::OpenProcess() const {
  StatusRecord rec = ReadRecord(name_);
  if (rec.state == SERVICE_STOPPED) return std::nullopt;
  return OpenRecordedProcess(rec);
}

// ---- ServiceStatusReporter ----

void ServiceStatusReporter::Claim() {
  StatusLock lock(name_);
  StatusRecord rec = lock.Read();
  pid_t self = ::getpid();
  if (RecordIsLive(rec) && rec.pid != static_cast<std::uint64_t>(self))
    throw EServiceControlError(ServiceErrors::AlreadyRunning);
  StatusRecord mine;
  mine.state = SERVICE_START_PENDING;
  mine.pid = static_cast<std::uint64_t>(self);
  mine.starttime = StartTimeOfAnyState(self);
  mine.waithint = 2000;
  lock.Write(mine);
}

bool ServiceStatusReporter::Report(const ServiceStatus& status) {
  StatusLock lock(name_);
  StatusRecord rec = lock.Read();
  pid_t self = ::getpid();
  if (rec.pid != static_cast<std::uint64_t>(self)) return false;
  rec.state = status.CurrentState;
  rec.controls = status.ControlsAccepted;
  rec.win32 = status.Win32ExitCode;
  rec.specific = status.ServiceSpecificExitCode;
  rec.checkpoint = status.CheckPoint;
  rec.waithint = status.WaitHint;
  if (status.CurrentState == SERVICE_STOPPED) rec.control = 0;
  lock.Write(rec);
  return true;
}

std::uint32_t ServiceStatusReporter::TakeControl() {
  StatusLock lock(name_);
  StatusRecord rec = lock.Read();
  if (rec.pid != static_cast<std::uint64_t>(::getpid()) || rec.control == 0) return 0;
  auto control = static_cast<std::uint32_t>(rec.control);
  rec.control = 0;
  lock.Write(rec);
  return control;
}

}  // namespace quor::plat
