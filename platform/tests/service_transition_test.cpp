// The status transitions as a table: each case names what it expects of one event applied to
// one record.
#include "platform/service_transition.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <ostream>
#include <vector>

namespace quor::plat::status {

// GoogleTest finds this by argument-dependent lookup when a record comparison fails, so it stands
// outside the unnamed namespace, where that lookup would miss it.
void PrintTo(const StatusRecord& r, std::ostream* os) {
  *os << "{state " << r.state << ", controls " << r.controls << ", win32 " << r.win32 << ", specific "
      << r.specific << ", checkpoint " << r.checkpoint << ", waithint " << r.waithint << ", pid " << r.pid
      << ", starttime " << r.starttime << ", control " << r.control << "}";
}

namespace {

// A record built field by field: Record().State(SERVICE_RUNNING).Pid(42) ...
struct Record {
  // Record() value-initializes this, so a field that no setter touches is zero unless StatusRecord
  // gives it a default of its own.
  StatusRecord r;
  // The comma operator assigns first and then yields the builder itself, which lets the setters
  // chain in any order; a later call for the same field wins.
  Record& State(std::uint64_t v) { return r.state = v, *this; }
  Record& Controls(std::uint64_t v) { return r.controls = v, *this; }
  Record& Win32(std::uint64_t v) { return r.win32 = v, *this; }
  Record& Specific(std::uint64_t v) { return r.specific = v, *this; }
  Record& Checkpoint(std::uint64_t v) { return r.checkpoint = v, *this; }
  Record& WaitHint(std::uint64_t v) { return r.waithint = v, *this; }
  Record& Pid(std::uint64_t v) { return r.pid = v, *this; }
  Record& StartTime(std::uint64_t v) { return r.starttime = v, *this; }
  Record& Control(std::uint64_t v) { return r.control = v, *this; }
  // Converts by copying, so a chain on a temporary Record can be given wherever a StatusRecord is
  // wanted and outlives the temporary.
  operator StatusRecord() const { return r; }
};

// Plain numbers to compare: the cases pass whether a process is alive as a flag in the event, so
// no process with these ids has to exist.
constexpr std::uint64_t kService = 4242, kOther = 4343, kStart = 987654;

// A service running as kService that accepts stop and shutdown, with work in progress.
Record Running() {
  // Check point and wait hint are nonzero so that a case expecting them cleared can fail. The
  // result is a Record, not a StatusRecord, so that callers can go on changing fields.
  return Record()
      .State(SERVICE_RUNNING)
      .Controls(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN)
      .Checkpoint(3)
      .WaitHint(900)
      .Pid(kService)
      .StartTime(kStart);
}

// What a start leaves: start-pending as kService, nothing else.
StatusRecord Fresh() {
  // Also the record expected after a spawn and after each claim that is allowed, wait hint
  // included.
  return Record().State(SERVICE_START_PENDING).Pid(kService).StartTime(kStart).WaitHint(2000);
}

// A report as the service would send it. Check point 7 and wait hint 3000 differ from the 3 and
// 900 of Running(), so a report that left the old values in place would show.
ServiceStatus Reported(std::uint32_t state, std::uint32_t controls, std::uint32_t win32,
                       std::uint32_t specific) {
  ServiceStatus s;
  s.CurrentState = state;
  s.ControlsAccepted = controls;
  s.Win32ExitCode = win32;
  s.ServiceSpecificExitCode = specific;
  s.CheckPoint = 7;
  s.WaitHint = 3000;
  return s;
}

// What one transition must give. The defaults mean no write, no error, no signal and no control
// handed over, so a case names just what differs. Refused, Kept and Writes fill the members by
// position and depend on their order.
struct Expected {
  StatusRecord record;
  bool write = false;
  std::uint32_t error = 0;
  StatusSignal signal = StatusSignal::None;
  // False with a signal means the record has to be written before the signal is sent.
  bool writeAfterSignal = false;
  // The control handed to the service by TakeControl, not the one kept in the record.
  std::uint32_t control = 0;
};

// The records are held by value, so a case stays valid after the locals of the function that built
// it are gone.
struct Case {
  const char* name;
  StatusRecord before;
  StatusEvent event;
  Expected expected;
};

// The record as it was, refused with `error`.
Expected Refused(const StatusRecord& before, std::uint32_t error) { return {before, false, error}; }
// The record as it was, nothing to write.
Expected Kept(const StatusRecord& before) { return {before}; }
// Expects no signal; the control cases add one to the result where they need it.
Expected Writes(const StatusRecord& after) { return {after, true}; }

// W_EXITCODE builds the status that waitpid would return: exit code 3 becomes 3 << 8, or 0x300,
// while an end by SIGKILL is the bare signal number 9. An error given along with the status takes
// precedence over what the status says.
std::vector<Case> StartAndEndCases() {
  // Error, process and control are all set to values a new start must not keep, so comparing with
  // the fresh record shows each of them gone.
  const StatusRecord stoppedWithError = Record().Win32(ServiceErrors::ProcessAborted).Pid(kOther).Control(5);
  const StatusRecord fresh = Fresh();
  const StatusRecord running = Running().Control(SERVICE_CONTROL_INTERROGATE);
  // The state is left at its default, which these cases take as stopped. An ended service keeps
  // its pid and start time, unlike a failed spawn, which never had a process.
  const Record stopped = Record().Pid(kService).StartTime(kStart);
  return {
      {"a start over a live process is refused as already running", running, StatusEvent::Start(true),
       Refused(running, ServiceErrors::AlreadyRunning)},
      {"a start over a gone process goes ahead and writes nothing yet", running, StatusEvent::Start(false),
       Kept(running)},
      {"a spawned service is start-pending as its own process, nothing kept of the record before",
       stoppedWithError, StatusEvent::Spawned(kService, kStart), Writes(fresh)},
      {"a failed spawn is stopped with its error and names no process", running,
       StatusEvent::SpawnFailed(ServiceErrors::AccessDenied), Writes(Record().Win32(ServiceErrors::AccessDenied))},
      {"an end with exit 0 is stopped without error, controls and kept control dropped", running,
       StatusEvent::Ended(kService, W_EXITCODE(0, 0)), Writes(stopped)},
      {"an end with exit 3 is a service-specific error 3", running, StatusEvent::Ended(kService, W_EXITCODE(3, 0)),
       Writes(Record(stopped).Win32(ServiceErrors::ServiceSpecificError).Specific(3))},
      {"an end by a signal is an aborted process", running, StatusEvent::Ended(kService, W_EXITCODE(0, SIGKILL)),
       Writes(Record(stopped).Win32(ServiceErrors::ProcessAborted))},
      {"an end of a process the record no longer names leaves it alone", running,
       StatusEvent::Ended(kOther, W_EXITCODE(1, 0)), Kept(running)},
      {"a start ended for its time-out is stopped with that error, not the kill's", running,
       StatusEvent::Ended(kService, W_EXITCODE(0, SIGKILL), ServiceErrors::RequestTimeout),
       Writes(Record(stopped).Win32(ServiceErrors::RequestTimeout))},
  };
}

// A control passes several checks: a known code, a live process, a state that can take it, and
// acceptance by the service. Each refusal here has its own error and leaves the record as it was.
std::vector<Case> ControlCases() {
  const StatusRecord running = Running();
  const StatusRecord starting = Record(Running()).State(SERVICE_START_PENDING);
  // Both the result of a shutdown and the starting record of the last case, where an interrogation
  // must leave the shutdown in place.
  const StatusRecord shutdownKept = Running().Control(SERVICE_CONTROL_SHUTDOWN);
  // A stop travels as a signal of its own, so the control is not kept in the record. The old check
  // point and wait hint go too, since they described earlier work.
  Expected stop = Writes(Running().State(SERVICE_STOP_PENDING).Controls(0).Checkpoint(0).WaitHint(0));
  stop.signal = StatusSignal::Stop;
  stop.writeAfterSignal = true;
  // The record is written first, so that the service finds the kept control when the notification
  // makes it look.
  auto notify = [](const StatusRecord& after) {
    Expected e = Writes(after);
    e.signal = StatusSignal::Notify;
    return e;
  };
  // Code 99 is unknown and so an invalid parameter, while a pause is a known code missing from the
  // accepted stop and shutdown bits. Interrogation needs no such bit and passes even while
  // start-pending.
  return {
      {"an unknown control is an invalid parameter", running, StatusEvent::Control(99, true),
       Refused(running, ServiceErrors::InvalidParameter)},
      {"a control to a gone process finds it not active", running,
       StatusEvent::Control(SERVICE_CONTROL_STOP, false), Refused(running, ServiceErrors::NotActive)},
      {"a stop while start-pending cannot be accepted", starting, StatusEvent::Control(SERVICE_CONTROL_STOP, true),
       Refused(starting, ServiceErrors::CannotAcceptControl)},
      {"an interrogation while start-pending is passed on", starting,
       StatusEvent::Control(SERVICE_CONTROL_INTERROGATE, true),
       notify(Record(starting).Control(SERVICE_CONTROL_INTERROGATE))},
      {"a pause the service does not accept is an invalid control", running,
       StatusEvent::Control(SERVICE_CONTROL_PAUSE, true), Refused(running, ServiceErrors::InvalidServiceControl)},
      {"a stop is stop-pending with no controls, written once the stop signal went", running,
       StatusEvent::Control(SERVICE_CONTROL_STOP, true), stop},
      {"a shutdown is kept for the service, written before the signal", running,
       StatusEvent::Control(SERVICE_CONTROL_SHUTDOWN, true), notify(shutdownKept)},
      {"an interrogation never replaces a shutdown not yet taken", shutdownKept,
       StatusEvent::Control(SERVICE_CONTROL_INTERROGATE, true), notify(shutdownKept)},
  };
}

// Events raised by the service process itself. Reporting and taking a control depend on the
// caller's pid matching the record; claiming also works on the record of a process that is gone.
std::vector<Case> ServiceSideCases() {
  const StatusRecord running = Running().Control(SERVICE_CONTROL_SHUTDOWN);
  const StatusRecord fresh = Fresh();
  // Running() has no control set, so this expects the pending one removed from the written record
  // and returned beside it.
  Expected taken = Writes(Running());
  taken.control = SERVICE_CONTROL_SHUTDOWN;
  // Of the two claims made with a live process, the pid decides: kOther is refused, kService
  // replaces its own record. A paused report leaves the shutdown pending, but a stopped one clears
  // it because nothing is left to act on it.
  return {
      {"a claim of another live process's record is refused as already running", running,
       StatusEvent::Claim(kOther, kStart, true), Refused(running, ServiceErrors::AlreadyRunning)},
      {"a claim of a gone process's record starts afresh", Record(running).Pid(kOther),
       StatusEvent::Claim(kService, kStart, false), Writes(fresh)},
      {"a claim of its own live record starts afresh", running, StatusEvent::Claim(kService, kStart, true),
       Writes(fresh)},
      {"a report by another process is ignored", running,
       StatusEvent::Report(kOther, Reported(SERVICE_STOPPED, 0, 0, 0)), Kept(running)},
      {"a report sets state, codes, check point and wait hint and keeps a pending control", running,
       StatusEvent::Report(kService, Reported(SERVICE_PAUSED, SERVICE_ACCEPT_PAUSE_CONTINUE, 0, 0)),
       Writes(Record(running).State(SERVICE_PAUSED).Controls(SERVICE_ACCEPT_PAUSE_CONTINUE).Checkpoint(7).WaitHint(3000))},
      {"a stopped report drops a pending control", running,
       StatusEvent::Report(kService, Reported(SERVICE_STOPPED, 0, ServiceErrors::ServiceSpecificError, 12)),
       Writes(Record(running).State(SERVICE_STOPPED).Controls(0).Win32(ServiceErrors::ServiceSpecificError)
                  .Specific(12).Checkpoint(7).WaitHint(3000).Control(0))},
      {"taking the pending control hands it over and clears it", running, StatusEvent::TakeControl(kService), taken},
      {"taking when none is pending gives none", Running(), StatusEvent::TakeControl(kService), Kept(Running())},
      {"taking from another process's record gives none", running, StatusEvent::TakeControl(kOther), Kept(running)},
  };
}

// Cases are independent: each applies one event to its own starting record, and no result feeds
// the next.
TEST(ServiceTransition, EachEventOnARecordGivesTheNamedOutcome) {
  std::vector<Case> cases = StartAndEndCases();
  for (auto more : {ControlCases(), ServiceSideCases()}) cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    // All cases share the checks below, so this name is what tells which one failed.
    SCOPED_TRACE(c.name);
    const StatusTransition t = NextStatus(c.before, c.event);
    // EXPECT rather than ASSERT, so one wrong field does not hide the others or the remaining
    // cases.
    EXPECT_EQ(t.record, c.expected.record);
    EXPECT_EQ(t.write, c.expected.write);
    EXPECT_EQ(t.error, c.expected.error);
    EXPECT_EQ(t.signal, c.expected.signal);
    EXPECT_EQ(t.writeAfterSignal, c.expected.writeAfterSignal);
    EXPECT_EQ(t.control, c.expected.control);
  }
}

}  // namespace
}  // namespace quor::plat::status
