/*
 * Runs trigger threads that sleep until a setting changes, an interval ends or the thread is
 * terminated. Execute parks a disabled trigger and otherwise hands each step to WaitForTrigger.
 * The interval trigger fires from its own thread, while the event-log trigger fires from its
 * notifier's callbacks and its thread merely waits. FLock guards the settings and is released
 * before handlers run. FNotifierLock guards the notifier and is taken before FLock where both are
 * needed, so it must never be requested with FLock held.
 */
#include "export_service/triggers.h"

#include "platform/casefold.h"
#include "platform/registry.h"
#include "platform/utf16.h"

#include <chrono>

namespace quor {

// ---------------------------------------------------------------- TCustomTrigger

TCustomTrigger::~TCustomTrigger() {
  // Descendants stop the thread in their own destructors; this covers the base's members.
  StopAndWait();
}

bool TCustomTrigger::Enabled() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEnabled;
}

void TCustomTrigger::SetEnabled(bool value) {
  {
    // The flag is set before the thread starts, so the first turn of Execute sees it. Disabling
    // leaves the thread alive and idle, and a later enabling just wakes it.
    std::lock_guard<std::mutex> lock(FLock);
    FEnabled = value;
    SettingsChanged();
  }
  if (value && !Started()) Start();
}

std::uint64_t TCustomTrigger::WaitsBegun() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWaitsBegun;
}

void TCustomTrigger::TerminatedSet() {
  // A waiter holds FLock from its check of Terminated() until it sleeps. Notifying under the same
  // lock cannot fall into that gap, where the wake-up would be lost.
  std::lock_guard<std::mutex> lock(FLock);
  SettingsChanged();
}

void TCustomTrigger::WaitForChange(std::unique_lock<std::mutex>& lock) {
  // Read under FLock, so any later change makes the numbers differ, and a spurious wake-up goes
  // back to sleep.
  const auto seen = FGeneration;
  ++FWaitsBegun;
  // On the thread's clock, so that tests see the trigger park (plat::ManualClock::Waiters).
  GetClock().WaitUntil(lock, FChanged, std::chrono::steady_clock::time_point::max(),
                       [&] { return Terminated() || FGeneration != seen; });
}

void TCustomTrigger::Execute() {
  while (!Terminated()) {
    {
      // The lock ends with this block because WaitForTrigger takes FLock itself and the mutex is
      // not recursive.
      std::unique_lock<std::mutex> lock(FLock);
      if (!FEnabled) {
        WaitForChange(lock);
        continue;
      }
    }
    WaitForTrigger();
  }
}

void TCustomTrigger::DoTriggerEvent() {
  // Asked again at the moment of firing, since the trigger may have been disabled meanwhile.
  // Enabled() takes FLock, so callers must not hold it.
  if (!Enabled()) return;
  if (OnTriggerEvent) OnTriggerEvent(*this);
  if (TriggerAction) TriggerAction(*this);
}

// ---------------------------------------------------------------- interval trigger

TIntervalTriggerStep NextIntervalTriggerStep(bool terminated, bool enabled, std::uint32_t intervalMSec, bool fireDue) {
  // Termination outranks everything, and a due firing is left untouched by Idle: enabled with
  // interval 0 and a firing due gives Idle, and the firing is still due when the interval becomes
  // 500.
  if (terminated) return TIntervalTriggerStep::Stop;
  if (!enabled || intervalMSec == 0) return TIntervalTriggerStep::Idle;
  return fireDue ? TIntervalTriggerStep::FireAndWait : TIntervalTriggerStep::Wait;
}

std::uint32_t TCustomIntervalTrigger::IntervalMSec() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FIntervalMSec;
}

void TCustomIntervalTrigger::SetIntervalMSec(std::uint32_t value) {
  std::lock_guard<std::mutex> lock(FLock);
  // Setting the same value again does not restart the running wait.
  if (value == FIntervalMSec) return;
  FIntervalMSec = value;
  // Counted apart from FGeneration, which enabling and disabling raise too; those must not cut an
  // interval wait short.
  ++FIntervalChanges;
  SettingsChanged();
}

void TCustomIntervalTrigger::WaitForTrigger() {
  std::unique_lock<std::mutex> lock(FLock);
  switch (NextIntervalTriggerStep(Terminated(), Enabled_Locked(), FIntervalMSec, FFireDue)) {
    case TIntervalTriggerStep::Stop:
      return;
    case TIntervalTriggerStep::Idle:
      WaitForChange(lock);
      return;
    case TIntervalTriggerStep::FireAndWait:
      FFireDue = false;
      // Handlers run without the lock, so they may read or change the trigger's settings.
      lock.unlock();
      DoTriggerEvent();
      lock.lock();
      if (NextIntervalTriggerStep(Terminated(), Enabled_Locked(), FIntervalMSec, FFireDue) !=
          TIntervalTriggerStep::Wait)
        return;  // settings changed while it fired: decide again
      break;
    case TIntervalTriggerStep::Wait:
      break;
  }
  const auto seen = FIntervalChanges;
  // Counted from the end of the firing, so with an interval of 1000 ms a handler that takes 200 ms
  // makes firings start 1200 ms apart. Missed intervals are not made up.
  const auto deadline = GetClock().Now() + std::chrono::milliseconds(FIntervalMSec);
  ++FWaitsBegun;
  bool woken = GetClock().WaitUntil(lock, FChanged, deadline,
                                    [&] { return Terminated() || FIntervalChanges != seen; });
  // A wait cut short by a change leaves no firing due, so the next one runs a whole interval
  // first.
  if (!woken) FFireDue = true;
}

// ---------------------------------------------------------------- event-log trigger

namespace {

// Folds to upper case, so "Überwachung" and "ÜBERWACHUNG" compare equal. Text that is not valid
// UTF-8 gives an empty name.
std::u16string FoldedName(const std::string& utf8) {
  std::u16string units;
  if (!plat::Utf8ToUtf16(utf8, units)) return {};
  return plat::FoldUpper(units);
}

std::string TrimmedBlank(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  auto end = s.find_last_not_of(" \t\r\n");
  return s.substr(begin, end - begin + 1);
}

}  // namespace

TCustomEventLogTrigger::TCustomEventLogTrigger() { ReCreateNotifier(); }

TCustomEventLogTrigger::~TCustomEventLogTrigger() {
  {
    std::lock_guard<std::mutex> lock(FNotifierLock);
    FLogNotifier.reset();  // first: waits for a running change handler; no firing after it
  }
  StopAndWait();
}

void TCustomEventLogTrigger::SetEnabled(bool value) {
  TCustomTrigger::SetEnabled(value);
  // The base call has already set the flag, so a record that arrives as soon as the notifier is
  // active is not dropped as disabled.
  std::lock_guard<std::mutex> lock(FNotifierLock);
  if (FLogNotifier) FLogNotifier->SetActive(value);
}

std::string TCustomEventLogTrigger::Log() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FLog;
}

void TCustomEventLogTrigger::SetLog(const std::string& value) {
  // Trimming serves only to detect a blank value; any other name is kept with its spaces.
  std::string log = TrimmedBlank(value).empty() ? std::string("Application") : value;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (log == FLog) return;
    FLog = log;
  }
  // Called after FLock is released, because it reads the log name and the enabled flag through
  // getters that lock it.
  ReCreateNotifier();
}

TEventLogNotificationTypes TCustomEventLogTrigger::EventTypes() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEventTypes;
}

// Wakes nothing: the filter settings are read afresh for each record, and the waiting thread does
// not use them.
void TCustomEventLogTrigger::SetEventTypes(TEventLogNotificationTypes value) {
  std::lock_guard<std::mutex> lock(FLock);
  FEventTypes = value;
}

std::int32_t TCustomEventLogTrigger::EventID() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEventID;
}

void TCustomEventLogTrigger::SetEventID(std::int32_t value) {
  std::lock_guard<std::mutex> lock(FLock);
  FEventID = value;
}

std::string TCustomEventLogTrigger::EventSource() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FEventSource;
}

void TCustomEventLogTrigger::SetEventSource(const std::string& value) {
  std::lock_guard<std::mutex> lock(FLock);
  FEventSource = value;
}

bool TCustomEventLogTrigger::Matches(const IEventLogRecord& record) const {
  TEventLogNotificationTypes types;
  std::int32_t id;
  std::string source;
  {
    // All three settings are copied under one lock, so a record is never judged by a mix of old
    // and new values from within a single setter call.
    std::lock_guard<std::mutex> lock(FLock);
    types = FEventTypes;
    id = FEventID;
    source = FEventSource;
  }
  if (!IsWindowsTypeInSet(types, record.GetEventType())) return false;
  // A source that is not text folds to nothing and must not match a record without one.
  const std::u16string folded = FoldedName(source);
  if (folded.empty() || folded != FoldedName(record.GetSource())) return false;
  // The sign is checked before the cast, which would turn -1 into 4294967295.
  return id >= 0 && static_cast<std::uint32_t>(id) == record.GetID();
}

void TCustomEventLogTrigger::WaitForTrigger() {
  // The notifier does the work on its log's watcher thread; this thread only waits.
  std::unique_lock<std::mutex> lock(FLock);
  WaitForChange(lock);
}

void TCustomEventLogTrigger::NotifierError(std::exception_ptr error) {
  plat::ReportThreadException("event-log trigger (" + Log() + ")", error);
}

void TCustomEventLogTrigger::ReCreateNotifier() {
  std::lock_guard<std::mutex> lock(FNotifierLock);
  // The old notifier goes before the new one exists, so two are never active together and one
  // record cannot fire twice. Its callbacks take FLock, which is not held here, so waiting for a
  // running one does not block it.
  FLogNotifier.reset();
  auto notifier = std::make_unique<TSimpleEventLogNotifier>();
  notifier->FilterAction = [this](TCustomEventLogNotifier&, const IEventLogRecordPtr& record, bool& accept) {
    accept = Matches(*record);
  };
  notifier->LogNotifyAction = [this](TCustomEventLogNotifier&) { DoTriggerEvent(); };
  notifier->OnNotificationError = [this](std::exception_ptr error) { NotifierError(error); };
  notifier->SetLog(Log());
  FLogNotifier = std::move(notifier);
  // Activated last, with the filter, actions and log in place. This also carries the enabled state
  // over when the log of a running trigger changes; during construction the trigger is disabled
  // and the notifier stays inactive.
  if (Enabled()) FLogNotifier->SetActive(true);
}

}  // namespace quor
