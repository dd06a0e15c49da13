// Event log on SQLite. One file per log:
//   meta(key, value)      "format" = "quor-eventlog 1"; "next" = the number after the newest
//                         record ever written (kept for clears; numbering never restarts)
//   records(number, raw)  the record in its raw layout, built once when it is written
// Next to it, <log>.chg holds the change counter (eventlog_counter.h). Records are kept in their
// raw layout (eventlog_record.h), and every entry is copied to syslog (eventlog_syslog.h).
#include "platform/eventlog.h"

#include "platform/eventlog_counter.h"
#include "platform/eventlog_record.h"
#include "platform/eventlog_syslog.h"
#include "platform/registry.h"
#include "platform/sqlite_access.h"
#include "platform/store.h"
#include "platform/utf16.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

namespace quor::plat {

namespace fs = std::filesystem;

namespace {

using namespace eventlog_detail;

// The counter's low 32 bits; none where the log has no usable counter.
std::optional<std::uint32_t> CountOf(MappedCounter* counter) {
  if (!counter) return std::nullopt;
  try {
    return static_cast<std::uint32_t>(counter->Read());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// After a write or clear; a counter that cannot be laid out again costs watchers their wake-up
// only, never the write.
void AdvanceCounter(MappedCounter* counter) {
  if (!counter) return;
  try {
    counter->Advance();
  } catch (const std::system_error&) {
  }
}

constexpr const char* kFormat = "quor-eventlog 1";
constexpr const char* kLayout =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value) WITHOUT ROWID;"
    "INSERT INTO meta VALUES('format','quor-eventlog 1'),('next',1);"
    "CREATE TABLE records(number INTEGER PRIMARY KEY, raw BLOB NOT NULL)";

constexpr std::uint64_t kDefaultMaxSize = 20ull * 1024 * 1024;
std::atomic<int> gBusyTimeoutMs{2000};
constexpr int kWriteAttempts = 3;

void SetError(EventLogError* error, std::uint32_t code, std::string message) {
  if (!error) return;
  error->code = code;
  error->message = std::move(message);
}

fs::path LogDir() { return MachineStoreRoot() / "eventlog"; }

// ---- Log names ---------------------------------------------------------------------------

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr const char* kStoreExt = ".evtdb";

// Log names compare without case, as on Windows: an existing store spelled otherwise wins.
// A spelling found is remembered while its store is there, so that a watcher asking again and
// again costs one stat, not a walk through the folder.
std::string CanonicalLogName(std::string_view log) {
  static auto* m = new std::mutex;  // never destroyed, like the counters
  static auto* found = new std::map<std::string, std::string>;  // folder NUL name -> spelling
  const fs::path dir = LogDir();
  const std::string key = dir.string() + '\0' + std::string(log);
  std::error_code ec;
  {
    std::lock_guard<std::mutex> l(*m);
    auto it = found->find(key);
    if (it != found->end()) {
      if (fs::exists(dir / (it->second + kStoreExt), ec)) return it->second;
      found->erase(it);
    }
  }
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() != kStoreExt) continue;
    std::string stem = e.path().stem().string();
    if (EqualsNoCase(stem, log)) {
      std::lock_guard<std::mutex> l(*m);
      (*found)[key] = stem;
      return stem;
    }
  }
  // The first log keeps its spelling even before its store exists (a watcher may come first).
  if (EqualsNoCase(log, "Application")) return "Application";
  return std::string(log);
}

fs::path StorePath(const std::string& canonical) { return LogDir() / (canonical + kStoreExt); }
fs::path CounterPath(const std::string& canonical) { return LogDir() / (canonical + ".chg"); }

bool IsLocalServer(std::string_view server) {
  while (!server.empty() && server.front() == '\\') server.remove_prefix(1);
  if (server.empty() || server == "." || EqualsNoCase(server, "localhost")) return true;
  return EqualsNoCase(server, EventLogComputerName());
}

// ---- The store ---------------------------------------------------------------------------

// The statements of a log, prepared when the log is opened (a file whose tables have another
// shape is no event log).
constexpr const char* kInsert = "INSERT INTO records(number, raw) VALUES(?, ?)";
constexpr const char* kNextNumber =
    "SELECT max(coalesce((SELECT max(number) FROM records) + 1, 0),"
    " (SELECT value FROM meta WHERE key='next'))";
constexpr const char* kRange =
    "SELECT (SELECT min(number) FROM records), (SELECT max(number) FROM records),"
    " (SELECT value FROM meta WHERE key='next')";
constexpr const char* kByRange =
    "SELECT number, raw FROM records WHERE number BETWEEN ? AND ? ORDER BY number";
constexpr const char* kPageCount = "PRAGMA page_count";
constexpr const char* kFreeCount = "PRAGMA freelist_count";
constexpr const char* kDeleteBelow = "DELETE FROM records WHERE number < ?";
constexpr const char* kSetNext = "UPDATE meta SET value = ? WHERE key = 'next'";
constexpr const char* kDeleteAll = "DELETE FROM records";
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kStatements[] = {kInsert,     kNextNumber, kRange,    kByRange,
                                       kPageCount,  kFreeCount,  kDeleteBelow, kSetNext,
                                       kDeleteAll,  kBeginWrite, kCommit,   kRollback};

class LogStore {
 public:
  std::string name;  // canonical log name
  fs::path path;
  pid_t pid = ::getpid();  // a forked child leaves its parent's connection alone
  bool readOnly = false;
  std::atomic<std::int64_t> lastCheckpoint{INT64_MIN / 2};
  std::unique_ptr<SqliteConnection> conn;
  sqlite3* db = nullptr;  // conn's
  std::mutex m;  // one statement sequence at a time on the shared connection
  MappedCounter* counter = nullptr;
  std::uint64_t maxSize = kDefaultMaxSize;
  std::int64_t pageSize = 4096;
  // The registry is looked at again at most once a second, and re-read only when it changed.
  std::chrono::steady_clock::time_point maxSizeChecked{};
  std::uint64_t registryCounter = UINT64_MAX;

  void RefreshMaxSize() {
    auto now = std::chrono::steady_clock::now();
    if (now - maxSizeChecked < std::chrono::seconds(1)) return;
    maxSizeChecked = now;
    std::uint64_t c = 0;
    if (!PeekRegistryChangeCounter(HKEY_LOCAL_MACHINE, c)) {
      try {
        c = RegistryChangeCounter(HKEY_LOCAL_MACHINE);  // lays out a missing hive
      } catch (...) {
        return;
      }
    }
    if (c == registryCounter) return;
    registryCounter = c;
    const std::uint64_t before = maxSize;
    if (const std::uint64_t kept = KeptSizeLimit(counter, c)) {
      maxSize = kept;
    } else {
      maxSize = EventLogMaxSize(name);
      KeepSizeLimit(counter, c, maxSize);
    }
    if (maxSize != before) (void)LiftPageLimit();
  }

  // While the log's file is within its size limit, the connection's page limit (SQLite's
  // max_page_count) stands at it: a write that succeeds then left the file within the limit,
  // without asking the file's size. Lifted when the limit changes or a record does not fit.
  bool pageLimitArmed = false;
  void ArmPageLimit(std::int64_t pages) {
    const std::int64_t limit = static_cast<std::int64_t>(std::min<std::uint64_t>(maxSize / pageSize, 0x3FFFFFFF));
    if (pageLimitArmed || pages > limit) return;
    pageLimitArmed = Exec(("PRAGMA max_page_count=" + std::to_string(limit)).c_str());
  }
  bool LiftPageLimit() {
    if (pageLimitArmed && Exec("PRAGMA max_page_count=2147483647")) pageLimitArmed = false;
    return !pageLimitArmed;
  }

  // The number after this connection's last write, while the store's data version says that
  // nothing was committed since (by any connection, this one included): a write then takes it
  // without asking the store.
  std::int64_t NextNumberIfUnchanged() const {
    unsigned version = 0;
    return nextKnown != 0 && DataVersion(version) && version == nextKnownVersion ? nextKnown : 0;
  }
  void RememberNextNumber(std::int64_t next) {
    nextKnown = DataVersion(nextKnownVersion) ? next : 0;
  }
  bool DataVersion(unsigned& version) const {
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) == SQLITE_OK;
  }
  std::int64_t nextKnown = 0;
  unsigned nextKnownVersion = 0;

  // One use of a statement prepared at the log's opening.
  SqliteStatement Use(const char* sql) { return SqliteStatement(*conn, sql); }

  // Runs a prepared statement without results; SQLITE_OK or the failing code.
  int Run(const char* sql) {
    const int rc = Use(sql).TryStep();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  // A statement that answers one number (`v`); SQLITE_OK or the failing code.
  int Ask(const char* sql, std::int64_t& v) {
    SqliteStatement q = Use(sql);
    const int rc = q.TryStep();
    v = rc == SQLITE_ROW ? q.Int(0) : 0;
    return rc == SQLITE_ROW ? SQLITE_OK : rc;
  }

  bool Exec(const char* sql) { return conn->TryExec(sql) == SQLITE_OK; }

  std::uint32_t CodeFor(int rc) const {
    switch (SqliteFailureOf(rc)) {
      case SqliteFailure::Busy: return EventLogResult::Busy;
      case SqliteFailure::Damaged: return EventLogResult::FileCorrupt;
      case SqliteFailure::Full: return EventLogResult::DiskFull;
      default: return EventLogResult::CantStart;
    }
  }

  // What went wrong with the log's file; `detail` (default: SQLite's text) says why.
  std::string FileError(int rc, std::string detail = {}) const {
    const std::string what = !detail.empty() ? detail : conn ? conn->Describe(rc) : std::string(sqlite3_errstr(rc));
    switch (SqliteFailureOf(rc)) {
      case SqliteFailure::Damaged:
        return "The event log file " + path.string() + " is corrupt or not an event log (" + what + ")";
      case SqliteFailure::Busy: return "The event log file " + path.string() + " stayed busy (" + what + ")";
      case SqliteFailure::Full: return "The event log file " + path.string() + ": disk full";
      default: return "The event log file " + path.string() + " cannot be used (" + what + ")";
    }
  }

  // Reads go through a snapshot of the files where the store's shared memory could not be had
  // (a read-only or full disk, a process stopped while it opens, recovers or closes the log).
  bool snapshot = false;
  std::optional<SnapshotFallback> fallback;

  void Adopt(std::unique_ptr<SqliteConnection> c) {
    conn = std::move(c);
    db = conn->db();
    pageLimitArmed = false;
    nextKnown = 0;
  }

  std::unique_ptr<SqliteConnection> OpenShared() {
    auto c = SqliteConnection::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, gBusyTimeoutMs.load());
    // The store's file itself (what a backup takes) is to hold the records.
    c->CheckpointAfterCommits(&lastCheckpoint);
    c->Exec("PRAGMA synchronous=NORMAL");
    return c;
  }

  // Before a read (under the store's lock): a snapshot that the files left behind is taken
  // anew, and at most once a second the shared way is tried again. SQLITE_OK or the failure.
  int ForReading() {
    if (!snapshot) return SQLITE_OK;
    try {
      if (!readOnly) {
        if (auto c = fallback->TryShared([this] { return OpenShared(); }, "SELECT 1 FROM meta LIMIT 1", true)) {
          Adopt(std::move(c));
          snapshot = false;
          return SQLITE_OK;
        }
      }
      if (!conn->SnapshotCurrent()) Adopt(fallback->Open());
    } catch (const SqliteError& e) {
      return e.rc;
    }
    return SQLITE_OK;
  }

  // Before a write (under the store's lock): the shared way, waited for as writes wait.
  int ForWriting() {
    if (!snapshot) return SQLITE_OK;
    if (readOnly) return SQLITE_READONLY;
    try {
      auto c = OpenShared();
      const int rc = c->TryExec("SELECT 1 FROM meta LIMIT 1");
      if (rc != SQLITE_OK) return rc;
      Adopt(std::move(c));
      snapshot = false;
    } catch (const SqliteError& e) {
      return e.rc;
    }
    return SQLITE_OK;
  }
};

// Checks that `c` reads an event log of this format, sound through and through (damage never
// reads as an empty log, nor as records to write after), and prepares its statements. Throws
// SqliteError: SQLITE_NOTADB for a file that is no event log of this format, SQLITE_CORRUPT with
// the first problem found. The first reads of a log that other processes open at the same moment
// can meet SQLITE_BUSY without SQLite waiting for it: those are tried again within the bound.
// Writes nothing before the file proved sound.
void CheckLog(const LogStore& st, SqliteConnection& c) {
  RetryWhileBusy(std::chrono::milliseconds(gBusyTimeoutMs.load()), [&] {
    bool ours = false;
    try {
      SqliteStatement q(c, "SELECT value FROM meta WHERE key='format'");
      ours = q.Step() && !q.IsNull(0) && q.Text(0) == kFormat;
    } catch (const SqliteError& e) {
      if ((e.rc & 0xFF) != SQLITE_ERROR) throw;  // no meta table: someone else's database
    }
    if (!ours) throw SqliteError{SQLITE_NOTADB, "the file holds no event log of this format"};
    CheckIntegrity(c);
    try {
      for (const char* sql : kStatements) c.Prepare(sql);
    } catch (const SqliteError& e) {
      if ((e.rc & 0xFF) != SQLITE_ERROR) throw;
      throw SqliteError{SQLITE_NOTADB, "its tables have another shape than an event log's"};
    }
    // A store restored from a copy may come in another journal mode.
    if (!st.readOnly && !c.IsSnapshot()) c.Exec("PRAGMA journal_mode=WAL");
  });
}

// Opens the store and checks that it is one of ours; lays out a new store where no file exists.
// Never changes a file that is not an event log.
std::shared_ptr<LogStore> OpenStore(const std::string& canonical, EventLogError* error) {
  auto store = std::make_shared<LogStore>();
  store->name = canonical;
  store->path = StorePath(canonical);
  struct stat fileStat {};
  try {
    // Only here, with no connection of this process to the file, may a descriptor of it be
    // opened and closed (closing one drops the process's SQLite locks on it).
    CreateSqliteStore(store->path, kLayout);
    if (::stat(store->path.c_str(), &fileStat) != 0)
      throw std::system_error(errno, std::generic_category(), "stat");
  } catch (const std::exception& e) {
    SetError(error, EventLogResult::CantStart,
             "The event log file " + store->path.string() + " cannot be created (" + e.what() + ")");
    return nullptr;
  }
  // SQLite would take an empty file for a new database and discard its write-ahead log.
  if (fileStat.st_size == 0) {
    SetError(error, EventLogResult::FileCorrupt, store->FileError(SQLITE_NOTADB, "the file is empty"));
    return nullptr;
  }

  // A store this process may not write (a read-only mount) is still read, and so is one that a
  // process stopped while it opens, recovers or closes it holds, or one on a full disk.
  store->readOnly = ::access(store->path.c_str(), W_OK) != 0;
  store->snapshot = store->readOnly || StoreHeldByOpenerOrCloser(store->path);
  store->fallback.emplace(store->path, std::chrono::milliseconds(gBusyTimeoutMs.load()));
  try {
    if (!store->snapshot) {
      try {
        auto c = store->OpenShared();
        CheckLog(*store, *c);
        store->Adopt(std::move(c));
      } catch (const SqliteError& e) {
        if (!ReadWantsSnapshot(e.rc)) throw;
        store->snapshot = true;
      }
    }
    if (store->snapshot) store->Adopt(store->fallback->Open([&](SqliteConnection& c) { CheckLog(*store, c); }));
  } catch (const SqliteError& e) {
    SetError(error, store->CodeFor(e.rc), store->FileError(e.rc, e.message));
    return nullptr;
  }
  std::int64_t pageSize = 0;
  if (store->Ask("PRAGMA page_size", pageSize) == SQLITE_OK && pageSize > 0) store->pageSize = pageSize;
  store->counter = CounterFor(CounterPath(canonical));
  store->RefreshMaxSize();
  return store;
}

// The open stores by file. Never destroyed, like the counters.
std::mutex& gStoresMu = *new std::mutex;
auto& gStores = *new std::map<std::string, std::weak_ptr<LogStore>>;

// One connection per log and process, shared by every handle.
std::shared_ptr<LogStore> AcquireStore(std::string_view log, EventLogError* error) {
  if (!IsValidEventLogName(log)) {
    SetError(error, EventLogResult::InvalidName, "Invalid event log name \"" + std::string(log) + "\"");
    return nullptr;
  }
  std::lock_guard<std::mutex> l(gStoresMu);
  std::string canonical = CanonicalLogName(log);
  std::string key = StorePath(canonical).string();
  if (auto s = gStores[key].lock()) return s;
  auto s = OpenStore(canonical, error);
  if (s) {
    gStores[key] = s;
    static const bool checkpointAtExit = std::atexit([] { CheckpointEventLogs(); }) == 0;
    (void)checkpointAtExit;
  }
  return s;
}

// Oldest and newest numbers (newest = oldest - 1 when empty), under the store's lock.
int Range(LogStore& st, std::int64_t& oldest, std::int64_t& newest) {
  SqliteStatement q = st.Use(kRange);
  const int rc = q.TryStep();
  if (rc != SQLITE_ROW) return rc;
  auto at = [&](int col) { return q.IsNull(col) ? std::int64_t{-1} : q.Int(col); };
  const std::int64_t lo = at(0), hi = at(1), next = at(2);
  if (lo < 0) {
    oldest = std::max<std::int64_t>(next, 1);
    newest = oldest - 1;
  } else {
    oldest = lo;
    newest = hi;
  }
  return SQLITE_OK;
}

// Whether record `target` is absent although it lies between the oldest and the newest record:
// asked in one read transaction, so that a record written meanwhile is not taken for a gap.
int MissingInsideRange(LogStore& st, std::int64_t target, bool& missing) {
  missing = false;
  int rc = st.conn->TryExec("BEGIN");
  if (rc != SQLITE_OK) return rc;
  bool present = false;
  {
    SqliteStatement q = st.Use(kByRange);
    q.Bind(1, target).Bind(2, target);
    rc = q.TryStep();
    present = rc == SQLITE_ROW;
  }
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    std::int64_t oldest = 0, newest = 0;
    rc = Range(st, oldest, newest);
    missing = rc == SQLITE_OK && !present && target >= oldest && target <= newest;
  }
  st.conn->TryExec("COMMIT");
  return rc;
}

// Drops the oldest records until the store's used pages fit `maxSize`; the newest stays.
int ApplyRetention(LogStore& st, std::int64_t newest) {
  const std::int64_t pageSize = st.pageSize;
  std::int64_t pages = 0, freePages = 0;
  if (int rc = st.Ask(kPageCount, pages)) return rc;
  if (static_cast<std::uint64_t>(pages * pageSize) <= st.maxSize) {
    st.ArmPageLimit(pages);
    return SQLITE_OK;
  }
  // The file outgrew the limit (another process's write; SQLite then raised this connection's
  // page limit to the file's size on reading it): the limit no longer stands for the size.
  if (!st.LiftPageLimit()) return SQLITE_ERROR;
  std::int64_t drop = 0;
  for (int round = 0; round < 64; ++round) {
    if (int rc = st.Ask(kFreeCount, freePages)) return rc;
    std::int64_t used = (pages - freePages) * pageSize;
    if (static_cast<std::uint64_t>(used) <= st.maxSize) return SQLITE_OK;
    std::int64_t oldest, top;
    if (int rc = Range(st, oldest, top)) return rc;
    std::int64_t count = newest - oldest + 1;
    if (count <= 1) return SQLITE_OK;
    // Enough records to cover the excess at the average size, at least twice the last round.
    std::int64_t excess = used - static_cast<std::int64_t>(st.maxSize);
    std::int64_t want = excess / std::max<std::int64_t>(used / count, 1) + 1;
    drop = std::min(std::max(want, drop * 2 + 1), count - 1);
    SqliteStatement del = st.Use(kDeleteBelow);
    del.Bind(1, oldest + drop);
    if (int rc = del.TryStep(); rc != SQLITE_DONE) return rc;
  }
  return SQLITE_OK;
}

// One write attempt in its own transaction. SQLITE_OK or the failing code.
int WriteOnce(LogStore& st, EventLogRecord& rec) {
  int rc = st.Run(kBeginWrite);
  if (rc != SQLITE_OK) return rc;
  auto rollback = [&](int code) {
    st.RememberNextNumber(0);
    if (!sqlite3_get_autocommit(st.db)) st.Run(kRollback);
    return code;
  };
  std::int64_t number = st.NextNumberIfUnchanged();
  const bool withinLimit = number != 0 && st.pageLimitArmed;
  if (number == 0 && (rc = st.Ask(kNextNumber, number)) != SQLITE_OK) return rollback(rc);
  if (number < 1 || number > 0xFFFFFFFFll) return rollback(SQLITE_FULL);
  rec.number = static_cast<std::uint32_t>(number);
  std::vector<std::uint8_t> raw = BuildRawRecord(rec);
  {
    SqliteStatement insert = st.Use(kInsert);
    insert.Bind(1, number).BindBlob(2, raw, false);
    rc = insert.TryStep();
  }
  if ((rc & 0xFF) == SQLITE_FULL && st.pageLimitArmed) {
    // The record would take the file past the size limit: write it again with the limit
    // lifted, and let retention make room.
    rollback(rc);
    return st.LiftPageLimit() ? WriteOnce(st, rec) : rc;
  }
  if (rc != SQLITE_DONE) return rollback(rc);
  // The size need not be asked for when nothing but this connection changed the file since it
  // was within the limit, and the connection's page limit stands at the size limit: the insert
  // would have failed otherwise.
  if (!withinLimit) {
    rc = ApplyRetention(st, number);
    if (rc != SQLITE_OK) return rollback(rc);
  }
  rc = st.Run(kCommit);
  if (rc != SQLITE_OK) return rollback(rc);
  st.RememberNextNumber(number + 1);
  return SQLITE_OK;
}

const char* TypeName(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case EVENTLOG_AUDIT_SUCCESS: return "AuditSuccess";
    case EVENTLOG_AUDIT_FAILURE: return "AuditFailure";
    default: return "Unknown";
  }
}

// The entry that could not be stored goes to standard error, so that it is not lost.
void ReportToStderr(const std::string& log, std::string_view source, std::uint16_t type,
                    std::uint16_t category, std::uint32_t id,
                    const std::vector<std::string>& strings, const std::string& why) noexcept {
  try {
    std::string line = "event log " + log + " unavailable (" + why + "); entry of " +
                       std::string(source) + " (" + TypeName(type) + ", category " +
                       std::to_string(category) + ", id " + std::to_string(id) +
                       "): " + EventTextOnOneLine(EntryText(strings)) + "\n";
    std::fputs(line.c_str(), stderr);
  } catch (...) {
  }
}

}  // namespace

// ---- Handles -------------------------------------------------------------------------------

class EventSourceHandle {
 public:
  std::shared_ptr<LogStore> store;
  std::string source;
  std::string computer;
};

class EventLogHandle {
 public:
  std::shared_ptr<LogStore> store;
  std::uint32_t position = 0;  // last record returned; 0 before the first read
  // Records fetched ahead of a sequential reader (and the record a probe read found, which the
  // real read asks for next): numbers cacheFirst.. in order. Valid while the log's change
  // counter stays where it was, so a clear or a retention pass is never hidden.
  std::uint32_t cacheFirst = 0;
  std::uint32_t cacheCounter = 0;
  std::vector<std::vector<std::uint8_t>> cache;

  const std::vector<std::uint8_t>* Cached(std::int64_t number, std::uint32_t counter) const {
    if (cache.empty() || counter != cacheCounter || number < cacheFirst ||
        number >= static_cast<std::int64_t>(cacheFirst) + static_cast<std::int64_t>(cache.size()))
      return nullptr;
    return &cache[static_cast<std::size_t>(number - cacheFirst)];
  }
};

void EventSourceDeleter::operator()(EventSourceHandle* h) const noexcept { delete h; }
void EventLogDeleter::operator()(EventLogHandle* h) const noexcept { delete h; }

bool IsValidEventLogName(std::string_view log) {
  if (log.empty() || log.size() > 64) return false;
  return std::all_of(log.begin(), log.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == ' ' || c == '-' || c == '_';
  });
}

std::string EventLogFilePath(std::string_view log) {
  return StorePath(CanonicalLogName(log)).string();
}

bool EventLogExists(std::string_view log) {
  if (!IsValidEventLogName(log)) return false;
  std::error_code ec;
  return fs::exists(StorePath(CanonicalLogName(log)), ec);
}

std::uint64_t EventLogMaxSize(std::string_view log) {
  try {
    RegistryKey key;
    const std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + std::string(log);
    if (RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, key) != ERROR_SUCCESS)
      return kDefaultMaxSize;
    std::uint32_t type = 0, size = 8;
    std::uint8_t data[8] = {};
    if (key.QueryValue("MaxSize", &type, data, &size) != ERROR_SUCCESS) return kDefaultMaxSize;
    std::uint64_t v = 0;
    if (type == REG_DWORD && size == 4) {
      v = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<std::uint64_t>(data[3]) << 24);
    } else if (type == REG_QWORD && size == 8) {
      for (int i = 7; i >= 0; --i) v = (v << 8) | data[i];
    }
    return v ? v : kDefaultMaxSize;
  } catch (...) {
    return kDefaultMaxSize;  // a damaged registry must not stop the log
  }
}

std::string EventLogComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !*host) return "localhost";
  return host;
}

void SetEventLogBusyTimeoutForTesting(int milliseconds) { gBusyTimeoutMs = milliseconds; }

void CheckpointEventLogs() noexcept {
  std::lock_guard<std::mutex> l(gStoresMu);
  for (auto& [file, weak] : gStores) {
    auto store = weak.lock();
    if (!store || store->pid != ::getpid()) continue;
    std::lock_guard<std::mutex> sl(store->m);
    if (!store->snapshot) store->conn->CheckpointWithoutWaiting(SQLITE_CHECKPOINT_TRUNCATE);
  }
}

void CloseEventLogsForExit() noexcept {
  std::lock_guard<std::mutex> l(gStoresMu);
  for (auto& [file, weak] : gStores) {
    auto store = weak.lock();
    if (!store || store->pid != ::getpid()) continue;
    // Never given back, nor the store destroyed: the process ends holding both.
    store->m.lock();
    store->conn.reset();
    new std::shared_ptr<LogStore>(store);
  }
}

HEventSource RegisterEventSource(std::string_view server, std::string_view source,
                                 EventLogError* error, std::string_view log) {
  if (!IsLocalServer(server)) {
    SetError(error, EventLogResult::ServerUnavailable,
             "The RPC server is unavailable (" + std::string(server) + ")");
    return nullptr;
  }
  auto store = AcquireStore(log, error);
  if (!store) return nullptr;
  HEventSource h(new EventSourceHandle);
  h->store = std::move(store);
  h->source = std::string(source);
  h->computer = EventLogComputerName();
  return h;
}

bool DeregisterEventSource(HEventSource& source) noexcept {
  bool open = source != nullptr;
  source.reset();
  return open;
}

bool ReportEvent(const HEventSource& source, std::uint16_t eventType, std::uint16_t category,
                 std::uint32_t eventId, const std::vector<std::string>& strings,
                 const void* data, std::size_t dataSize, EventLogError* error) noexcept {
  if (!source) {
    SetError(error, EventLogResult::InvalidHandle, "Invalid event source handle");
    return false;
  }
  SendToSyslog(source->source, eventType, strings);
  try {
    EventLogRecord rec;
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    rec.time_generated = now;
    rec.time_written = now;
    rec.event_id = eventId;
    rec.event_type = eventType;
    rec.category = category;
    rec.source = source->source;
    rec.computer = source->computer;
    rec.strings = strings;
    if (data && dataSize) {
      auto* p = static_cast<const std::uint8_t*>(data);
      rec.data.assign(p, p + dataSize);
    }
    LogStore& st = *source->store;
    int rc = SQLITE_OK;
    {
      std::lock_guard<std::mutex> l(st.m);
      rc = st.ForWriting();
      if (rc == SQLITE_OK) st.RefreshMaxSize();
      for (int attempt = 0; st.conn && !st.snapshot && attempt < kWriteAttempts; ++attempt) {
        rc = WriteOnce(st, rec);
        int primary = rc & 0xFF;
        if (primary != SQLITE_BUSY && primary != SQLITE_LOCKED) break;
      }
    }
    if (rc == SQLITE_OK) {
      AdvanceCounter(st.counter);
      return true;
    }
    std::string why = st.FileError(rc);
    SetError(error, st.CodeFor(rc), why);
    ReportToStderr(st.name, source->source, eventType, category, eventId, strings, why);
  } catch (const SqliteError& e) {
    SetError(error, source->store->CodeFor(e.rc), source->store->FileError(e.rc));
    ReportToStderr(source->store->name, source->source, eventType, category, eventId, strings,
                   e.message);
  } catch (const std::exception& e) {
    SetError(error, EventLogResult::CantStart, e.what());
    ReportToStderr(source->store ? source->store->name : "", source->source, eventType, category,
                   eventId, strings, e.what());
  } catch (...) {
  }
  return false;
}

HEventLog OpenEventLog(std::string_view server, std::string_view log, EventLogError* error) {
  if (!IsLocalServer(server)) {
    SetError(error, EventLogResult::ServerUnavailable,
             "The RPC server is unavailable (" + std::string(server) + ")");
    return nullptr;
  }
  std::string_view name = EventLogExists(log) ? log : std::string_view("Application");
  auto store = AcquireStore(name, error);
  if (!store) return nullptr;
  HEventLog h(new EventLogHandle);
  h->store = std::move(store);
  return h;
}

bool CloseEventLog(HEventLog& log) noexcept {
  bool open = log != nullptr;
  log.reset();
  return open;
}

std::string EventLogName(const HEventLog& log) { return log ? log->store->name : std::string(); }

std::uint32_t GetNumberOfEventLogRecords(const HEventLog& log, std::uint32_t& count) {
  count = 0;
  if (!log) return EventLogResult::InvalidHandle;
  LogStore& st = *log->store;
  std::lock_guard<std::mutex> l(st.m);
  if (int rc = st.ForReading()) return st.CodeFor(rc);
  std::int64_t oldest, newest;
  if (int rc = Range(st, oldest, newest)) return st.CodeFor(rc);
  count = static_cast<std::uint32_t>(newest - oldest + 1);
  return EventLogResult::Success;
}

std::uint32_t GetOldestEventLogRecord(const HEventLog& log, std::uint32_t& oldest) {
  oldest = 0;
  if (!log) return EventLogResult::InvalidHandle;
  LogStore& st = *log->store;
  std::lock_guard<std::mutex> l(st.m);
  if (int rc = st.ForReading()) return st.CodeFor(rc);
  std::int64_t lo, hi;
  if (int rc = Range(st, lo, hi)) return st.CodeFor(rc);
  oldest = static_cast<std::uint32_t>(lo);
  return EventLogResult::Success;
}

namespace {

// Reads record `target` into the handle's cache, with the records a sequential read in its
// direction asks for next; Success with `record` pointing at it, or the code of the failure.
std::uint32_t FetchRecord(EventLogHandle& h, LogStore& st, std::int64_t target, bool seq, bool fwd,
                          std::optional<std::uint32_t> counterNow, const std::vector<std::uint8_t>*& record) {
  // A sequential read fetches the next records in its direction along with this one.
  constexpr std::int64_t kAhead = 63;
  std::int64_t lo = target, hi = target;
  if (seq && fwd) hi = std::min<std::int64_t>(target + kAhead, 0xFFFFFFFFll);
  if (seq && !fwd) lo = std::max<std::int64_t>(target - kAhead, 1);
  h.cache.clear();
  int rc;
  std::int64_t expect = lo;
  bool contiguous = true;
  {
    SqliteStatement q = st.Use(kByRange);
    q.Bind(1, lo).Bind(2, hi);
    while ((rc = q.TryStep()) == SQLITE_ROW) {
      const std::int64_t n = q.Int(0);
      const auto raw = q.BlobView(1);
      if (h.cache.empty()) expect = n;
      contiguous = contiguous && n == expect++;
      h.cache.emplace_back(raw.begin(), raw.end());
    }
  }
  if (rc != SQLITE_DONE) {
    h.cache.clear();
    return st.CodeFor(rc);
  }
  h.cacheFirst = h.cache.empty() ? 0 : static_cast<std::uint32_t>(expect - h.cache.size());
  h.cacheCounter = counterNow.value_or(0);
  if (!contiguous) h.cache.clear();  // numbers are contiguous in a sound log; never guess
  record = h.Cached(target, h.cacheCounter);
  if (!record) {
    // The record was not there: the end of the log - or damage, when the rows were not
    // contiguous or the number lies inside the log's range.
    if (!contiguous) return EventLogResult::FileCorrupt;
    bool missing = false;
    if (int rc = MissingInsideRange(st, target, missing)) return st.CodeFor(rc);
    return missing ? EventLogResult::FileCorrupt : EventLogResult::HandleEof;
  }
  if (!counterNow) {
    // Keep no cache at all, but use this one record.
    static thread_local std::vector<std::uint8_t> one;
    one = *record;
    h.cache.clear();
    record = &one;
  }
  return EventLogResult::Success;
}

}  // namespace

std::uint32_t ReadEventLog(const HEventLog& log, std::uint32_t flags, std::uint32_t recordNumber,
                           void* buffer, std::uint32_t bufferSize, std::uint32_t& bytesRead,
                           std::uint32_t& bytesNeeded) {
  bytesRead = 0;
  bytesNeeded = 0;
  if (!log) return EventLogResult::InvalidHandle;
  const bool seq = flags & EVENTLOG_SEQUENTIAL_READ, seek = flags & EVENTLOG_SEEK_READ;
  const bool fwd = flags & EVENTLOG_FORWARDS_READ, back = flags & EVENTLOG_BACKWARDS_READ;
  if (seq == seek || fwd == back || (flags & ~0xFu)) return EventLogResult::InvalidParameter;
  if (bufferSize && !buffer) return EventLogResult::InvalidParameter;

  EventLogHandle& h = *log;
  LogStore& st = *h.store;
  std::lock_guard<std::mutex> l(st.m);
  if (int rc = st.ForReading()) return st.CodeFor(rc);
  std::int64_t target;
  if (seek) {
    target = recordNumber;
  } else if (h.position != 0) {
    target = static_cast<std::int64_t>(h.position) + (fwd ? 1 : -1);
  } else {
    std::int64_t oldest, newest;
    if (int rc = Range(st, oldest, newest)) return st.CodeFor(rc);
    target = fwd ? oldest : newest;
  }
  if (target < 1 || target > 0xFFFFFFFFll) return EventLogResult::HandleEof;

  // Without a change counter nothing may be cached.
  const std::optional<std::uint32_t> counterNow = CountOf(st.counter);
  const std::vector<std::uint8_t>* record = counterNow ? h.Cached(target, *counterNow) : nullptr;
  if (!record) {
    if (std::uint32_t rc = FetchRecord(h, st, target, seq, fwd, counterNow, record)) return rc;
  }
  if (record->size() < EVENTLOG_RECORD_FIXED_SIZE + 4 ||
      Get32(record->data(), 4) != EVENTLOG_RECORD_SIGNATURE ||
      Get32(record->data(), 8) != static_cast<std::uint32_t>(target))
    return EventLogResult::FileCorrupt;
  const auto size = static_cast<std::uint32_t>(record->size());
  if (bufferSize < size) {
    bytesNeeded = size;
    return EventLogResult::InsufficientBuffer;
  }
  std::memcpy(buffer, record->data(), size);
  bytesRead = size;
  h.position = static_cast<std::uint32_t>(target);
  return EventLogResult::Success;
}

std::uint32_t ClearEventLog(const HEventLog& log) {
  if (!log) return EventLogResult::InvalidHandle;
  LogStore& st = *log->store;
  int rc;
  {
    std::lock_guard<std::mutex> l(st.m);
    rc = st.ForWriting();
    if (rc == SQLITE_OK) rc = st.Run(kBeginWrite);
    if (rc == SQLITE_OK) {
      std::int64_t next = 0;
      rc = st.Ask(kNextNumber, next);
      if (rc == SQLITE_OK) {
        SqliteStatement setNext = st.Use(kSetNext);
        setNext.Bind(1, next);
        const int step = setNext.TryStep();
        rc = step == SQLITE_DONE ? SQLITE_OK : step;
      }
      if (rc == SQLITE_OK) rc = st.Run(kDeleteAll);
      if (rc == SQLITE_OK) rc = st.Run(kCommit);
      if (rc != SQLITE_OK) st.conn->RollbackIfOpen();
    }
  }
  if (rc != SQLITE_OK) return st.CodeFor(rc);
  AdvanceCounter(st.counter);
  return EventLogResult::Success;
}

std::uint32_t GetLogChangeCounter(std::string_view log) {
  if (!IsValidEventLogName(log)) return 0;
  return CountOf(CounterFor(CounterPath(CanonicalLogName(log)))).value_or(0);
}

std::uint32_t WaitForLogChange(std::string_view log, std::uint32_t lastSeen,
                               std::uint32_t timeoutMs) {
  if (!IsValidEventLogName(log)) return lastSeen;
  MappedCounter* counter = CounterFor(CounterPath(CanonicalLogName(log)));
  if (!counter) return lastSeen;
  try {
    return counter->Wait(lastSeen, timeoutMs);
  } catch (const std::system_error&) {
    return lastSeen;
  }
}

}  // namespace quor::plat
