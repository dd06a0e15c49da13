// The fields of /proc/<pid>/stat that this system reads: the state letter, the start time
// (what tells a process from a later one with the same id), the command name, the process group
// and session, and the CPU times.
//
// One reader: ReadProcStatRaw, system calls on a fixed buffer only (no heap, no exceptions), so
// that the service monitor, which holds no C++ library, reads the file as everyone else does;
// ReadProcStat is the same read for C++ callers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quor::plat {

// A zombie or a dead process ('x' is how kernels before 3.14 wrote dead): it has ended,
// although its entry may still be there.
constexpr bool ProcStateGone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

struct ProcStatRaw {
  char state = 0;                // field 3
  pid_t pgrp = 0;                // field 5: process group id
  pid_t session = 0;             // field 6: session id
  std::uint64_t user_time = 0;   // field 14: clock ticks in user mode
  std::uint64_t system_time = 0;  // field 15: clock ticks in kernel mode
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot
  char comm[64] = {};            // field 2, without its parentheses; cut to 63 bytes, NUL-ended
};

// Any state, zombies included; false when the process does not exist (also when it goes while
// its entry is read) or the line cannot be read.
bool ReadProcStatRaw(pid_t pid, ProcStatRaw& out);

// Calls visit(pid, its stat, context) for every process in /proc whose entry can be read, until
// visit returns false. System calls on a fixed buffer only, as ReadProcStatRaw. False when /proc
// cannot be read.
bool ForEachProcessRaw(bool (*visit)(pid_t pid, const ProcStatRaw& stat, void* context), void* context);

struct ProcStat {
  char state = 0;               // field 3
  pid_t pgrp = 0;               // field 5
  pid_t session = 0;            // field 6
  std::uint64_t user_time = 0;   // field 14: clock ticks in user mode
  std::uint64_t system_time = 0;  // field 15: clock ticks in kernel mode
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot
  std::string comm;             // field 2, without its parentheses

  bool Gone() const { return ProcStateGone(state); }
};

// As ReadProcStatRaw.
std::optional<ProcStat> ReadProcStat(pid_t pid);

}  // namespace quor::plat
