#include "platform/service_status.h"

#include "platform/atomic_file.h"
#include "platform/proc_stat.h"
#include "platform/store.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ios>
#include <system_error>

namespace quor::plat::status {

namespace {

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

}  // namespace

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

// Async-signal-safe: replaces the record whole (atomic_file.h, not synced: a status outlives no
// restart of the machine). Returns an errno or 0.
int WriteRecordRaw(const StatusPaths& p, const StatusRecord& rec) {
  char buf[kRecordMax];
  const std::size_t len = FormatRecord(rec, buf, sizeof buf);
  return ReplaceFileRaw(p.temp, p.status, buf, len, 0600);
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

// ---- StatusLock ----


}  // namespace quor::plat::status
