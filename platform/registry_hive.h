// One hive file as the registry's units use it: its pool of SQLite connections, the check of
// a file at its first opening (one of ours, sound, in WAL mode), the change counter beside it,
// and how an operation runs: inside this thread's transaction on the hive, or on a pooled
// connection (a write in its own IMMEDIATE transaction, counted and announced when it commits).
// Internal to the registry (registry.cpp, registry_hive.cpp).
#pragma once

#include "platform/mapped_counter.h"
#include "platform/registry.h"
#include "platform/registry_change.h"
#include "platform/sqlite_access.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quor::plat {

namespace registry_detail {

inline constexpr int kBusyTimeoutMs = 20000;
inline constexpr std::int64_t kRootId = 1;

// This thread's last problem worth a text (LastRegistryProblem).
extern thread_local std::string tlsProblem;

struct Name {
  std::string text;  // UTF-8 as given
  std::string fold;  // folded UTF-16BE
};
// Folded name as UTF-16BE bytes: memcmp order equals unit order.
std::string FoldKey(std::u16string_view units);
std::span<const std::uint8_t> AsBytes(const std::string& s);
long MakeName(std::string_view utf8, std::size_t maxUnits, bool isKey, Name& out);
// Splits a '\\' path into key names, skipping empty components.
long SplitPath(std::string_view path, std::vector<Name>& out);

// The hive's file relative to the root of its store ("registry/HKLM.hive").
std::filesystem::path HiveFileInStore(Hive hive);

// Counts the forks of this process's ancestry into it: a child sees a number its parent's
// connections were not opened under.
unsigned ForksSoFar();

}  // namespace registry_detail

// ---------------------------------------------------------------------------------------------
// HiveStore: one hive file, its pool of connections and its change-counter connection.

class HiveStore : public std::enable_shared_from_this<HiveStore> {
 public:
  HiveStore(Hive hive, std::filesystem::path file) : hive_(hive), file_(std::move(file)) {}

  static std::shared_ptr<HiveStore> Get(Hive hive, long& err);

  Hive hive() const { return hive_; }
  const std::filesystem::path& file() const { return file_; }
  bool ReadOnly() const;

  // A connection for any use (writes wait for, or fail on, what holds the store).
  std::unique_ptr<SqliteConnection> Acquire();
  // A connection for reads only: a pooled one where the store's shared memory serves, else a
  // snapshot of the files (a read-only or full disk, another process stopped holding the
  // store while it opens, recovers or closes it).
  std::unique_ptr<SqliteConnection> AcquireForReading();
  void Release(std::unique_ptr<SqliteConnection> c);
  // Copies the write-ahead log into the hive file as far as others let it, without waiting.
  void Checkpoint() noexcept;
  // Closes the pooled connections (those in use stay open).
  void CloseIdle() noexcept;
  std::uint64_t ChangeCounter();

  // Maps an SQLite failure to a Windows code and records the problem for this thread.
  long Fail(const SqliteError& e) const;
  // ERROR_ACCESS_DENIED for a write to a hive this process may not write, naming its file.
  long DeniedReadOnly() const;

  enum class Kind { Read, Write };
  // Runs op(conn) inside this thread's transaction on the hive, else on a pooled connection
  // (writes in their own IMMEDIATE transaction). A non-zero result of op rolls its writes back.
  template <typename F>
  long Run(Kind kind, F&& op);

  // Commits the transaction open on `c`; one that wrote advances the change counter.
  void Commit(SqliteConnection& c, bool wrote);

  // Begins a transaction on `c` (a write one IMMEDIATE; a read one takes its snapshot at once).
  // A commit over several hives that a dead process left half done in this hive is completed or
  // rolled back first (SettlePairs), unless this thread holds a transaction, whose locks the
  // settling could wait on.
  void Begin(SqliteConnection& c, bool write);
  // Completes or rolls back every commit over several hives whose intent this hive holds:
  // completed when its commit point (the last hive's commit) holds the pair's mark, else rolled
  // back. Waits for the commit point's write lock, so a writer still alive finishes first.
  // Throws SqliteError.
  void SettlePairs();

  // Handle-level operations (ids of keys).
  long Resolve(SqliteConnection& c, std::int64_t base, const std::vector<registry_detail::Name>& path, std::int64_t& id);
  static bool KeyAlive(SqliteConnection& c, std::int64_t id);

  long MakeHandle(std::int64_t id, std::uint32_t access, RegistryKey& out) {
    out.store_ = shared_from_this();
    out.hive_ = hive_;
    out.id_ = id;
    out.access_ = access;
    return ERROR_SUCCESS;
  }

 private:
  std::unique_ptr<SqliteConnection> OpenConnection(bool first);
  std::unique_ptr<SqliteConnection> OpenSnapshot(bool first);
  // Whether reads go through the shared memory again (false: snapshots go on).
  bool TryLeavingSnapshots();
  void Initialise(SqliteConnection& c);
  // Where another file stands in the hive's place than the one the counter counts for
  // (restored, copied or moved there, laid out anew), that counts as a change: the count moves.
  // Idle connections go where the file changed since they read it. Returns the count as read
  // then (a read transaction's, at its beginning). Throws std::system_error.
  std::uint64_t NoticeReplacement();
  // After this process wrote the hive file (a copy of the log into it, a last close): the
  // counter counts for the file as it stands now.
  void Restamp() noexcept;
  void ForgetInheritedConnections();

  Hive hive_;
  std::filesystem::path file_;
  bool fileReadOnly_ = false;
  // Reads go through snapshots (the shared memory could not be had).
  std::atomic<bool> snapshots_{false};
  SnapshotFallback fallback_{file_, std::chrono::milliseconds(registry_detail::kBusyTimeoutMs)};
  // Held by each connection through the shared memory: none alive while only this holds it.
  std::shared_ptr<void> sharedConnections_ = std::make_shared<int>(0);
  std::atomic<std::int64_t> lastCheckpoint_{INT64_MIN / 2};
  std::mutex poolMu_;
  std::vector<std::unique_ptr<SqliteConnection>> idle_;
  std::unique_ptr<SqliteConnection> idleSnapshot_;
  std::unique_ptr<MappedCounter> counter_;  // shared with a forked child: a mapping of a file
  std::uint64_t seenStamp_ = 0;              // the hive file as the pooled connections read it
  unsigned forks_ = registry_detail::ForksSoFar();  // connections belong to the process as it was then
};

// Transaction state shared by an outer RegistryTransaction and the ones nested in it.
struct RegistryTransaction::State {
  std::shared_ptr<HiveStore> store;
  std::unique_ptr<SqliteConnection> conn;
  bool requestedWrite = false;
  bool writable = false;
  bool wrote = false;                // an operation of it succeeded
  std::uint64_t counterAtBegin = 0;  // the change counter before the snapshot was taken
  bool doomed = false;
  std::thread::id thread;
};

namespace registry_detail {

// This thread's transactions, at most one per hive store.
extern thread_local std::vector<RegistryTransaction::State*> tlsTxns;
RegistryTransaction::State* ActiveTxn(const HiveStore* store);

// Whether the hive holds the intent of a commit over several hives (registry_transaction.cpp);
// the step takes a read transaction's snapshot.
bool HoldsPairIntent(SqliteConnection& c);

}  // namespace registry_detail

template <typename F>
long HiveStore::Run(Kind kind, F&& op) {
  if (auto* t = registry_detail::ActiveTxn(this)) {
    if (kind == Kind::Read) {
      try {
        return op(*t->conn);
      } catch (const SqliteError& e) {
        return Fail(e);
      }
    }
    if (!t->writable) return DeniedReadOnly();
    try {
      t->conn->Exec("SAVEPOINT op");
    } catch (const SqliteError& e) {
      return Fail(e);
    }
    long rc;
    try {
      rc = op(*t->conn);
      if (rc == ERROR_SUCCESS) t->wrote = true;
    } catch (const SqliteError& e) {
      rc = Fail(e);
    }
    if (rc == ERROR_SUCCESS) {
      t->conn->TryExec("RELEASE op");
    } else {
      t->conn->TryExec("ROLLBACK TO op; RELEASE op");
    }
    return rc;
  }

  std::unique_ptr<SqliteConnection> c;
  try {
    c = kind == Kind::Read ? AcquireForReading() : Acquire();
  } catch (const SqliteError& e) {
    return Fail(e);
  }
  long rc;
  if (kind == Kind::Read) {
    try {
      rc = op(*c);
    } catch (const SqliteError& e) {
      rc = Fail(e);
    }
  } else {
    try {
      Begin(*c, true);
      rc = op(*c);
      if (rc == ERROR_SUCCESS) {
        Commit(*c, true);
        NotifyRegistryCommitted(file_);
      }
    } catch (const SqliteError& e) {
      rc = Fail(e);
    }
  }
  Release(std::move(c));  // rolls back whatever is left open
  return rc;
}

}  // namespace quor::plat
