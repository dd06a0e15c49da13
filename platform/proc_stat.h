// The fields of /proc/<pid>/stat that this system reads: the state letter, the start time
// (what tells a process from a later one with the same id) and the command name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quor::plat {

struct ProcStat {
  char state = 0;               // field 3
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot
  std::string comm;             // field 2, without its parentheses

  // A zombie or a dead process ('x' is how kernels before 3.14 wrote dead): it has ended,
  // although its entry may still be there.
  bool Gone() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

// Any state, zombies included; none when the process does not exist (also when it goes while
// its entry is read) or the line cannot be read.
std::optional<ProcStat> ReadProcStat(pid_t pid);

}  // namespace quor::plat
