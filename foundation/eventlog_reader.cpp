#include "foundation/eventlog_reader.h"

#include "foundation/date_time.h"
#include "platform/os_error.h"
#include "platform/thread.h"

#include <condition_variable>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <pthread.h>
#include <thread>

namespace quor {

// ---------------------------------------------------------------- raw records

namespace {

constexpr std::uint32_t kErrorCorrupt = plat::EventLogResult::FileCorrupt;

std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool RangeInside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

[[noreturn]] void RaiseCorruptRecord(const std::string& log) {
  plat::EOSError::RaiseOSError(kErrorCorrupt, "The event log file is corrupted: a record of the log \"" + log +
                                                  "\" does not fit its length.");
}

}  // namespace

std::string EventTypeString(std::uint16_t eventType) {
  switch (eventType) {
    case 1: return "Error";
    case 2: return "Warning";
    case 0:
    case 4: return "Information";
    case 8: return "Success Audit";
    case 16: return "Failure Audit";
    default: return {};
  }
}

std::shared_ptr<TEventLogRecord_Impl> TEventLogRecord_Impl::Create(const void* raw, std::size_t size, std::string log) {
  plat::EventLogRecord decoded;  // lengths, offsets, strings and data range checked there
  if (raw == nullptr || size > 0x7FFFFFFF || !plat::DecodeEventLogRecord(raw, size, decoded)) return nullptr;
  const auto* p = static_cast<const std::uint8_t*>(raw);
  // The record fills the bytes exactly, and a SID it names lies inside it.
  if (ReadU32(p) != size) return nullptr;
  const std::uint32_t sidLength = ReadU32(p + 40), sidOffset = ReadU32(p + 44);
  if (sidLength != 0 && !RangeInside(sidOffset, sidLength, size - 4)) return nullptr;
  std::shared_ptr<TEventLogRecord_Impl> rec(new TEventLogRecord_Impl());
  rec->FRawRecord.assign(p, p + size);
  rec->FSource = std::move(decoded.source);
  rec->FComputer = std::move(decoded.computer);
  rec->FStrings = std::move(decoded.strings);
  rec->FLog = std::move(log);
  return rec;
}

std::uint32_t TEventLogRecord_Impl::U32(std::size_t offset) const { return ReadU32(FRawRecord.data() + offset); }
std::uint16_t TEventLogRecord_Impl::U16(std::size_t offset) const {
  return static_cast<std::uint16_t>(FRawRecord[offset] | FRawRecord[offset + 1] << 8);
}

std::uint32_t TEventLogRecord_Impl::GetRecordNumber() const { return U32(8); }
std::uint32_t TEventLogRecord_Impl::GetNativeID() const { return U32(20); }
std::uint16_t TEventLogRecord_Impl::GetEventType() const { return U16(24); }
std::string TEventLogRecord_Impl::GetEventTypeString() const { return EventTypeString(GetEventType()); }
std::uint32_t TEventLogRecord_Impl::GetStringCount() const { return U16(26); }
std::uint32_t TEventLogRecord_Impl::GetCategory() const { return U16(28); }

TDateTime TEventLogRecord_Impl::GetDateTime() const {
  return LocalDateTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(U32(16))));
}

const void* TEventLogRecord_Impl::GetSID() const {
  if (U32(40) == 0) return nullptr;
  return FRawRecord.data() + U32(44);
}

std::string TEventLogRecord_Impl::GetString(std::uint32_t index) const {
  return index < FStrings.size() ? FStrings[index] : std::string();
}

std::string TEventLogRecord_Impl::GetMessageText() const {
  std::string text;
  for (const auto& s : FStrings) text += s + "\r\n";
  return text;
}

std::string TEventLogRecord_Impl::GetUserName() const {
  // Records carry no user SID on this platform, and a SID cannot be resolved to an account.
  return GetSID() == nullptr ? "User SID not found" : std::string();
}

// ---------------------------------------------------------------- change watcher

// One per log and process: waits on the log's change counter and runs the change handler of
// each subscribed component. Leaves when nobody is subscribed; the next subscription starts a
// new thread. The watchers are never destroyed (their detached threads may still run while the
// process ends).
class EventLogChangeWatcher;

struct EventLogSubscription {
  TCustomWindowsEventLog* log = nullptr;  // nullptr once removed
  bool running = false;                   // its handler runs now
  EventLogChangeWatcher* watcher = nullptr;          // the one it was added to
};

class EventLogChangeWatcherAccess {
 public:
  static void HandleChange(TCustomWindowsEventLog& log) noexcept { log.HandleChange(); }
};

namespace {
std::atomic<bool> gProcessExiting{false};
}  // namespace

class EventLogChangeWatcher {
 public:
  using Sub = std::shared_ptr<EventLogSubscription>;

  // At process exit: waits until the thread has left or sits in its wait, so that it does not
  // run a change handler while the event log's own statics are destroyed. A thread that wakes
  // after this leaves without calling into the event log again. Bounded: a change handler
  // that hangs is left behind.
  void WaitForThreadParked() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait_for(lock, std::chrono::seconds(2), [&] { return !threadRunning_ || parked_; });
  }

  explicit EventLogChangeWatcher(std::string log) : log_(std::move(log)) {}

  void Add(const Sub& sub) {
    std::lock_guard<std::mutex> lock(mutex_);
    subs_.push_back(sub);
    if (!threadRunning_) {
      threadRunning_ = true;
      lastSeen_ = plat::GetLogChangeCounter(log_);
      std::thread([this] { Run(); }).detach();
    }
  }

  void Remove(const Sub& sub) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase(subs_, sub);
    // A handler that closes its own component must not wait for itself.
    if (std::this_thread::get_id() != threadId_) idle_.wait(lock, [&] { return !sub->running; });
    sub->log = nullptr;
  }

 private:
  void Run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threadId_ = std::this_thread::get_id();
    }
    pthread_setname_np(pthread_self(), "EventLogWatch");
    std::uint32_t seen;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen = lastSeen_;
    }
    while (true) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (gProcessExiting) return Leave();
        parked_ = true;
        idle_.notify_all();
      }
      std::uint32_t now = seen;
      try {
        // Blocks until the log changes: a watcher no longer needed leaves at that change, and
        // at exit a parked watcher is what StopWatchersAtExit waits for.
        now = plat::WaitForLogChange(log_, seen, plat::INFINITE);
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
      }
      std::unique_lock<std::mutex> lock(mutex_);
      parked_ = false;
      if (subs_.empty() || gProcessExiting) return Leave();
      if (now == seen) continue;
      seen = now;
      auto round = subs_;
      for (auto& sub : round) {
        if (sub->log == nullptr || std::find(subs_.begin(), subs_.end(), sub) == subs_.end()) continue;
        sub->running = true;
        auto* log = sub->log;
        lock.unlock();
        EventLogChangeWatcherAccess::HandleChange(*log);
        lock.lock();
        sub->running = false;
        idle_.notify_all();
      }
    }
  }

  // With mutex_ held.
  void Leave() {
    threadRunning_ = false;
    threadId_ = {};
    idle_.notify_all();
  }

  // Pause before a failed wait for a change is tried again.
  static constexpr std::uint32_t kRetryMs = 1000;

  const std::string log_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<Sub> subs_;
  bool threadRunning_ = false;
  bool parked_ = false;  // in (or about to enter) its wait for a change
  std::thread::id threadId_;
  std::uint32_t lastSeen_ = 0;
};

namespace {

// Keyed by the log's store file, so that a process that moves to another machine store
// (tests do) gets a watcher of its own there.
std::mutex& WatchersLock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::map<std::string, EventLogChangeWatcher*>& Watchers() {
  static auto* watchers = new std::map<std::string, EventLogChangeWatcher*>;
  return *watchers;
}

void StopWatchersAtExit() {
  gProcessExiting = true;
  std::lock_guard<std::mutex> lock(WatchersLock());
  for (auto& [path, watcher] : Watchers()) watcher->WaitForThreadParked();
}

EventLogChangeWatcher& WatcherFor(const std::string& log) {
  std::lock_guard<std::mutex> lock(WatchersLock());
  // Registered after the event log's statics exist (the log is open by now), so it runs
  // before they are destroyed.
  static const bool registered = std::atexit(StopWatchersAtExit) == 0;
  (void)registered;
  auto& w = Watchers()[plat::EventLogFilePath(log)];
  if (w == nullptr) w = new EventLogChangeWatcher(log);
  return *w;
}

}  // namespace

// ---------------------------------------------------------------- enumerator

class TCustomWindowsEventLog::TEventLogRecordEnumerator : public IEventLogRecordEnumerator {
 public:
  TEventLogRecordEnumerator(TCustomWindowsEventLog& log, TEnumDirection direction, TEventLogFilterProc filter)
      : FEventLog(log), FFilterProc(std::move(filter)), FDirection(direction) {
    std::uint32_t start =
        direction == TEnumDirection::edBackward ? NewestNumber() : FEventLog.GetOldestRecordNumber();
    FStartPending = ReadRecord(plat::EVENTLOG_SEEK_READ | plat::EVENTLOG_FORWARDS_READ, start);
  }

  IEventLogRecordPtr GetCurrent() const override { return FCurrent; }

  bool MoveNext() override {
    while (true) {
      if (!FCurrent) return false;
      if (FStartPending) {
        FStartPending = false;  // the positioning read already holds the first record
      } else {
        if (FCurrent->GetRecordNumber() == LastNumber()) return false;
        std::uint32_t dir = FDirection == TEnumDirection::edBackward ? plat::EVENTLOG_BACKWARDS_READ
                                                                      : plat::EVENTLOG_FORWARDS_READ;
        if (!ReadRecord(plat::EVENTLOG_SEQUENTIAL_READ | dir, 0)) return false;
      }
      bool accept = true;
      if (FFilterProc) FFilterProc(FEventLog, FCurrent, accept);
      if (accept) return true;
    }
  }

  TEventLogFilterProc GetFilterProc() const override { return FFilterProc; }
  void SetFilterProc(TEventLogFilterProc filter) override { FFilterProc = std::move(filter); }

 private:
  std::uint32_t NewestNumber() const { return FEventLog.GetOldestRecordNumber() + FEventLog.GetRecordCount() - 1; }
  std::uint32_t LastNumber() const {
    return FDirection == TEnumDirection::edBackward ? FEventLog.GetOldestRecordNumber() : NewestNumber();
  }

  // A zero-length probe, then a read into a buffer of the size the probe asked for. False at
  // the end of the log (the current record is dropped then).
  bool ReadRecord(std::uint32_t flags, std::uint32_t number) {
    const auto& handle = FEventLog.FLogHandle;
    std::uint32_t read = 0, needed = 0;
    std::uint32_t code = plat::ReadEventLog(handle, flags, number, nullptr, 0, read, needed);
    FEventLog.FLastError = code;
    if (code == plat::EventLogResult::InsufficientBuffer) {
      if (FBuffer.size() < needed) FBuffer.resize(needed);
      code = plat::ReadEventLog(handle, flags, number, FBuffer.data(), static_cast<std::uint32_t>(FBuffer.size()),
                                read, needed);
    }
    if (code == plat::EventLogResult::HandleEof) {
      FCurrent.reset();
      return false;
    }
    if (code != plat::EventLogResult::Success) {
      plat::EOSError::RaiseOSError(code, "Reading the event log \"" + FEventLog.FLog + "\" failed.");
    }
    if (read > FBuffer.size()) RaiseCorruptRecord(FEventLog.FLog);
    FCurrent = TEventLogRecord_Impl::Create(FBuffer.data(), read, FEventLog.FLog);
    if (!FCurrent) RaiseCorruptRecord(FEventLog.FLog);
    return true;
  }

  TCustomWindowsEventLog& FEventLog;
  TEventLogFilterProc FFilterProc;
  TEnumDirection FDirection;
  std::vector<std::uint8_t> FBuffer;  // only grows
  IEventLogRecordPtr FCurrent;         // records are immutable, so one copy serves every caller
  bool FStartPending = false;
};

// ---------------------------------------------------------------- log component

TCustomWindowsEventLog::~TCustomWindowsEventLog() {
  try {
    Close();
  } catch (...) {
  }
}

void TCustomWindowsEventLog::SetLog(const std::string& value) {
  if (value == FLog) return;
  bool wasActive = FActive;
  SetActive(false);
  FLog = value;
  SetActive(wasActive);
}

void TCustomWindowsEventLog::SetServer(const std::string& value) {
  if (value == FServer) return;
  bool wasActive = FActive;
  SetActive(false);
  FServer = value;
  SetActive(wasActive);
}

void TCustomWindowsEventLog::SetActive(bool value) {
  if (value == FActive) return;
  if (value)
    Open();
  else
    Close();
}

void TCustomWindowsEventLog::Open() {
  if (FLog.empty()) return;
  Close();
  plat::EventLogError error;
  FLogHandle = plat::OpenEventLog(FServer, FLog, &error);
  if (!FLogHandle) plat::EOSError::RaiseOSError(error.code, error.message);
  SetNotificationActive(true);
  FActive = true;
}

void TCustomWindowsEventLog::Close() {
  if (FLogHandle) {
    SetNotificationActive(false);
    plat::CloseEventLog(FLogHandle);
  }
  FActive = false;
}

std::uint32_t TCustomWindowsEventLog::GetRecordCount() const {
  std::uint32_t count = 0;
  if (!FActive && !FLogHandle) return 0;
  if (plat::GetNumberOfEventLogRecords(FLogHandle, count) != plat::EventLogResult::Success) return 0;
  return count;
}

std::uint32_t TCustomWindowsEventLog::GetOldestRecordNumber() const {
  std::uint32_t oldest = 0;
  if (!FLogHandle) return 0;
  if (plat::GetOldestEventLogRecord(FLogHandle, oldest) != plat::EventLogResult::Success) return 0;
  return oldest;
}

TCustomWindowsEventLog::IEventLogRecordEnumeratorPtr TCustomWindowsEventLog::GetEnumerator(TEnumDirection direction,
                                                                                           TEventLogFilterProc filter) {
  return std::make_shared<TEventLogRecordEnumerator>(*this, direction, std::move(filter));
}

void TCustomWindowsEventLog::DoEventLogChanged() {
  if (OnEventLogChanged) OnEventLogChanged(*this);
  if (EventLogChangedAction) EventLogChangedAction(*this);
}

void TCustomWindowsEventLog::SetNotificationActive(bool value) {
  if (value == FNotificationActive) return;
  FNotificationActive = value;
  if (value && !FWatchChanges) return;
  if (value) {
    FSubscription = std::make_shared<EventLogSubscription>();
    FSubscription->log = this;
    FSubscription->watcher = &WatcherFor(plat::EventLogName(FLogHandle));
    FSubscription->watcher->Add(FSubscription);
  } else if (FSubscription) {
    FSubscription->watcher->Remove(FSubscription);
    FSubscription.reset();
  }
}

void TCustomWindowsEventLog::HandleChange() noexcept {
  try {
    DoEventLogChanged();
    FLastReportedError.clear();
  } catch (...) {
    auto error = std::current_exception();
    // Reported once per distinct error: a log that stays unreadable would otherwise repeat
    // the same entry on every change.
    std::string text = plat::DescribeException(error);
    if (text == FLastReportedError) return;
    FLastReportedError = text;
    try {
      if (OnNotificationError)
        OnNotificationError(error);
      else
        plat::ReportThreadException("event-log notification (" + FLog + ")", error);
    } catch (...) {
    }
  }
}

// ---------------------------------------------------------------- notifiers

void TCustomEventLogNotifier::Open() {
  TCustomWindowsEventLog::Open();
  if (Active()) UpdateYoungestRecordNumber();
}

void TCustomEventLogNotifier::Close() {
  TCustomWindowsEventLog::Close();
  FStartingPointTaken = false;
}

std::uint32_t TCustomEventLogNotifier::YoungestRecordNumber() const {
  std::lock_guard<std::mutex> lock(FStateMutex);
  return FYoungestRecordNumber;
}

void TCustomEventLogNotifier::UpdateYoungestRecordNumber() {
  std::uint32_t count = GetRecordCount();
  const std::uint32_t newest = count == 0 ? 0 : GetOldestRecordNumber() + count - 1;
  std::lock_guard<std::mutex> lock(FStateMutex);
  FNothingSeen = count == 0;  // the first record that comes is new
  FYoungestRecordNumber = newest;
  FStartingPointTaken = true;
}

void TCustomEventLogNotifier::DoLogNotify() {
  if (OnLogNotify) OnLogNotify(*this);
  if (LogNotifyAction) LogNotifyAction(*this);
}

void TCustomEventLogNotifier::DoEventLogChanged() {
  const unsigned wanted = FWalksWanted.fetch_add(1) + 1;
  if (FWalking.exchange(true)) return;  // the running walk walks again for it
  unsigned walked = wanted;
  for (;;) {
    try {
      Walk();
    } catch (...) {
      FWalking = false;
      throw;
    }
    const unsigned now = FWalksWanted.load();
    if (now != walked) {
      walked = now;
      continue;
    }
    FWalking = false;
    // A change handled between the look above and the release found the walk still running.
    if (FWalksWanted.load() == walked || FWalking.exchange(true)) return;
    walked = FWalksWanted.load();
  }
}

void TCustomEventLogNotifier::Walk() {
  if (!Active() || !FStartingPointTaken) return;
  std::uint32_t youngest;
  bool nothingSeen;
  {
    std::lock_guard<std::mutex> lock(FStateMutex);
    youngest = FYoungestRecordNumber;
    nothingSeen = FNothingSeen;
  }
  std::uint32_t count = GetRecordCount();
  if (count == 0) return;  // cleared: numbering goes on, nothing to look at
  std::uint32_t newest = GetOldestRecordNumber() + count - 1;
  // A log whose newest number lies below the remembered one was replaced; all of it is new.
  if (!nothingSeen && newest < youngest) nothingSeen = true;

  auto enumerator = GetEnumerator(TEnumDirection::edBackward);
  bool examined = false;
  std::uint32_t newestExamined = 0;
  struct Remember {  // in every case, also when the walk raises
    TCustomEventLogNotifier& self;
    const bool& examined;
    const std::uint32_t& number;
    ~Remember() {
      if (!examined) return;
      std::lock_guard<std::mutex> lock(self.FStateMutex);
      self.FYoungestRecordNumber = number;
      self.FNothingSeen = false;
    }
  } remember{*this, examined, newestExamined};

  while (enumerator->MoveNext()) {
    auto record = enumerator->GetCurrent();
    std::uint32_t number = record->GetRecordNumber();
    if (!nothingSeen && number <= youngest) break;
    if (!examined) {
      examined = true;
      newestExamined = number;
    }
    bool accept = false;
    DoFilter(record, accept);
    if (accept) {
      DoLogNotify();
      break;
    }
  }
}

TSimpleEventLogNotifier::~TSimpleEventLogNotifier() {
  // Stop the watcher's calls while the filter members still exist.
  try {
    Close();
  } catch (...) {
  }
}

void TSimpleEventLogNotifier::DoFilter(const IEventLogRecordPtr& record, bool& accept) {
  if (OnFilter) OnFilter(*this, record, accept);
  if (!accept && FilterAction) FilterAction(*this, record, accept);
}

}  // namespace quor
