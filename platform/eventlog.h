// The event log: the system's only log, shared by every process and read by record number.
//
// Named logs ("Application" first), each an append-only SQLite store in the machine store
// (<root>/eventlog/<log>.evtdb, 0600). The calls follow the Windows event-log interface the
// programs were written against:
//   - writing: RegisterEventSource, ReportEvent, DeregisterEventSource;
//   - reading: OpenEventLog, GetNumberOfEventLogRecords, GetOldestEventLogRecord, ReadEventLog
//     (records in the Windows raw record layout), ClearEventLog, CloseEventLog;
//   - change notification: a per-log change counter (a small shared mapping, cheap to read from
//     any process) and a blocking WaitForLogChange.
//
// Guarantees:
//   - Numbers are 1, 2, 3, ... contiguous and never reused: a failed write uses no number,
//     retention removes only from the oldest end, clearing does not restart the numbering. The
//     newest record is always oldest + count - 1; an empty log reports the next number as its
//     oldest, with count 0.
//   - Retention: HKLM "SYSTEM\CurrentControlSet\Services\EventLog\<log>" "MaxSize" (bytes,
//     default 20 MiB); the oldest records go first.
//   - ReportEvent never throws. A busy store is retried within a bound; an entry that still
//     cannot be stored goes to standard error. Every entry is mirrored to syslog (best effort).
//   - A log's file is laid out only where no file exists, complete when it appears. A log file
//     that is not an event log (corrupt, foreign, empty) is an error naming the file (code
//     1500); the file is left as it is.
//   - Commits past a small write-ahead log, and a normal exit, copy the log into the store's
//     file, so that the file alone holds the records.
//   - Handles of one process share one database connection per log; every call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::plat {

// Event types (16-bit), the Windows values.
inline constexpr std::uint16_t EVENTLOG_SUCCESS = 0x0000;
inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// ReadEventLog flags: exactly one of SEQUENTIAL/SEEK and one of FORWARDS/BACKWARDS.
inline constexpr std::uint32_t EVENTLOG_SEQUENTIAL_READ = 0x0001;
inline constexpr std::uint32_t EVENTLOG_SEEK_READ = 0x0002;
inline constexpr std::uint32_t EVENTLOG_FORWARDS_READ = 0x0004;
inline constexpr std::uint32_t EVENTLOG_BACKWARDS_READ = 0x0008;

// The Windows error codes the event-log calls return.
struct EventLogResult {
  static constexpr std::uint32_t Success = 0;
  static constexpr std::uint32_t InvalidHandle = 6;        // ERROR_INVALID_HANDLE
  static constexpr std::uint32_t HandleEof = 38;           // ERROR_HANDLE_EOF: end of log
  static constexpr std::uint32_t InvalidParameter = 87;    // ERROR_INVALID_PARAMETER
  static constexpr std::uint32_t DiskFull = 112;           // ERROR_DISK_FULL
  static constexpr std::uint32_t InsufficientBuffer = 122; // ERROR_INSUFFICIENT_BUFFER
  static constexpr std::uint32_t InvalidName = 123;        // ERROR_INVALID_NAME: bad log name
  static constexpr std::uint32_t Busy = 170;               // ERROR_BUSY: store stayed locked
  static constexpr std::uint32_t FileCorrupt = 1500;       // ERROR_EVENTLOG_FILE_CORRUPT
  static constexpr std::uint32_t CantStart = 1501;         // ERROR_EVENTLOG_CANT_START: I/O
  static constexpr std::uint32_t ServerUnavailable = 1722; // RPC_S_SERVER_UNAVAILABLE
};

// A failed call's code (EventLogResult) and a text naming what failed (the file, the server).
struct EventLogError {
  std::uint32_t code = EventLogResult::Success;
  std::string message;
};

// Fixed part of the raw record (little-endian; offsets as in the Windows layout).
inline constexpr std::uint32_t EVENTLOG_RECORD_SIGNATURE = 0x654C664C;  // "LfLe", at offset 4
inline constexpr std::size_t EVENTLOG_RECORD_FIXED_SIZE = 56;

// One record decoded from the raw layout (the tool and tests use it; the reader of the programs
// walks the raw bytes itself).
struct EventLogRecord {
  std::uint32_t number = 0;
  std::uint32_t time_generated = 0;  // UTC seconds
  std::uint32_t time_written = 0;    // UTC seconds
  std::uint32_t event_id = 0;
  std::uint16_t event_type = 0;
  std::uint16_t category = 0;
  std::string source;
  std::string computer;
  std::vector<std::string> strings;  // UTF-8
  std::vector<std::uint8_t> data;
};

// Decodes one raw record (every length and offset checked); false when it is malformed.
bool DecodeEventLogRecord(const void* raw, std::size_t size, EventLogRecord& out);

// `text` as one line: each line break (CRLF, CR or LF) becomes " | ", as the syslog copy shows it.
std::string EventTextOnOneLine(std::string_view text);

// Opaque handle types; destroying a handle closes it.
class EventSourceHandle;
class EventLogHandle;
struct EventSourceDeleter { void operator()(EventSourceHandle* h) const noexcept; };
struct EventLogDeleter { void operator()(EventLogHandle* h) const noexcept; };
using HEventSource = std::unique_ptr<EventSourceHandle, EventSourceDeleter>;
using HEventLog = std::unique_ptr<EventLogHandle, EventLogDeleter>;

// ---- Writing ----

// Registers `source` (any name, registered in the registry or not) for writing to `log`
// ("Application" unless a tool names another). `server` empty or the local host name means this
// machine; anything else fails (ServerUnavailable). Opens (creates) the log's store: a bad log
// name, an unusable or foreign log file gives a null handle and `error` says why.
HEventSource RegisterEventSource(std::string_view server, std::string_view source,
                                 EventLogError* error = nullptr,
                                 std::string_view log = "Application");

// Writes one entry: type, category, event id, insertion strings (UTF-8), optional binary data.
// No user SID is stored. Never throws; false when the entry could not be stored (it then went
// to standard error; the syslog copy is sent in every case).
bool ReportEvent(const HEventSource& source, std::uint16_t eventType, std::uint16_t category,
                 std::uint32_t eventId, const std::vector<std::string>& strings,
                 const void* data = nullptr, std::size_t dataSize = 0,
                 EventLogError* error = nullptr) noexcept;

// Closes the handle (resets it). True when a handle was open.
bool DeregisterEventSource(HEventSource& source) noexcept;

// ---- Reading ----

// Opens `log` for reading. A non-local server fails (ServerUnavailable); a log without a store
// opens "Application", as Windows does. Null with `error` set on failure.
HEventLog OpenEventLog(std::string_view server, std::string_view log,
                       EventLogError* error = nullptr);

// Closes the handle (resets it). True when a handle was open.
bool CloseEventLog(HEventLog& log) noexcept;

// The name of the log the handle reads ("Application" after a fallback).
std::string EventLogName(const HEventLog& log);

// Number of records and oldest record number. Return a code (Success on success).
std::uint32_t GetNumberOfEventLogRecords(const HEventLog& log, std::uint32_t& count);
std::uint32_t GetOldestEventLogRecord(const HEventLog& log, std::uint32_t& oldest);

// Reads one record into `buffer` (raw layout) and returns a code:
//   Success             - `bytesRead` is the record's length;
//   InsufficientBuffer  - `bytesNeeded` is its length; the read position is unchanged;
//   HandleEof           - no record there (also a seek outside oldest..newest);
//   InvalidParameter    - bad flags.
// EVENTLOG_SEEK_READ reads `recordNumber`; EVENTLOG_SEQUENTIAL_READ continues from the last
// record returned, in the direction asked (the first sequential read starts at the oldest
// record forwards, the newest backwards). One record per call: a reader that grew its buffer
// never has records skipped behind its back.
std::uint32_t ReadEventLog(const HEventLog& log, std::uint32_t flags, std::uint32_t recordNumber,
                           void* buffer, std::uint32_t bufferSize, std::uint32_t& bytesRead,
                           std::uint32_t& bytesNeeded);

// Removes every record; the numbering goes on. Returns a code.
std::uint32_t ClearEventLog(const HEventLog& log);

// ---- Change notification ----

// The log's change counter: advanced by every write and clear from any process (wraps at 2^32).
// Cheap (one load from a shared mapping). A bad log name reads 0.
std::uint32_t GetLogChangeCounter(std::string_view log);

// Blocks until the log's change counter differs from `lastSeen` or `timeoutMs` passes; returns
// the counter then (equal to `lastSeen` on a time-out). Wakes within microseconds of a write in
// any process (futex on the shared counter).
std::uint32_t WaitForLogChange(std::string_view log, std::uint32_t lastSeen,
                               std::uint32_t timeoutMs);

// ---- Names, retention, seams ----

// True when `log` may name a log: non-empty, at most 64 bytes, ASCII letters, digits, blank,
// '-', '_'.
bool IsValidEventLogName(std::string_view log);

// The store file of a log (whether it exists or not).
std::string EventLogFilePath(std::string_view log);

// True when the log has a store (names compare without case: "application" is "Application").
bool EventLogExists(std::string_view log);

// The retention limit of a log in bytes: HKLM "SYSTEM\CurrentControlSet\Services\EventLog\<log>"
// "MaxSize", 20 MiB when missing or unreadable. Read when a process opens the log and again
// when the registry changes.
std::uint64_t EventLogMaxSize(std::string_view log);

// The computer name written into records (the host name).
std::string EventLogComputerName();

// Copies what the logs' write-ahead logs hold into their files, as far as other processes let
// it happen without waiting. Runs at a normal exit (and from ExitProcessNow).
void CheckpointEventLogs() noexcept;

// For a process about to end at once (ExitProcessNow): closes each open log's connection, the
// last of which removes the log's write-ahead log and shared memory, as a log's last handle
// does when it goes. A thread still using a log waits from then on until the process ends.
void CloseEventLogsForExit() noexcept;

// Sends the syslog copies of entries that are still queued (a thread of the process sends them),
// waiting at most a second; later entries are sent by their writers. Runs at a normal exit (and
// from ExitProcessNow).
void FlushEventLogSyslog() noexcept;

// Tests: how long one write waits for a busy store before it gives up (default 2000 ms, tried
// three times).
void SetEventLogBusyTimeoutForTesting(int milliseconds);

}  // namespace quor::plat
