#include "platform/service_status.h"

#include "platform/proc_stat.h"
#include "platform/store.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ios>
#include <system_error>

namespace quor::plat::status {

namespace {

// The name as it appears in file names: upper case (names compare without case), every byte
// outside [A-Z0-9._-] as %XX.
void AppendFileStem(std::string& out, const std::string& name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// "<store>/services/<STEM>", joined as std::filesystem::path's operator/ would (no second
// separator after a root that ends in one).
std::string StatusPathBase(const std::string& name) {
  std::string base = MachineStoreRoot().native();
  if (base.back() != '/') base += '/';
  base += "services/";
  AppendFileStem(base, name);
  return base;
}

// The record's file and the one a new record is written to before it takes the record's name.
constexpr std::string_view kRecordSuffix = ".status";
constexpr std::string_view kTempSuffix = ".status.tmp";

void CopyPath(char* dst, std::string_view src) {
  if (src.size() >= sizeof StatusPaths::dir) throw EServiceControlError(ServiceErrors::InvalidName);
  std::memcpy(dst, src.data(), src.size());
  dst[src.size()] = 0;
}

}  // namespace

StatusPaths MakeStatusPaths(const std::string& name) {
  StatusPaths p{};
  MakeStatusPaths(name, p);
  return p;
}

void MakeStatusPaths(const std::string& name, StatusPaths& p) {
  std::string path = StatusPathBase(name);
  const std::size_t stem = path.size();
  CopyPath(p.dir, std::string_view(path).substr(0, path.rfind('/')));
  for (auto [dst, suffix] : {std::pair<char*, std::string_view>{p.status, kRecordSuffix}, {p.temp, kTempSuffix},
                             {p.lock, ".lock"}, {p.instance, ".instance"}}) {
    path.resize(stem);
    CopyPath(dst, path += suffix);
  }
}

std::string StatusFilePath(const std::string& name) {
  std::string file = StatusPathBase(name);
  // Refused as MakeStatusPaths refuses it: by the longest of the paths.
  if (file.size() + kTempSuffix.size() >= sizeof StatusPaths::temp)
    throw EServiceControlError(ServiceErrors::InvalidName);
  return file += kRecordSuffix;
}

EServiceControlError DamagedRecord(const char* statusFile) {
  return EServiceControlError(
      ServiceErrors::FileCorrupt,
      fmt::format("The status record {} of the service is damaged (empty or garbled); it tells nothing of "
                  "the service's process.",
                  statusFile));
}

namespace {

// This process's lock as a service, and the file it is on: closing any other descriptor of that
// file in this process would drop it.
std::mutex gInstanceMu;
int gInstanceFd = -1;
std::string gInstanceFile;

// The monitor's only child: the service.
pid_t ChildOf(pid_t monitor) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", monitor, monitor));
  pid_t child = 0;
  return in >> child ? child : 0;
}

}  // namespace

std::optional<ProcessHandle> FindServiceProcess(const StatusPaths& p) {
  std::lock_guard<std::mutex> guard(gInstanceMu);
  int fd = gInstanceFile == p.instance ? gInstanceFd : -1;
  const bool own = fd >= 0;
  if (!own) fd = ::open(p.instance, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  pid_t pid = InstanceHolderRaw(fd, kServiceByte);
  if (pid <= 0) {
    const pid_t monitor = InstanceHolderRaw(fd, kMonitorByte);
    pid = monitor > 0 ? ChildOf(monitor) : 0;
  }
  if (!own) ::close(fd);
  if (pid <= 0) return std::nullopt;
  try {
    return ProcessHandle::Open(pid);
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

void HoldInstanceAsService(const StatusPaths& p) noexcept {
  std::lock_guard<std::mutex> guard(gInstanceMu);
  if (gInstanceFd >= 0) return;
  gInstanceFd = HoldInstanceRaw(p, kServiceByte);
  if (gInstanceFd >= 0) gInstanceFile = p.instance;
}

std::uint64_t StartTimeOfAnyState(pid_t pid) {
  auto st = ReadProcStat(pid);
  return st ? st->start_time : 0;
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


// Reads without taking the lock: the record is replaced by rename, so a reader sees the old or
// the new one whole.
StatusRecord ReadRecord(const std::string& name) {
  const std::string file = StatusFilePath(name);
  StatusRecord rec;
  if (!ReadRecordRaw(file.c_str(), rec)) throw DamagedRecord(file.c_str());
  return rec;
}

bool StatusRecordExists(const std::string& name) {
  struct stat st {};
  return ::stat(StatusFilePath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void RemoveStatusFiles(const std::string& name) {
  std::string file = StatusFilePath(name);
  ::unlink(file.c_str());
  file.resize(file.size() - kRecordSuffix.size());
  ::unlink((file += kTempSuffix).c_str());
  // The lock file stays, and the instance file (its holders' locks are on it): removing it could let two lockers hold different files.
}

// ---- StatusLock ----


}  // namespace quor::plat::status
