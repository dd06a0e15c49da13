// Processes: starting programs, the process list, and signalling a known process.
//
// Start: an argument vector, never a shell. The child inherits no descriptor above 2 (closed in
// the child, whatever close-on-exec flags the libraries of this process set or forgot), starts
// with an empty signal mask and default dispositions, and a program that cannot be started (not
// found, not executable, bad working folder) is an error in the caller, with the system's text,
// not a child that exits 127.
//
// Identity: a process id alone names a process only until it is reused. Everything here that
// signals takes the process's start time (clock ticks since boot, as /proc gives it) along with
// the id, and signals through a pidfd opened before the start time is compared, so a recycled
// id is never hit. A process id of 0 or less is never signalled (kill() would reach a whole
// process group).
#pragma once

#include "platform/exception.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::plat {

// A program could not be started. Code() is the errno value behind it (ENOENT for a missing
// program or folder), so callers can map it to their own numbers.
class EProcessStartError : public quor::Exception {
 public:
  EProcessStartError(const std::string& message, int code) : quor::Exception(message), code_(code) {}
  const char* ClassName() const noexcept override { return "EProcessStartError"; }
  int Code() const noexcept { return code_; }

 private:
  int code_;
};

struct SpawnOptions {
  // argv[0] names the program: a path (anything with a '/') is used as it is; a bare name is
  // looked up in PATH when search_path is set, otherwise taken relative to the working folder.
  std::vector<std::string> argv;
  bool search_path = false;
  // Empty: the caller's current folder.
  std::filesystem::path working_directory;
  // Variables set (or replaced) in the child's environment, on top of the caller's.
  std::map<std::string, std::string> set_environment;
  // Descriptors for the child's stdin/stdout/stderr; -1 keeps the caller's (or /dev/null when
  // detached). They are duplicated, the caller still owns them.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Own session (setsid), stdio on /dev/null unless given above, and not a child of the caller
  // (started through an intermediate process that exits at once, so no caller ever has to reap
  // it). The result then cannot be waited for; use ProcessHandle to watch or signal it.
  bool detached = false;
  // A process group of its own, led by the child (not with `detached`, whose session is a group
  // of its own anyway): SignalGroup and EndGroup then reach whatever the program starts, as long
  // as that does not leave the group itself.
  bool own_process_group = false;
};

// A started process. For a non-detached start the object owns the child: Wait() reaps exactly
// this child (never a catch-all wait), and the destructor reaps it if it has already ended (a
// child still running is left running and reaped by nobody until the caller's process ends;
// call Wait() where that matters). Move-only.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t Pid() const { return pid_; }
  std::uint64_t StartTime() const { return start_time_; }
  bool Detached() const { return detached_; }

  // Blocks until the child ends; returns its wait status (use WIFEXITED & co.). Repeated calls
  // return the same status. Throws std::logic_error for a detached process.
  int Wait();
  // Waits at most `timeout`; nullopt while the child still runs.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // Sends `sig` to the child unless it has already been reaped; true when sent.
  bool Signal(int sig);
  // Waits at most `timeout` for the child to end, without reaping it: its ended entry (a zombie)
  // keeps its id, and the id of the group it leads, from being given to another process until
  // Wait reaps it. True once it has ended. Throws std::logic_error for a detached process.
  bool Ended(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
  // For a start with own_process_group, while the child is unreaped: whether a process of its
  // group still runs (the child included, zombies not). Once the child is reaped the group's id
  // may name another group: false. Throws std::logic_error without a group of its own.
  bool GroupRunning() const;
  // The same: sends `sig` to every process of the child's group, the child's own end
  // notwithstanding; false when none took it, and, without sending, once the child is reaped.
  bool SignalGroup(int sig);
  // Ends the child's group: SIGTERM to all of it, SIGKILL to what still runs after `grace`, and
  // the child reaped last, so that its id holds the group's until then. True when the whole
  // group had ended within the grace (also when the child was already reaped: nothing is reached).
  bool EndGroup(std::chrono::milliseconds grace);

 private:
  friend ChildProcess StartProcess(const SpawnOptions& options);
  void Reset() noexcept;
  pid_t pid_ = 0;
  std::uint64_t start_time_ = 0;
  int pidfd_ = -1;
  bool detached_ = false;
  bool own_group_ = false;
  std::optional<int> status_;
};

// Starts a program. Throws EProcessStartError (missing program or folder, exec failure) or
// std::invalid_argument (empty argv).
ChildProcess StartProcess(const SpawnOptions& options);

// The exit code a wait status stands for: the exit status, or 128 + signal number.
int ExitCodeOfStatus(int wait_status);

struct ProcessInfo {
  pid_t pid = 0;
  std::string name;             // executable file name (no folder); the kernel's comm when unreadable
  std::uint64_t start_time = 0; // clock ticks since boot
};

// Every process in /proc, zombies left out, in ascending process id.
std::vector<ProcessInfo> ListProcesses();

// True when a process with this id exists and is not a zombie. Always false for pid <= 0.
bool IsProcessRunning(pid_t pid);

// True when a process of the group `pgid` runs (zombies left out), and when /proc cannot be read.
// Always false for pgid <= 0. Whose group the id names is the caller's to make sure of.
bool ProcessGroupRunning(pid_t pgid);

// The process's start time in clock ticks since boot; nullopt when there is no such process
// (or it is a zombie) or pid <= 0.
std::optional<std::uint64_t> ProcessStartTime(pid_t pid);

// A running process held by id and start time, through a pidfd where the kernel offers one.
// Once opened, signals reach this process or nothing: never a process that later got its id.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Opens the process with this id when it runs (not a zombie) and, when expected_start_time is
  // given, started at that time. nullopt otherwise, and always for pid <= 0.
  static std::optional<ProcessHandle> Open(pid_t pid,
                                           std::optional<std::uint64_t> expected_start_time = {});

  pid_t Pid() const { return pid_; }
  std::uint64_t StartTime() const { return start_time_; }
  // Whether signals go through a pidfd (false on the fallback path).
  bool UsesPidfd() const { return pidfd_ >= 0; }
  // The pidfd, for waits on several descriptors at once (it polls readable once the process
  // has ended); -1 on the fallback path. The handle keeps owning it.
  int Fd() const { return pidfd_; }

  // Still running (not a zombie) and still the process that was opened.
  bool IsRunning() const;
  // Sends `sig`. False when the process has ended (or its id now names another process).
  // Throws std::system_error when the kernel refuses (EPERM).
  bool Signal(int sig) const;
  // Waits until the process has ended or `timeout` has passed; true when it has ended.
  bool WaitForExit(std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = 0;
  std::uint64_t start_time_ = 0;
  int pidfd_ = -1;
};

// Opens and signals in one call: false when pid <= 0, the process is gone, or its start time
// differs from `start_time`. Throws std::system_error when the kernel refuses.
bool SignalProcess(pid_t pid, std::uint64_t start_time, int sig);

// Test seam: true makes ProcessHandle behave as on a kernel without pidfds (ENOSYS), so the
// fallback through kill() after the start-time check is exercised.
void SetPidfdDisabledForTesting(bool disabled);

// Splits an action's argument string into arguments without any shell: blanks (space, tab,
// line ends) separate; double quotes group and are removed ("" is an empty argument); \" is a
// literal quote, any other backslash is kept as it is; ' ; $ * | ` and the like are plain
// characters; nothing is expanded. An unterminated quote runs to the end of the text.
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace quor::plat
