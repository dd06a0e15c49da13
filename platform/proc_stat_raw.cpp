// The reading of /proc/<pid>/stat, for the service monitor too (see proc_stat.h): plain system
// calls on a fixed buffer.
#include "platform/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace quor::plat {

bool ReadProcStatRaw(pid_t pid, ProcStatRaw& out) {
  if (pid <= 0) return false;
  // "/proc/<pid>/stat", the number written backwards first.
  char digits[12];
  int nd = 0;
  for (auto v = static_cast<std::uint64_t>(pid); v; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  char path[32] = "/proc/";
  std::size_t n = 6;
  while (nd) path[n++] = digits[--nd];
  for (const char* s = "/stat"; *s;) path[n++] = *s++;
  path[n] = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The fields up to the start time lie well within the first kilobyte (the command name has at
  // most 64 bytes).
  char buf[1024];
  std::size_t len = 0;
  bool failed = false;
  while (len < sizeof buf - 1) {
    const ssize_t r = ::read(fd, buf + len, sizeof buf - 1 - len);
    if (r < 0 && errno == EINTR) continue;
    // A process that ends while its file is read makes read() fail with ESRCH: it is gone.
    if (r < 0) failed = true;
    if (r <= 0) break;
    len += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (failed) return false;
  buf[len] = 0;
  // The command name may hold blanks, ')' and line ends: the fields are counted from the last ')'.
  const char* open = nullptr;
  const char* close = nullptr;
  for (std::size_t i = 0; i < len; ++i) {
    if (buf[i] == '(' && !open) open = buf + i;
    if (buf[i] == ')') close = buf + i;
  }
  if (!open || !close || close < open) return false;
  ProcStatRaw s;
  std::size_t c = 0;
  for (const char* q = open + 1; q < close && c < sizeof s.comm - 1; ++q) s.comm[c++] = *q;
  s.comm[c] = 0;
  const char* p = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == 0 || *p == '\n') return false;
    if (field == 3) s.state = *p;
    if (field == 5 || field == 6 || field == 14 || field == 15 || field == 22) {
      std::uint64_t v = 0;
      const char* d = p;
      for (; *d >= '0' && *d <= '9'; ++d) {
        if (v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<std::uint64_t>(*d - '0');
      }
      if (d == p || (*d != ' ' && *d != '\n' && *d != 0)) return false;
      if (field == 5 || field == 6) {
        (field == 5 ? s.pgrp : s.session) = static_cast<pid_t>(v);
      } else {
        (field == 14 ? s.user_time : field == 15 ? s.system_time : s.start_time) = v;
      }
      if (field == 22) {
        out = s;
        return true;
      }
    }
    while (*p && *p != ' ') ++p;
  }
  return false;
}

bool ForEachProcessRaw(bool (*visit)(pid_t pid, const ProcStatRaw& stat, void* context), void* context) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  bool more = true;
  bool read = true;
  while (more) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read = false;
    if (n <= 0) break;
    for (long at = 0; at < n && more;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::uint64_t pid = 0;
      const char* c = e->d_name;
      for (; *c >= '0' && *c <= '9' && pid < 0x7FFFFFFF; ++c) pid = pid * 10 + static_cast<std::uint64_t>(*c - '0');
      ProcStatRaw st;
      if (*c || pid == 0 || pid >= 0x7FFFFFFF || !ReadProcStatRaw(static_cast<pid_t>(pid), st)) continue;
      more = visit(static_cast<pid_t>(pid), st, context);
    }
  }
  ::close(dir);
  return read;
}

}  // namespace quor::plat
