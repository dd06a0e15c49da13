// Reading the event log: records, forward and backward enumeration, and change notification.
//
// TCustomWindowsEventLog opens one log and, while open, is told of every change of it. Change
// handling does not run on the main thread: one watcher thread per log and process waits for
// the log's change counter (a blocking wait, no polling) and runs the change handler of every
// open log component of that log in turn. A change that arrives while the handlers run causes
// another round, so no change is lost; a component's handler never runs twice at once, and
// closing a component waits for its running handler.
//
// Raw records are checked against their length before any field is read: a record whose
// offsets or strings leave it is reported as a corrupt log (EOSError 1500), never read past.
#pragma once

#include "foundation/eventlog_types.h"
#include "platform/eventlog.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor {

using TDateTime = double;  // days since 30 December 1899, fraction = time of day

class IEventLogRecord {
 public:
  virtual ~IEventLogRecord() = default;
  virtual std::uint32_t GetRecordNumber() const = 0;
  // The time written, as local time of this machine.
  virtual TDateTime GetDateTime() const = 0;
  // The low 16 bits of the event id; GetNativeID is the whole 32-bit value.
  virtual std::uint32_t GetID() const = 0;
  virtual std::uint32_t GetNativeID() const = 0;
  virtual std::uint16_t GetEventType() const = 0;
  // "Error", "Warning", "Information" (4 and 0), "Success Audit", "Failure Audit", else "".
  virtual std::string GetEventTypeString() const = 0;
  virtual std::uint32_t GetStringCount() const = 0;
  virtual std::uint32_t GetCategory() const = 0;
  virtual std::string GetSource() const = 0;
  virtual std::string GetComputer() const = 0;
  // The user SID inside the record; nullptr when it has none.
  virtual const void* GetSID() const = 0;
  // The insertion string with that index; "" at or beyond the count.
  virtual std::string GetString(std::uint32_t index) const = 0;
  // The insertion strings, each followed by CR LF (there are no message files here).
  virtual std::string GetMessageText() const = 0;
  // "User SID not found" without a SID; "" when a SID cannot be resolved.
  virtual std::string GetUserName() const = 0;
};

using IEventLogRecordPtr = std::shared_ptr<IEventLogRecord>;

// One record over its own copy of the raw bytes.
class TEventLogRecord_Impl : public IEventLogRecord {
 public:
  // nullptr when the bytes are not one well-formed record (lengths, offsets, strings).
  static std::shared_ptr<TEventLogRecord_Impl> Create(const void* raw, std::size_t size, std::string log);

  std::uint32_t GetRecordNumber() const override;
  TDateTime GetDateTime() const override;
  std::uint32_t GetID() const override { return GetNativeID() & 0xFFFFu; }
  std::uint32_t GetNativeID() const override;
  std::uint16_t GetEventType() const override;
  std::string GetEventTypeString() const override;
  std::uint32_t GetStringCount() const override;
  std::uint32_t GetCategory() const override;
  std::string GetSource() const override { return FSource; }
  std::string GetComputer() const override { return FComputer; }
  const void* GetSID() const override;
  std::string GetString(std::uint32_t index) const override;
  std::string GetMessageText() const override;
  std::string GetUserName() const override;

  const std::string& Log() const { return FLog; }

 private:
  TEventLogRecord_Impl() = default;
  std::uint32_t U32(std::size_t offset) const;
  std::uint16_t U16(std::size_t offset) const;

  std::vector<std::uint8_t> FRawRecord;
  std::string FLog;
  // Decoded once, when the record was checked.
  std::string FSource;
  std::string FComputer;
  std::vector<std::string> FStrings;
};

// Windows' text for an event type value ("Information" for 0 and 4).
std::string EventTypeString(std::uint16_t eventType);

class TCustomWindowsEventLog;
struct EventLogSubscription;  // a log component's place with its log's watcher

using TEventLogChangedAction = std::function<void(TCustomWindowsEventLog& sender)>;
using TEventLogFilterProc =
    std::function<void(TCustomWindowsEventLog& sender, const IEventLogRecordPtr& record, bool& accept)>;

class TCustomWindowsEventLog {
 public:
  enum class TEnumDirection { edBackward, edForward };

  class IEventLogRecordEnumerator {
   public:
    virtual ~IEventLogRecordEnumerator() = default;
    // A copy of the record read last; nullptr when there is none.
    virtual IEventLogRecordPtr GetCurrent() const = 0;
    // Reads on to the next record the filter accepts; false at the end of the log.
    // Throws EOSError when a read fails.
    virtual bool MoveNext() = 0;
    virtual TEventLogFilterProc GetFilterProc() const = 0;
    virtual void SetFilterProc(TEventLogFilterProc filter) = 0;
  };
  using IEventLogRecordEnumeratorPtr = std::shared_ptr<IEventLogRecordEnumerator>;

  TCustomWindowsEventLog() = default;
  virtual ~TCustomWindowsEventLog();
  TCustomWindowsEventLog(const TCustomWindowsEventLog&) = delete;
  TCustomWindowsEventLog& operator=(const TCustomWindowsEventLog&) = delete;

  const std::string& Log() const { return FLog; }
  // A different name (exact comparison) closes the log and opens it again when it was active.
  virtual void SetLog(const std::string& value);
  const std::string& Server() const { return FServer; }
  virtual void SetServer(const std::string& value);
  bool Active() const { return FActive; }
  // True opens (EOSError when the log cannot be opened; the component stays closed).
  virtual void SetActive(bool value);

  // Opens `Log` on `Server` and starts change notification; nothing for an empty `Log`.
  virtual void Open();
  // Stops change notification (waiting for a running handler), then closes the log.
  virtual void Close();

  // Record count and oldest record number of the open log; 0 while closed.
  std::uint32_t GetRecordCount() const;
  std::uint32_t GetOldestRecordNumber() const;
  // The code of the last probe read (normally 122).
  std::uint32_t LastError() const { return FLastError; }

  // A new enumerator that has read its start record (the newest for edBackward, the oldest
  // for edForward) and yields it first. Throws EOSError when that read fails.
  IEventLogRecordEnumeratorPtr GetEnumerator(TEnumDirection direction, TEventLogFilterProc filter = {});

  // Called on each change of the log (on the log's watcher thread), event first.
  TEventLogChangedAction OnEventLogChanged;
  TEventLogChangedAction EventLogChangedAction;

  // Receives an exception that escaped a change handler. Unset: the thread-exception reporter
  // of the process. Change notification goes on either way.
  std::function<void(std::exception_ptr)> OnNotificationError;

 protected:
  virtual void DoEventLogChanged();
  void SetNotificationActive(bool value);
  const plat::HEventLog& LogHandle() const { return FLogHandle; }
  // What the watcher runs on each change: DoEventLogChanged, with its errors reported.
  void HandleChange() noexcept;
  // Tests: false keeps an opened log away from the watcher, so that they run HandleChange
  // themselves at chosen moments. Set before Open.
  void SetChangeWatchingForTesting(bool watch) { FWatchChanges = watch; }

 private:
  class TEventLogRecordEnumerator;
  friend class TEventLogRecordEnumerator;
  friend class EventLogChangeWatcherAccess;

  plat::HEventLog FLogHandle;
  std::string FLog;
  std::string FServer;
  std::atomic<bool> FActive{false};  // also read by the watcher thread
  bool FNotificationActive = false;
  bool FWatchChanges = true;
  std::atomic<std::uint32_t> FLastError{0};
  std::shared_ptr<EventLogSubscription> FSubscription;
  std::string FLastReportedError;  // reported once until a change is handled cleanly
};

class TCustomEventLogNotifier;
using TEventLogNotifierAction = std::function<void(TCustomEventLogNotifier& sender)>;

// On each change, looks at the records newer than the newest one it has examined, newest
// first, and notifies once, for the newest record that passes its filter.
//
// Guarantees: each new record is examined at most once; one change notifies at most once; a
// new record goes unexamined only when a newer one was accepted. Records written during a walk
// are examined by the next one (the remembered number is the newest record examined, not the
// log's newest afterwards); an empty log, or one that was cleared, counts as nothing seen yet.
class TCustomEventLogNotifier : public TCustomWindowsEventLog {
 public:
  // Opening takes the log's newest record as seen; no change is walked before that.
  void Open() override;
  void Close() override;

  std::function<void(TCustomEventLogNotifier& sender)> OnLogNotify;
  TEventLogNotifierAction LogNotifyAction;

  // The newest record number examined (or seen at activation).
  std::uint32_t YoungestRecordNumber() const;

 protected:
  void DoEventLogChanged() override;
  virtual void DoFilter(const IEventLogRecordPtr& record, bool& accept) = 0;
  void DoLogNotify();
  void UpdateYoungestRecordNumber();

 private:
  void Walk();

  mutable std::mutex FStateMutex;  // guards the two fields below, never held during a callback
  std::uint32_t FYoungestRecordNumber = 0;
  bool FNothingSeen = true;
  // One walk at a time, without a lock held while the filter and the notification run (they
  // may ask the notifier anything): a change handled meanwhile is walked by the running walk
  // once it ends.
  std::atomic<bool> FWalking{false};
  std::atomic<unsigned> FWalksWanted{0};
  // The watcher may call between subscribing and Open taking the starting point. Cleared
  // without the lock: a handler may close its own notifier.
  std::atomic<bool> FStartingPointTaken{false};
};

using TEventLogFilterEvent =
    std::function<void(TCustomEventLogNotifier& sender, const IEventLogRecordPtr& record, bool& accept)>;

class TSimpleEventLogNotifier : public TCustomEventLogNotifier {
 public:
  ~TSimpleEventLogNotifier() override;
  // Asked first; FilterAction only when OnFilter left the record rejected.
  TEventLogFilterEvent OnFilter;
  TEventLogFilterEvent FilterAction;

 protected:
  void DoFilter(const IEventLogRecordPtr& record, bool& accept) override;
};

}  // namespace quor
