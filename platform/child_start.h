// A child's start between fork (or vfork) and exec: the one way this layer starts a program.
//
// What the started program gets: every signal at its default disposition and an empty signal
// mask (emptied last, just before the exec, so no handler of the parent ever runs in the
// child); a session, or a process group, of its own when asked; the standard descriptors asked for (given ones
// duplicated, /dev/null where asked, the others kept); the working folder asked for; and no
// descriptor above 2 but one handed on as 3 when asked (the rest marked close-on-exec,
// whatever flags the parent's libraries set or forgot). The program is tried at each candidate path in turn, as a PATH search does (after
// EACCES a later one may still do). A stage that fails is reported with its errno and the child
// ends with 127, never running anything else.
//
// All of it runs in the child and is async-signal-safe: system calls only, on memory prepared
// before the fork. So must the caller's hook be: it runs in the child of a possibly
// multi-threaded parent, or in a vfork child that shares its parent's memory and stack, so it
// may not allocate, lock, or touch anything but what it was given.
#pragma once

#include <cstdint>

namespace quor::plat {

// The stages a start can fail at.
enum ChildStage : std::int32_t {
  kChildStdio = 2,
  kChildChdir = 3,
  kChildSession = 4,
  kChildExec = 5,
  kChildHook = 7,
  kChildGroup = 8,
};

// What a failed start reports. `pid` is 0: it is there for callers that send messages of their
// own on the same descriptor.
struct ChildReport {
  std::int32_t stage;
  std::int32_t error;
  std::int32_t pid;
};

struct ChildStart {
  const char* const* candidates = nullptr;  // program paths to try in order, null-terminated
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};  // put on 0, 1, 2; -1: kept, or /dev/null with null_stdio
  bool null_stdio = false;
  bool new_session = false;
  bool new_process_group = false;  // leader of a group of its own (implied by a new session)
  const char* working_directory = nullptr;  // null or empty: the parent's
  int pass_fd = -1;  // above 2; handed on to the program as descriptor 3 (the one kept above 2)
  int max_fd = 1024;  // bound of the close-on-exec marking where close_range is missing
  // Where a failure goes: written to report_fd (moved above 2 first, so the standard
  // descriptors never replace it; close-on-exec, so its end of file with nothing read means
  // the exec happened), and stored in *failure (a vfork child's parent reads it there).
  int report_fd = -1;
  volatile ChildReport* failure = nullptr;
  // The caller's addition, after the session and before the descriptors; async-signal-safe.
  // Returns 0 or the errno to report (stage kChildHook).
  int (*hook)(const void* context) = nullptr;
  const void* hook_context = nullptr;
};

// Runs in the child: sets it up as above and execs, or reports and ends with 127.
[[noreturn]] void RunChildStart(const ChildStart& start) noexcept;

}  // namespace quor::plat
