// The status record's raw reading, writing and locking: system calls on fixed buffers only,
// no heap, no exceptions. The service monitor program is built from these alone (with the
// record's transitions), without the C++ library.
#include "platform/service_status.h"

#include "platform/atomic_file.h"
#include "platform/proc_stat.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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

// Parses a whole record: every field once, each on a line of its own ending in a newline,
// nothing else. False otherwise (an empty file included).
bool ParseRecord(const char* buf, std::size_t len, StatusRecord& rec) {
  constexpr std::size_t kFieldCount = sizeof kFields / sizeof kFields[0];
  bool seen[kFieldCount] = {};
  std::size_t found = 0;
  const char* p = buf;
  const char* end = buf + len;
  while (p < end) {
    const char* line_end = p;
    while (line_end < end && *line_end != '\n') ++line_end;
    if (line_end == end) return false;  // cut short
    const char* eq = p;
    while (eq < line_end && *eq != '=') ++eq;
    if (eq == line_end || eq + 1 == line_end) return false;
    std::uint64_t v = 0;
    for (const char* d = eq + 1; d < line_end; ++d) {
      if (*d < '0' || *d > '9' || v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    }
    std::size_t i = 0;
    while (i < kFieldCount && !SafeKeyEquals(kFields[i].key, p, eq)) ++i;
    if (i == kFieldCount || seen[i]) return false;
    seen[i] = true;
    ++found;
    rec.*(kFields[i].field) = v;
    p = line_end + 1;
  }
  return found == kFieldCount;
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


}  // namespace

bool RehearseRecordRaw() {
  char buf[kRecordMax];
  StatusRecord rec;
  return ParseRecord(buf, FormatRecord(StatusRecord{}, buf, sizeof buf), rec);
}

// Async-signal-safe: reads the record; a missing file gives the stopped record, one that holds
// no whole record false.
bool ReadRecordRaw(const char* statusFile, StatusRecord& rec) {
  rec = StatusRecord{};
  int fd = ::open(statusFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  char buf[kRecordMax];
  std::size_t len = 0;
  bool failed = false;
  while (len < sizeof buf) {
    ssize_t r = ::read(fd, buf + len, sizeof buf - len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) failed = true;
    if (r <= 0) break;
    len += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (failed || len == sizeof buf) return false;
  StatusRecord parsed;
  if (!ParseRecord(buf, len, parsed)) return false;
  rec = parsed;
  return true;
}

// Async-signal-safe: replaces the record whole (atomic_file.h, not synced: a status outlives no
// restart of the machine). Returns an errno or 0.
int WriteRecordRaw(const StatusPaths& p, const StatusRecord& rec, int* replaced) {
  char buf[kRecordMax];
  const std::size_t len = FormatRecord(rec, buf, sizeof buf);
  return ReplaceFileRaw(p.temp, p.status, buf, len, 0600, replaced);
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

bool RecordIsLiveRaw(const StatusRecord& rec) {
  if (rec.state == SERVICE_STOPPED || rec.pid == 0 || rec.pid > INT32_MAX) return false;
  ProcStatRaw st;
  if (!ReadProcStatRaw(static_cast<pid_t>(rec.pid), st)) return false;
  // A zombie or a dead process has ended, although its entry may still be there.
  return !ProcStateGone(st.state) && st.start_time == rec.starttime;
}

int HoldInstanceRaw(const StatusPaths& p, off_t byte) {
  int fd = ::open(p.instance, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_SETLK, &fl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

pid_t InstanceHolderRaw(int fd, off_t byte) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return fl.l_pid;
}

}  // namespace quor::plat::status
