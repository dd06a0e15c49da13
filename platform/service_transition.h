// How a service's status record changes: one pure function of (record, event). The callers
// observe the world (is the recorded process alive, which process asks, how did the service
// end), read the record under its lock, apply the event, and write what comes back; the
// function itself reads and writes nothing.
//
// It is async-signal-safe (no heap, no locks, no exceptions): the monitor applies the end of a
// service in a process forked from a possibly multi-threaded caller.
//
//   event          | refused when (record unchanged, `error` set)   | record after
//   ---------------+------------------------------------------------+---------------------------
//   Start          | the recorded process is alive: AlreadyRunning  | unchanged (nothing written)
//   Spawned        | -                                              | START_PENDING of the new
//                  |                                                | process, wait hint 2000
//   SpawnFailed    | -                                              | STOPPED with the start's
//                  |                                                | error, no process
//   Ended          | (ignored: another process's record by now)     | STOPPED; exit 0: no error;
//                  |                                                | exit n: service-specific n;
//                  |                                                | a signal: ProcessAborted;
//                  |                                                | a start that timed out:
//                  |                                                | RequestTimeout
//   Control        | unknown control: InvalidParameter;             | stop: STOP_PENDING, written
//                  | process not alive: NotActive;                  | once the stop signal went;
//                  | anything but interrogate while START_ or       | others: the control kept for
//                  | STOP_PENDING: CannotAcceptControl; not among   | the service (a pending
//                  | the accepted controls: InvalidServiceControl   | shutdown is never replaced),
//                  |                                                | written before the signal
//   Claim          | another live process owns it: AlreadyRunning   | START_PENDING of the caller
//   Report         | (ignored: not the caller's record)             | the reported state, codes,
//                  |                                                | check point and wait hint;
//                  |                                                | STOPPED drops a kept control
//   TakeControl    | (ignored: not the caller's, or none kept)      | the kept control cleared
#pragma once

#include "platform/service_control.h"
#include "platform/service_status.h"

#include <cstdint>

namespace quor::plat::status {

enum class StatusEventKind : std::uint8_t {
  Start, Spawned, SpawnFailed, Ended, Control, Claim, Report, TakeControl
};

struct StatusEvent {
  StatusEventKind kind;
  std::uint64_t pid;        // the process concerned (the asking one for Claim, Report, TakeControl)
  std::uint64_t starttime;  // Spawned, Claim: that process's start time
  bool live;                // Start, Control, Claim: whether the record's process is alive
  std::uint32_t control;    // Control: the requested control
  std::uint32_t win32;      // SpawnFailed: why; Ended: an error in place of the exit's
  int waitStatus;           // Ended: as waitpid gave it
  ServiceStatus reported;   // Report

  static StatusEvent Start(bool live) noexcept { return {StatusEventKind::Start, 0, 0, live}; }
  static StatusEvent Spawned(std::uint64_t pid, std::uint64_t starttime) noexcept {
    return {StatusEventKind::Spawned, pid, starttime};
  }
  static StatusEvent SpawnFailed(std::uint32_t win32) noexcept {
    return {StatusEventKind::SpawnFailed, 0, 0, false, 0, win32};
  }
  static StatusEvent Ended(std::uint64_t pid, int waitStatus, std::uint32_t win32 = 0) noexcept {
    return {StatusEventKind::Ended, pid, 0, false, 0, win32, waitStatus};
  }
  static StatusEvent Control(std::uint32_t control, bool live) noexcept {
    return {StatusEventKind::Control, 0, 0, live, control};
  }
  static StatusEvent Claim(std::uint64_t pid, std::uint64_t starttime, bool live) noexcept {
    return {StatusEventKind::Claim, pid, starttime, live};
  }
  static StatusEvent Report(std::uint64_t pid, const ServiceStatus& status) noexcept {
    return {StatusEventKind::Report, pid, 0, false, 0, 0, 0, status};
  }
  static StatusEvent TakeControl(std::uint64_t pid) noexcept { return {StatusEventKind::TakeControl, pid}; }

 private:
  StatusEvent(StatusEventKind k, std::uint64_t pid = 0, std::uint64_t starttime = 0, bool live = false,
              std::uint32_t control = 0, std::uint32_t win32 = 0, int waitStatus = 0,
              const ServiceStatus& reported = {}) noexcept
      : kind(k), pid(pid), starttime(starttime), live(live), control(control), win32(win32),
        waitStatus(waitStatus), reported(reported) {}
};

// What a Control asks the caller to send to the service's process.
enum class StatusSignal : std::uint8_t { None, Stop, Notify };

struct StatusTransition {
  StatusRecord record;       // the record after the event
  bool write = false;        // whether the caller writes `record`
  std::uint32_t error = 0;   // a ServiceErrors code when the event is refused (then no write)
  StatusSignal signal = StatusSignal::None;
  bool writeAfterSignal = false;  // Control: write only once the signal went
  std::uint32_t control = 0;      // TakeControl: the control taken (0: none)
};

StatusTransition NextStatus(const StatusRecord& record, const StatusEvent& event) noexcept;

}  // namespace quor::plat::status
