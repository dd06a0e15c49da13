// SQLite access for the stores (registry hives, event logs): a connection with its prepared
// statements, statements that reset themselves, how busy answers are waited out, and what a
// failure of SQLite means for the Windows calls built on it.
//
// Guarantees:
//   - A connection reports extended result codes and waits on another connection's lock for
//     its busy timeout before a step answers SQLITE_BUSY.
//   - Steps that SQLite answers with SQLITE_BUSY at once, without its busy handler (changing the
//     journal mode, recovering a write-ahead log while another process opens the same file),
//     are tried again after short jittered pauses within the same bound (RetryWhileBusy).
//   - A statement is prepared once per connection and handed out again; each use ends with the
//     statement reset and its bindings cleared, also when the use throws.
//   - Every failure carries SQLite's code and SQLite's text; SqliteFailureOf sorts a code into
//     the failures the Windows calls tell apart, in one place for every store.
//   - A connection belongs to one thread at a time; a connection may be given up without being
//     closed (Abandon), as a child process must do with those it inherited from its parent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quor::plat {

// A failed SQLite call: its (extended) result code and SQLite's text.
struct SqliteError {
  int rc;
  std::string message;
};

// What a failed SQLite call means for a caller that answers with a Windows code.
enum class SqliteFailure {
  Busy,     // another connection held the store past the bound (SQLITE_BUSY, _LOCKED, _PROTOCOL)
  Damaged,  // the file is no database of this kind, or a damaged one (SQLITE_NOTADB, _CORRUPT)
  Denied,   // the file may not be written (SQLITE_READONLY, _PERM, _AUTH)
  Full,     // the disk (or the store's page limit) is full (SQLITE_FULL)
  Other,    // anything else: input/output and the like
};
SqliteFailure SqliteFailureOf(int rc);
inline bool IsSqliteBusy(int rc) { return SqliteFailureOf(rc) == SqliteFailure::Busy; }

// For a long-running process that keeps its connections open and uses them rarely (the
// watchdog): each connection takes only the memory it uses. SQLite's defaults would give each
// one a lookaside (100 slots of 1200 bytes, written whole when it opens; this process gets one
// page of small slots instead, where the library has lookaside at all) and, at its first read,
// a page cache of 20 pages in one allocation (some 88 kB, more than a hive has pages; here
// pages are allocated as they are read), and a connection kept idle would keep the pages it
// read (here Idle() gives them back; pools keep fewer idle connections). Takes effect only when
// called before the process's first connection.
void UseSmallSqliteMemory();
bool SmallSqliteMemory();

class SqliteConnection {
 public:
  // Opens `file` with `flags` (SQLITE_OPEN_*); steps wait `busyTimeoutMs` on others' locks.
  // Throws SqliteError.
  static std::unique_ptr<SqliteConnection> Open(const std::filesystem::path& file, int flags,
                                                int busyTimeoutMs);
  // A read-only connection on a private copy of what the store (in WAL mode) holds now: the
  // file with the commits of its write-ahead log applied, read without a lock and without the
  // store's "-shm" (the shared memory of the store's connections). For readers where that way
  // is closed: a read-only mount, a full disk, or another process stopped while it opens,
  // recovers or closes the store (holding the locks every new connection first waits for). The
  // files are read again while they change under the read; past `bound` that throws busy.
  static std::unique_ptr<SqliteConnection> OpenSnapshot(const std::filesystem::path& file,
                                                        std::chrono::milliseconds bound);
  bool IsSnapshot() const { return image_ != nullptr; }
  // Keeps `token` while the connection lives (a count of a store's connections by its use).
  void Hold(std::shared_ptr<void> token) { token_ = std::move(token); }
  // For a snapshot: whether the store's files still stand as they were read.
  bool SnapshotCurrent() const;
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* db() const { return db_; }

  // The statement for `sql`, prepared at its first use. `sql` is a literal: it is kept by its
  // address. Throws SqliteError.
  sqlite3_stmt* Prepare(const char* sql);
  // Runs `sql` (statements without results). Throws SqliteError.
  void Exec(const char* sql);
  // Runs `sql`; SQLITE_OK or the failing code.
  int TryExec(const char* sql) noexcept;
  // Runs `sql` without waiting on another connection's lock; SQLITE_OK or the failing code.
  int TryReadWithoutWaiting(const char* sql) noexcept;
  // Rolls back a transaction left open; nothing when none is.
  void RollbackIfOpen() noexcept;
  // The connection waits unused in a pool: in a process that asked for small SQLite memory,
  // its cached pages go (the next use reads them from the file again).
  void Idle() noexcept;
  // SQLite's text for `rc`, with this connection's last message where that tells of this failure.
  std::string Describe(int rc) const;

  // Copies the write-ahead log into the file as far as other connections let it, without
  // waiting on them (`mode` SQLITE_CHECKPOINT_*).
  void CheckpointWithoutWaiting(int mode) noexcept;
  // Has each commit copy the write-ahead log into the database file (a passive checkpoint,
  // which never waits) when the store's last copy, kept in `lastCopy` (shared by the store's
  // connections, outliving them), is a second old, or when the log has grown past 1000 pages. A
  // commit after a quiet second so reaches the file at once, while a burst of commits pays for
  // one copy (two flushes to disk) a second rather than one every few commits.
  void CheckpointAfterCommits(std::atomic<std::int64_t>* lastCopy);

  // Gives the connection up without closing it (closing one that a parent process opened would
  // checkpoint and remove the parent's write-ahead log).
  static void Abandon(std::unique_ptr<SqliteConnection> connection) noexcept;

 private:
  SqliteConnection(sqlite3* db, int busyTimeoutMs) : db_(db), busyTimeoutMs_(busyTimeoutMs) {}

  sqlite3* db_;
  int busyTimeoutMs_;
  std::unordered_map<const char*, sqlite3_stmt*> cache_;
  // A snapshot's bytes (SQLite reads them in place) and where its files stood.
  std::shared_ptr<std::vector<std::uint8_t>> image_;
  std::filesystem::path file_;
  std::string stamp_;
  std::shared_ptr<void> token_;
};

// Whether another process holds a lock on the store that a new connection waits for before its
// first read: the lock of one that lays out the shared memory, recovers the write-ahead log, or
// closes the store as its last connection. The store's files stand still while it is held.
// Only for a process with no connection of its own to the store (a descriptor of the file it
// opens and closes would drop that process's locks on it).
bool StoreHeldByOpenerOrCloser(const std::filesystem::path& file);

// Whether a read failed for want of the shared way to the store, which a snapshot does not need
// (busy, the shared memory cannot be had or grown, a read-only or full disk) - not damage.
bool ReadWantsSnapshot(int rc);

// Checks a store through and through (SQLite's integrity_check, which also compares indexes
// with their tables), as each process does when it first opens one: a store cut short can read
// as empty, or as rows numbered 0. Throws SqliteError SQLITE_CORRUPT with the first problem
// found, on one line.
void CheckIntegrity(SqliteConnection& c);

// Reads of a store through snapshots (SqliteConnection::OpenSnapshot) while its shared way
// cannot be had, as both stores do them.
class SnapshotFallback {
 public:
  SnapshotFallback(std::filesystem::path file, std::chrono::milliseconds bound)
      : file_(std::move(file)), bound_(bound) {}

  // A snapshot that `check` (which throws SqliteError) accepts. A copy read while a writer
  // changed the files can look damaged: damage is what three copies in a row still show. Other
  // failures are thrown at once.
  std::unique_ptr<SqliteConnection> Open(const std::function<void(SqliteConnection&)>& check = {}) const;

  // At most once a second (for one caller of this fallback): a connection through the shared
  // way from `open`, provided it answers `probe` without waiting; else none. With
  // `lookAtLocks`, a store held by a stopped opener or closer is not tried (the look opens and
  // closes the files: only for a process with no connection of its own to the store).
  std::unique_ptr<SqliteConnection> TryShared(const std::function<std::unique_ptr<SqliteConnection>()>& open,
                                              const char* probe, bool lookAtLocks);

 private:
  const std::filesystem::path file_;
  const std::chrono::milliseconds bound_;
  std::atomic<std::int64_t> sharedTried_{INT64_MIN / 2};  // steady clock, ms
};

// One use of a connection's prepared statement; reset and unbound when it goes out of scope.
class SqliteStatement {
 public:
  SqliteStatement(SqliteConnection& c, const char* sql) : conn_(c), st_(c.Prepare(sql)) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& Bind(int i, std::int64_t v);
  SqliteStatement& Bind(int i, std::string_view text);
  // A zero-length blob stays a blob, not NULL. With `copy` false the bytes must outlive the use.
  SqliteStatement& BindBlob(int i, std::span<const std::uint8_t> b, bool copy = true);
  // True with a row, false when done. Throws SqliteError.
  bool Step();
  // SQLITE_ROW, SQLITE_DONE or the failing code.
  int TryStep() noexcept;
  bool IsNull(int col) const;
  std::int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next step or reset
  std::vector<std::uint8_t> Blob(int col) const;
  std::span<const std::uint8_t> BlobView(int col) const;  // valid until the next step or reset
  int Bytes(int col) const;

 private:
  void Check(int rc);
  SqliteConnection& conn_;
  sqlite3_stmt* st_;
};

// How long after `start` a busy answer is still worth another attempt: true after a short
// pause (it sleeps that pause) while `bound` has not passed, false once it has.
bool PauseBeforeBusyRetry(std::chrono::steady_clock::time_point start,
                          std::chrono::milliseconds bound);

// Runs `attempt` (which throws SqliteError) until it does not fail busy or `bound` has passed;
// the last failure is thrown.
template <typename F>
auto RetryWhileBusy(std::chrono::milliseconds bound, F&& attempt) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    try {
      return attempt();
    } catch (const SqliteError& e) {
      if (!IsSqliteBusy(e.rc) || !PauseBeforeBusyRetry(start, bound)) throw;
    }
  }
}

}  // namespace quor::plat
