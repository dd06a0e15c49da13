/*
 * Picks the next status record from the present one and an event: NextStatus switches on the
 * event's kind and leaves the longer cases to a helper each. The helpers change a copy and return
 * it through Unchanged, Refused or Written, so a result never carries both a write and an error.
 * Nothing is remembered between calls, so a caller that lets go of the record's lock between its
 * read and its write can overwrite another process's change.
 */
#include "platform/service_transition.h"

#include <sys/wait.h>

namespace quor::plat::status {

namespace {

// Stands in a fresh start-pending record until the service's first Report puts its own wait hint
// there.
constexpr std::uint64_t kStartWaitHint = 2000;

StatusTransition Unchanged(const StatusRecord& rec) noexcept {
  StatusTransition t;
  t.record = rec;
  return t;
}

StatusTransition Refused(const StatusRecord& rec, std::uint32_t error) noexcept {
  StatusTransition t = Unchanged(rec);
  t.error = error;
  return t;
}

StatusTransition Written(const StatusRecord& rec) noexcept {
  StatusTransition t;
  t.record = rec;
  t.write = true;
  return t;
}

// A process starting as the service: a record of its own, nothing kept of the one before.
StatusRecord Starting(std::uint64_t pid, std::uint64_t starttime) noexcept {
  StatusRecord r;
  r.state = SERVICE_START_PENDING;
  r.pid = pid;
  r.starttime = starttime;
  r.waithint = kStartWaitHint;
  return r;
}

// The pid and start time stay in the stopped record, so a second Ended for the same pid still
// matches and sets the codes anew.
StatusTransition Ended(const StatusRecord& rec, const StatusEvent& e) noexcept {
  if (rec.pid != e.pid) return Unchanged(rec);
  StatusRecord r = rec;
  r.state = SERVICE_STOPPED;
  r.controls = r.checkpoint = r.waithint = r.control = 0;
  r.win32 = r.specific = 0;
  // An error given by the caller wins over the wait status. Otherwise exit code 3 gives
  // ServiceSpecificError with specific 3, death by a signal gives ProcessAborted with specific 0,
  // and exit code 0 leaves both fields at the zeros set above.
  if (e.win32 != 0) {
    r.win32 = e.win32;
  } else if (WIFEXITED(e.waitStatus) && WEXITSTATUS(e.waitStatus) != 0) {
    r.win32 = ServiceErrors::ServiceSpecificError;
    r.specific = static_cast<std::uint64_t>(WEXITSTATUS(e.waitStatus));
  } else if (!WIFEXITED(e.waitStatus)) {
    r.win32 = ServiceErrors::ProcessAborted;
  }
  return Written(r);
}

std::uint32_t NeededAcceptance(std::uint32_t control) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP: return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_SHUTDOWN: return SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_ACCEPT_PAUSE_CONTINUE;
    default: return 0;
  }
}

StatusTransition Control(const StatusRecord& rec, const StatusEvent& e) noexcept {
  const std::uint32_t c = e.control;
  // The order of the checks decides which error is seen: an unknown control for a dead process
  // gives InvalidParameter, not NotActive.
  if (c != SERVICE_CONTROL_STOP && c != SERVICE_CONTROL_INTERROGATE && c != SERVICE_CONTROL_SHUTDOWN &&
      c != SERVICE_CONTROL_PAUSE && c != SERVICE_CONTROL_CONTINUE)
    return Refused(rec, ServiceErrors::InvalidParameter);
  if (!e.live) return Refused(rec, ServiceErrors::NotActive);
  // Interrogate has no acceptance bit, so NeededAcceptance gives 0 for it and the mask test below
  // would refuse it every time.
  if (c != SERVICE_CONTROL_INTERROGATE) {
    if (rec.state == SERVICE_START_PENDING || rec.state == SERVICE_STOP_PENDING)
      return Refused(rec, ServiceErrors::CannotAcceptControl);
    if ((rec.controls & NeededAcceptance(c)) == 0) return Refused(rec, ServiceErrors::InvalidServiceControl);
  }
  StatusRecord r = rec;
  StatusTransition t;
  if (c == SERVICE_CONTROL_STOP) {
    r.state = SERVICE_STOP_PENDING;
    r.controls = r.checkpoint = r.waithint = 0;
    t = Written(r);
    t.signal = StatusSignal::Stop;
    // If the signal cannot be sent, the record keeps its old state instead of showing a stop that
    // the service never heard of.
    t.writeAfterSignal = true;
    return t;
  }
  // An interrogation must not replace a shutdown the service has not taken yet; handling the
  // shutdown reports the status anyway.
  if (r.control != SERVICE_CONTROL_SHUTDOWN) r.control = c;
  // Unlike a stop, this is written before the signal: Notify does not say which control is meant,
  // and the service finds it in the record through TakeControl.
  t = Written(r);
  t.signal = StatusSignal::Notify;
  return t;
}

StatusTransition Report(const StatusRecord& rec, const StatusEvent& e) noexcept {
  if (rec.pid != e.pid) return Unchanged(rec);
  const ServiceStatus& s = e.reported;
  StatusRecord r = rec;
  r.state = s.CurrentState;
  r.controls = s.ControlsAccepted;
  r.win32 = s.Win32ExitCode;
  r.specific = s.ServiceSpecificExitCode;
  r.checkpoint = s.CheckPoint;
  r.waithint = s.WaitHint;
  if (s.CurrentState == SERVICE_STOPPED) r.control = 0;
  return Written(r);
}

// Reading and clearing form one transition, so under the record's lock a kept control is handed
// out once.
StatusTransition TakeControl(const StatusRecord& rec, const StatusEvent& e) noexcept {
  if (rec.pid != e.pid || rec.control == 0) return Unchanged(rec);
  StatusRecord r = rec;
  r.control = 0;
  StatusTransition t = Written(r);
  t.control = static_cast<std::uint32_t>(rec.control);
  return t;
}

}  // namespace

StatusTransition NextStatus(const StatusRecord& rec, const StatusEvent& e) noexcept {
  switch (e.kind) {
    case StatusEventKind::Start:
      return e.live ? Refused(rec, ServiceErrors::AlreadyRunning) : Unchanged(rec);
    case StatusEventKind::Spawned: return Written(Starting(e.pid, e.starttime));
    case StatusEventKind::SpawnFailed: {
      StatusRecord r;
      r.win32 = e.win32;  // no process: the monitor finds no match and leaves this record alone
      return Written(r);
    }
    case StatusEventKind::Ended: return Ended(rec, e);
    case StatusEventKind::Control: return Control(rec, e);
    case StatusEventKind::Claim:
      // A live process may claim a record that already has its own pid, as after Spawned; only a
      // different live process is refused.
      if (e.live && rec.pid != e.pid) return Refused(rec, ServiceErrors::AlreadyRunning);
      return Written(Starting(e.pid, e.starttime));
    case StatusEventKind::Report: return Report(rec, e);
    case StatusEventKind::TakeControl: return TakeControl(rec, e);
  }
  return Unchanged(rec);
}

}  // namespace quor::plat::status
