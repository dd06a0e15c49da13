#include "platform/proc_stat.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quor::plat {

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Plain system calls: a process that ends while its file is read makes read() fail with
  // ESRCH, which a stream buffer would turn into an exception instead of "gone".
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // Read whole: a process may give itself a name with a line end in it.
  std::string line;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  // The command name may hold blanks and ')': the fields are counted from the last ')'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.comm = line.substr(open + 1, close - open - 1);
  const char* p = line.c_str() + close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == 0 || *p == '\n') return std::nullopt;
    if (field == 3) s.state = *p;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      s.start_time = std::strtoull(p, &end, 10);
      if (end == p || errno != 0 || (*end != ' ' && *end != '\n' && *end != 0)) return std::nullopt;
      return s;
    }
    while (*p && *p != ' ') ++p;
  }
  return std::nullopt;
}

}  // namespace quor::plat
