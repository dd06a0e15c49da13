// Trigger threads: an interval trigger (fires at once, then once per interval) and an
// event-log trigger (fires when a matching record arrives in an event log).
//
// Triggers block while there is nothing to do: a change of their settings, a firing or a
// termination wakes them, so idle triggers cost no CPU, and terminating a trigger ends its
// wait at once whatever the interval. Settings may be changed from any thread; they are
// guarded by the trigger's lock. Interval waits run on the thread's clock (plat::Clock), which
// tests replace with a plat::ManualClock.
//
// The event-log trigger's filter accepts a record exactly when its type is in EventTypes,
// EventSource is not empty and equals the record's source without regard to case, and EventID
// is not negative and equals the record's id (its low 16 bits). The filter and the firing run
// on the log's change watcher thread (see foundation/eventlog_reader.h).
#pragma once

#include "foundation/eventlog_reader.h"
#include "foundation/eventlog_types.h"
#include "foundation/service_threads.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace quor {

class TCustomTrigger;
using TTriggerEvent = std::function<void(TCustomTrigger& Sender)>;
using TTriggerAction = std::function<void(TCustomTrigger& Sender)>;

class TCustomTrigger : public TQuor_CustomServiceThread {
 public:
  ~TCustomTrigger() override;

  bool Enabled() const;
  // The first enabling starts the thread.
  virtual void SetEnabled(bool value);
  // Tests: how many waits the thread has begun (with plat::ManualClock::Waiters, whether it
  // has parked again after a change).
  std::uint64_t WaitsBegun() const;

  // Called when the trigger fires while enabled: the event first, then the action.
  TTriggerEvent OnTriggerEvent;
  TTriggerAction TriggerAction;

 protected:
  TCustomTrigger() = default;

  void Execute() override;
  void TerminatedSet() override;
  // Fires: OnTriggerEvent and TriggerAction when enabled.
  virtual void DoTriggerEvent();
  // One wait step while enabled; returns when it fired, its settings changed or the thread
  // was terminated.
  virtual void WaitForTrigger() = 0;

  // Wakes every wait of the trigger (settings changed). Call with FLock held.
  void SettingsChanged() { ++FGeneration; FChanged.notify_all(); }
  // Blocks until the settings change or the thread is terminated. Call with FLock held.
  void WaitForChange(std::unique_lock<std::mutex>& lock);

  bool Enabled_Locked() const { return FEnabled; }

  mutable std::mutex FLock;  // guards the settings of the trigger and its descendants
  std::condition_variable FChanged;
  std::uint64_t FGeneration = 0;
  std::uint64_t FWaitsBegun = 0;

 private:
  bool FEnabled = false;
};

// What an interval trigger does next. The whole policy, as one table:
//
//   terminated | enabled | interval | fire due || step
//   -----------+---------+----------+----------++--------------------------------------
//   yes        |    -    |    -     |    -     || stop
//   no         |   no    |    -     |    -     || idle until a change
//   no         |   yes   |    0     |    -     || idle until a change (0 never fires)
//   no         |   yes   |   > 0    |   yes    || fire, then wait one interval
//   no         |   yes   |   > 0    |   no     || wait one interval
//
//   event                                  || effect
//   ---------------------------------------++----------------------------------------
//   a wait reaches its deadline            || fire due
//   interval set to another value          || wake the wait (no firing; the next wait
//                                          || uses the new interval); from 0 too, so a
//                                          || trigger whose last wait was woken by a change
//                                          || waits a whole interval before it fires
//   terminated                             || wake the wait
//   enabled changed                        || wake an idle trigger; a running interval
//                                          || wait runs to its end (so a trigger enabled
//                                          || again after an interval fires at once)
//
// Construction leaves the trigger with a firing due, so that it fires as soon as it runs.
enum class TIntervalTriggerStep { Stop, Idle, FireAndWait, Wait };
TIntervalTriggerStep NextIntervalTriggerStep(bool terminated, bool enabled, std::uint32_t intervalMSec, bool fireDue);

class TCustomIntervalTrigger : public TCustomTrigger {
 public:
  std::uint32_t IntervalMSec() const;
  // A different value wakes the running wait.
  void SetIntervalMSec(std::uint32_t value);

 protected:
  TCustomIntervalTrigger() = default;
  void WaitForTrigger() override;

 private:
  std::uint32_t FIntervalMSec = 0;
  std::uint64_t FIntervalChanges = 0;
  bool FFireDue = true;  // the last wait ended by its time-out
};

class TCustomEventLogTrigger : public TCustomTrigger {
 public:
  ~TCustomEventLogTrigger() override;

  void SetEnabled(bool value) override;

  // The watched log; a blank value means "Application". A different value rebuilds the
  // notifier.
  std::string Log() const;
  void SetLog(const std::string& value);
  TEventLogNotificationTypes EventTypes() const;
  void SetEventTypes(TEventLogNotificationTypes value);
  std::int32_t EventID() const;
  void SetEventID(std::int32_t value);
  std::string EventSource() const;
  void SetEventSource(const std::string& value);

  // Whether a record passes the filter with the current settings.
  bool Matches(const IEventLogRecord& record) const;

 protected:
  TCustomEventLogTrigger();
  void WaitForTrigger() override;
  // Receives an error of the notifier's change handling (default: the thread-exception
  // reporter of the process).
  virtual void NotifierError(std::exception_ptr error);

 private:
  void ReCreateNotifier();

  std::mutex FNotifierLock;  // the notifier is replaced and switched by the owner's threads
  std::unique_ptr<TSimpleEventLogNotifier> FLogNotifier;
  TEventLogNotificationTypes FEventTypes;
  std::int32_t FEventID = 0;
  std::string FEventSource;
  std::string FLog = "Application";
};

}  // namespace quor
