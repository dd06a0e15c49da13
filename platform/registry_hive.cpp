// Registry hives on SQLite: the schema of a hive file, its pool of connections, its change
// counter, and the hive-wide calls (paths, read-only marks, checkpoints, change counters).
//
// Schema (one file per hive):
//   keys(id, parent, name, fold)   root is id 1; fold = folded name as UTF-16BE, so that byte
//                                  order is unit order and (parent, fold) is unique
//   vals(key, fold, name, type, data)
//   quor_registry(name, value)     "format", and "changes" (a change counter of the first
//                                  format, no longer advanced); while a commit over several
//                                  hives is under way, "pair-intent:<id>" in each hive but its
//                                  last and "pair-done:<id>" in the last (registry_transaction.cpp)
// The change counter is a MappedCounter in the file beside the hive ("<hive>-counter"): a
// counter kept in the hive would put a second page into every commit.
// The file carries application_id 'QREG' so that a foreign database is recognised before
// anything is written to it.
#include "platform/registry_hive.h"

#include "platform/store.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <system_error>

namespace quor::plat {

using namespace registry_detail;

thread_local std::string registry_detail::tlsProblem;
thread_local std::vector<RegistryTransaction::State*> registry_detail::tlsTxns;

RegistryTransaction::State* registry_detail::ActiveTxn(const HiveStore* store) {
  for (auto* t : tlsTxns)
    if (t->store.get() == store) return t;
  return nullptr;
}

namespace {

constexpr int kApplicationId = 0x51524547;  // 'QREG'
constexpr int kFormatVersion = 1;
constexpr std::size_t kMaxIdleConnections = 8;
constexpr std::size_t kMaxIdleConnectionsSmall = 2;
constexpr const char* kCounterProblem = "its change counter";

std::string HiveLayout() {
  return fmt::format(
    "CREATE TABLE quor_registry(name TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER, name TEXT NOT NULL,"
    " fold BLOB NOT NULL);"
    "CREATE UNIQUE INDEX keys_by_parent ON keys(parent, fold);"
    "CREATE TABLE vals(key INTEGER NOT NULL, fold BLOB NOT NULL, name TEXT NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, name, fold) VALUES(1, NULL, '', x'');"
    "INSERT INTO quor_registry VALUES('format', 1), ('changes', 0);"
    "PRAGMA application_id={};"
    "PRAGMA user_version={}", kApplicationId, kFormatVersion);
}

bool EnvMarksReadOnly(Hive hive) {
  const char* v = std::getenv("QUOR_TEST_REGISTRY_READONLY");
  if (!v) return false;
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find_first_of(", ;", pos);
    if (end == std::string::npos) end = s.size();
    std::string tok = s.substr(pos, end - pos);
    if (tok == HiveShortName(hive) || tok == HiveLongName(hive)) return true;
    pos = end + 1;
  }
  return false;
}

std::atomic<bool> gReadOnlyMarks[2];
int HiveIndex(Hive h) { return h == Hive::CurrentUser ? 0 : 1; }

bool IsHiveValid(Hive h) { return h == Hive::CurrentUser || h == Hive::LocalMachine; }

std::atomic<unsigned> gForks{0};

}  // namespace

// Cheaper than asking for the process id at every use.
unsigned registry_detail::ForksSoFar() {
  static const bool registered =
      ::pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  (void)registered;
  return gForks.load(std::memory_order_relaxed);
}

namespace {

// Never destroyed: threads may still use the registry while static destructors run at exit.
std::mutex& gStoresMu = *new std::mutex;
auto& gStores = *new std::map<std::string, std::shared_ptr<HiveStore>>;

}  // namespace

namespace {

// The counter's word that tells which hive file its count is of.
constexpr int kHiveStampWord = 0;

// The hive file as it stands: its identity, size and last change, in one word (never 0).
std::uint64_t HiveFileStamp(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 1;
  std::uint64_t h = 14695981039346656037ull;
  for (const std::uint64_t v : {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size),
                                std::uint64_t(st.st_mtim.tv_sec), std::uint64_t(st.st_mtim.tv_nsec)}) {
    h = (h ^ v) * 1099511628211ull;
    h ^= h >> 29;
  }
  return h | 1;
}

}  // namespace

std::uint64_t HiveStore::NoticeReplacement() {
  std::uint64_t count = counter_->Read();  // maps the counter anew where needed, takes over a gone holder's lock
  const std::uint64_t now = HiveFileStamp(file_);
  if (!counter_->ReadOnly()) {
    auto& word = counter_->StoreWord(kHiveStampWord);
    std::uint64_t kept = word.load();
    // One process counts it: the one that moves the word.
    if (kept != now && word.compare_exchange_strong(kept, now)) {
      counter_->Advance();
      count = counter_->Read();
    }
  }
  // Idle connections may hold pages of the file that was in their caches, or read it still
  // (SQLite keeps its descriptor): they go.
  std::vector<std::unique_ptr<SqliteConnection>> closing;
  std::lock_guard<std::mutex> lock(poolMu_);
  if (now == seenStamp_) return count;
  seenStamp_ = now;
  if (forks_ == ForksSoFar()) closing.swap(idle_);
  idleSnapshot_.reset();
  return count;
}

void HiveStore::Restamp() noexcept {
  try {
    if (!counter_ || counter_->ReadOnly()) return;
    const std::uint64_t now = HiveFileStamp(file_);
    counter_->StoreWord(kHiveStampWord).store(now);
    std::lock_guard<std::mutex> lock(poolMu_);
    seenStamp_ = now;
  } catch (...) {
  }
}

bool HiveStore::ReadOnly() const {
  return fileReadOnly_ || gReadOnlyMarks[HiveIndex(hive_)].load() || EnvMarksReadOnly(hive_);
}

long HiveStore::Fail(const SqliteError& e) const {
  switch (SqliteFailureOf(e.rc)) {
    case SqliteFailure::Damaged:
      tlsProblem = fmt::format("registry hive {} is damaged or not a registry hive ({})",
                               file_.string(), e.message);
      return ERROR_BADDB;
    case SqliteFailure::Busy:
      tlsProblem = fmt::format("registry hive {} stayed busy ({})", file_.string(), e.message);
      return ERROR_BUSY;
    case SqliteFailure::Denied:
      tlsProblem = fmt::format("registry hive {} cannot be written ({})", file_.string(), e.message);
      return ERROR_ACCESS_DENIED;
    case SqliteFailure::Full:
      // A counter file that cannot be laid out is named as well.
      tlsProblem = e.message.rfind(kCounterProblem, 0) == 0
                       ? fmt::format("registry hive {}: disk full ({})", file_.string(), e.message)
                       : fmt::format("registry hive {}: disk full", file_.string());
      return ERROR_DISK_FULL;
    case SqliteFailure::Other:
      break;
  }
  tlsProblem = fmt::format("registry hive {} cannot be used ({})", file_.string(), e.message);
  return ERROR_REGISTRY_IO_FAILED;
}

long HiveStore::DeniedReadOnly() const {
  tlsProblem = fmt::format("registry hive {} is read-only", file_.string());
  return ERROR_ACCESS_DENIED;
}

std::shared_ptr<HiveStore> HiveStore::Get(Hive hive, long& err) {
  err = ERROR_SUCCESS;
  if (!IsHiveValid(hive)) {
    err = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  std::filesystem::path file = HiveFilePath(hive);
  std::lock_guard<std::mutex> lock(gStoresMu);
  auto it = gStores.find(file.string());
  if (it != gStores.end()) return it->second;

  auto store = std::make_shared<HiveStore>(hive, file);
  // Only a missing file is laid out as a new hive; it appears with its schema. An existing
  // empty file is a hive that lost its content: SQLite would take it for a new database and
  // discard its write-ahead log.
  struct stat st {};
  try {
    if (::stat(file.c_str(), &st) != 0) {
      if (errno != ENOENT) throw std::system_error(errno, std::generic_category(), "stat");
      CreateSqliteStore(file, HiveLayout());
      if (::stat(file.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    }
    store->fileReadOnly_ = ::access(file.c_str(), W_OK) != 0;
  } catch (const std::exception& e) {
    tlsProblem = fmt::format("registry hive {} cannot be created ({})", file.string(), e.what());
    err = ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  if (st.st_size == 0) {
    err = store->Fail(SqliteError{SQLITE_NOTADB, "the file is empty"});
    return nullptr;
  }
  try {
    // A process stopped while it opens, recovers or closes the hive would keep the first read
    // waiting: the hive is read from its files instead, as on a read-only or full disk.
    if (store->fileReadOnly_ || StoreHeldByOpenerOrCloser(file)) {
      store->snapshots_ = true;
      store->Release(store->OpenSnapshot(true));
    } else {
      try {
        store->Release(RetryWhileBusy(std::chrono::milliseconds(kBusyTimeoutMs),
                                      [&] { return store->OpenConnection(true); }));
      } catch (const SqliteError& e) {
        if (!ReadWantsSnapshot(e.rc)) throw;
        store->snapshots_ = true;
        store->Release(store->OpenSnapshot(true));
      }
    }
  } catch (const SqliteError& e) {
    err = store->Fail(e);
    return nullptr;
  }
  try {
    store->counter_ = MappedCounter::Open(file.string() + "-counter", store->fileReadOnly_
                                                                        ? MappedCounter::Access::ReadOnly
                                                                        : MappedCounter::Access::ReadWrite);
  } catch (const std::exception& e) {
    tlsProblem = fmt::format("registry hive {} cannot be used (its change counter: {})", file.string(), e.what());
    err = ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  store->seenStamp_ = HiveFileStamp(file);  // what the connection just opened reads
  // The first use in a process reads the counter: a lock word naming a thread that is gone is
  // taken over here, and a hive that another file replaced since counts as a change.
  try {
    store->NoticeReplacement();
  } catch (const std::system_error& e) {
    tlsProblem = fmt::format("registry hive {} cannot be used (its change counter: {})", file.string(), e.what());
    err = ERROR_REGISTRY_IO_FAILED;
    return nullptr;
  }
  // The first opening in a process settles what a process that died inside a commit over
  // several hives left here; later ones settle at the next transaction's beginning.
  if (!store->ReadOnly() && !store->snapshots_ && tlsTxns.empty()) {
    try {
      store->SettlePairs();
    } catch (const SqliteError& e) {
      err = store->Fail(e);
      return nullptr;
    }
  }
  static const bool closeAtExit = std::atexit([] { CloseRegistryHives(); }) == 0;
  (void)closeAtExit;
  gStores.emplace(file.string(), store);
  return store;
}

std::unique_ptr<SqliteConnection> HiveStore::OpenConnection(bool first) {
  auto conn = SqliteConnection::Open(file_, (fileReadOnly_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX,
                                     kBusyTimeoutMs);
  conn->Hold(sharedConnections_);
  // The hive file itself (what a backup takes) is to hold the committed settings.
  conn->CheckpointAfterCommits(&lastCheckpoint_);
  if (first) Initialise(*conn);
  conn->Exec("PRAGMA synchronous=NORMAL");
  // Another process's commit empties a connection's page cache, so a large one rarely pays:
  // 512 KiB holds what a read of the settings uses again (the trees' inner pages) where the
  // default 2 MiB, refilled after each such commit, is 2 MiB more memory written per read (and
  // per pooled connection kept).
  conn->Exec("PRAGMA cache_size=-512");
  return conn;
}

std::unique_ptr<SqliteConnection> HiveStore::OpenSnapshot(bool first) {
  if (!first) return fallback_.Open();
  return fallback_.Open([this](SqliteConnection& c) { Initialise(c); });
}

bool HiveStore::TryLeavingSnapshots() {
  if (fileReadOnly_) return false;
  auto c = fallback_.TryShared([this] { return OpenConnection(false); }, "SELECT 1 FROM keys WHERE id=1",
                               sharedConnections_.use_count() == 1);
  if (!c) return false;
  snapshots_ = false;
  Release(std::move(c));
  return true;
}

std::unique_ptr<SqliteConnection> HiveStore::AcquireForReading() {
  if (!snapshots_ || TryLeavingSnapshots()) return Acquire();
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (idleSnapshot_ && idleSnapshot_->SnapshotCurrent()) return std::move(idleSnapshot_);
    idleSnapshot_.reset();
  }
  return OpenSnapshot(false);
}

// Checks that the file is one of ours and sound (reading only, but for the journal mode).
void HiveStore::Initialise(SqliteConnection& c) {
  std::int64_t appId = 0, version = 0;
  {
    SqliteStatement s(c, "PRAGMA application_id");
    appId = s.Step() ? s.Int(0) : 0;
  }
  {
    SqliteStatement s(c, "PRAGMA user_version");
    version = s.Step() ? s.Int(0) : 0;
  }
  if (appId != kApplicationId)
    throw SqliteError{SQLITE_NOTADB, "the file holds no registry hive"};
  if (version != kFormatVersion)
    throw SqliteError{SQLITE_NOTADB, fmt::format("unknown hive format {}", version)};
  // The full check, not the quick one: that one leaves out whether the indexes match their
  // tables, and a hive is small enough to afford it once per process.
  CheckIntegrity(c);
  if (!fileReadOnly_ && !c.IsSnapshot()) {
    // A hive restored from a copy may come in another journal mode.
    std::string mode;
    {
      SqliteStatement s(c, "PRAGMA journal_mode");
      mode = s.Step() ? s.Text(0) : std::string();
    }
    if (mode != "wal") c.Exec("PRAGMA journal_mode=WAL");
  }
  SqliteStatement s(c, "SELECT value FROM keys, quor_registry WHERE keys.id=1 AND quor_registry.name='changes'");
  if (!s.Step()) throw SqliteError{SQLITE_CORRUPT, "root key missing"};
}

// A forked child must not use, nor close, the connections of its parent: closing one could
// checkpoint and remove the parent's write-ahead log. They are left alone and new ones opened.
void HiveStore::ForgetInheritedConnections() {
  if (forks_ == ForksSoFar()) return;
  for (auto& c : idle_) SqliteConnection::Abandon(std::move(c));
  idle_.clear();
  forks_ = ForksSoFar();
}

std::unique_ptr<SqliteConnection> HiveStore::Acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    ForgetInheritedConnections();
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  // A new connection reads the schema at once. SQLite gives its lock protocol up after some
  // 10 s (a process stopped while it lays out the shared memory): the hive's bound is waited out
  // all the same, as at the first opening and at a transaction's beginning.
  return RetryWhileBusy(std::chrono::milliseconds(kBusyTimeoutMs), [this] { return OpenConnection(false); });
}

void HiveStore::Release(std::unique_ptr<SqliteConnection> c) {
  if (!c) return;
  c->RollbackIfOpen();
  std::lock_guard<std::mutex> lock(poolMu_);
  if (c->IsSnapshot()) {
    if (snapshots_) idleSnapshot_ = std::move(c);  // serves reads while the files stand
    return;
  }
  if (forks_ != ForksSoFar()) {
    SqliteConnection::Abandon(std::move(c));  // opened by the parent before a fork
    return;
  }
  // Each idle connection keeps its schema and statements: a process that asked for small
  // SQLite memory keeps few.
  if (idle_.size() < (SmallSqliteMemory() ? kMaxIdleConnectionsSmall : kMaxIdleConnections)) {
    c->Idle();
    idle_.push_back(std::move(c));
  }
}

void HiveStore::CloseIdle() noexcept {
  {
    std::vector<std::unique_ptr<SqliteConnection>> closing;
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      if (forks_ != ForksSoFar()) return;  // the parent's
      closing.swap(idle_);
      idleSnapshot_.reset();
    }
    if (closing.empty() || snapshots_ || !counter_) return;
    try {
      NoticeReplacement();  // a file that replaced the hive meanwhile is counted before ...
    } catch (...) {
    }
  }
  Restamp();  // ... the last connection's close copies the log into the file
}

void HiveStore::Checkpoint() noexcept {
  if (fileReadOnly_) return;
  try {
    std::unique_ptr<SqliteConnection> c;
    {
      std::lock_guard<std::mutex> lock(poolMu_);
      ForgetInheritedConnections();
      if (idle_.empty()) return;  // every connection is busy: a later commit checkpoints
      c = std::move(idle_.back());
      idle_.pop_back();
    }
    NoticeReplacement();
    c->CheckpointWithoutWaiting(SQLITE_CHECKPOINT_TRUNCATE);
    Restamp();
    Release(std::move(c));
  } catch (...) {
  }
}

std::uint64_t HiveStore::ChangeCounter() {
  try {
    if (auto* t = ActiveTxn(this)) {
      if (!t->writable) return t->counterAtBegin;
      // The commit before this transaction's began has advanced the counter by now (it holds
      // the counter across its commit); this one's will advance it by one.
      return counter_->Read() + (t->wrote ? 1 : 0);
    }
    return NoticeReplacement();
  } catch (const std::system_error& e) {
    throw SqliteError{SQLITE_IOERR, fmt::format("{}: {}", kCounterProblem, e.what())};
  }
}

void HiveStore::Begin(SqliteConnection& c, bool write) {
  static constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
  static constexpr const char* kBeginRead = "BEGIN";
  for (int attempt = 0;; ++attempt) {
    // SQLite's lock protocol gives up before the hive's bound (see Acquire).
    RetryWhileBusy(std::chrono::milliseconds(kBusyTimeoutMs),
                   [&] { SqliteStatement(c, write ? kBeginWrite : kBeginRead).Step(); });
    if (c.IsSnapshot() || !HoldsPairIntent(c) || ReadOnly() || !tlsTxns.empty() || attempt == 2) return;
    c.Exec("ROLLBACK");
    SettlePairs();
  }
}

void HiveStore::Commit(SqliteConnection& c, bool wrote) {
  if (!wrote) {
    c.Exec("COMMIT");
    return;
  }
  std::optional<MappedCounter::Commit> counted;
  try {
    counted.emplace(*counter_, std::chrono::milliseconds(kBusyTimeoutMs));
  } catch (const MappedCounter::Busy& e) {
    throw SqliteError{SQLITE_BUSY, e.what()};
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    throw SqliteError{err == ENOSPC || err == EDQUOT ? SQLITE_FULL : SQLITE_IOERR,
                      fmt::format("{}: {}", kCounterProblem, e.what())};
  }
  const std::int64_t copiedBefore = lastCheckpoint_.load();
  c.Exec("COMMIT");
  // The commit copied the log into the hive file: the counter counts for the file as it is now.
  if (lastCheckpoint_.load() != copiedBefore) Restamp();
  counted->Advance();
}

bool HiveStore::KeyAlive(SqliteConnection& c, std::int64_t id) {
  if (id == kRootId) return true;
  SqliteStatement s(c, "SELECT 1 FROM keys WHERE id=?");
  s.Bind(1, id);
  return s.Step();
}

long HiveStore::Resolve(SqliteConnection& c, std::int64_t base, const std::vector<Name>& path, std::int64_t& id) {
  id = base;
  for (const auto& n : path) {
    SqliteStatement s(c, "SELECT id FROM keys WHERE parent=? AND fold=?");
    s.Bind(1, id).BindBlob(2, AsBytes(n.fold));
    if (!s.Step()) {
      if (id == base && !KeyAlive(c, base)) return ERROR_KEY_DELETED;
      return ERROR_FILE_NOT_FOUND;
    }
    id = s.Int(0);
  }
  if (path.empty() && !KeyAlive(c, base)) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

const char* HiveShortName(Hive hive) { return hive == Hive::CurrentUser ? "HKCU" : "HKLM"; }
const char* HiveLongName(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::filesystem::path registry_detail::HiveFileInStore(Hive hive) {
  return std::filesystem::path("registry") / (hive == Hive::CurrentUser ? "HKCU.hive" : "HKLM.hive");
}

std::filesystem::path HiveFilePath(Hive hive) {
  return (hive == Hive::CurrentUser ? UserStoreRoot() : MachineStoreRoot()) / HiveFileInStore(hive);
}

void SetRegistryHiveReadOnlyForTesting(Hive hive, bool readOnly) {
  gReadOnlyMarks[HiveIndex(hive)].store(readOnly);
}

bool IsRegistryHiveReadOnly(Hive hive) {
  if (gReadOnlyMarks[HiveIndex(hive)].load() || EnvMarksReadOnly(hive)) return true;
  long err;
  auto store = HiveStore::Get(hive, err);
  return store && store->ReadOnly();
}

void CheckpointRegistryHives() noexcept {
  std::lock_guard<std::mutex> lock(gStoresMu);
  for (auto& [file, store] : gStores) store->Checkpoint();
}

void CloseRegistryHives() noexcept {
  std::lock_guard<std::mutex> lock(gStoresMu);
  for (auto& [file, store] : gStores) store->CloseIdle();
}

std::uint64_t RegistryChangeCounter(Hive hive) {
  long err;
  auto store = HiveStore::Get(hive, err);
  if (!store) ERegistryException::RaiseException(LastRegistryProblem());
  try {
    return store->ChangeCounter();
  } catch (const SqliteError& e) {
    store->Fail(e);
    ERegistryException::RaiseException(LastRegistryProblem());
  }
}

std::optional<std::uint64_t> RegistryReadStamp(Hive hive) noexcept {
  try {
    long err;
    auto store = HiveStore::Get(hive, err);
    if (!store) return std::nullopt;
    if (auto* t = ActiveTxn(store.get()); t && t->writable) return std::nullopt;
    return store->ChangeCounter();
  } catch (...) {
    return std::nullopt;
  }
}

bool PeekRegistryChangeCounter(Hive hive, std::uint64_t& counter) noexcept {
  try {
    if (!IsHiveValid(hive)) return false;
    const std::string file = HiveFilePath(hive).string() + "-counter";
    // Never destroyed, like the hive stores: a mapping per counter file.
    static auto* m = new std::mutex;
    static auto* counters = new std::map<std::string, std::unique_ptr<MappedCounter>>;
    std::lock_guard<std::mutex> lock(*m);
    auto it = counters->find(file);
    if (it == counters->end()) {
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return false;  // no hive yet: nothing to lay out here
      // Only a look: never lays out, nor waits for a writer.
      it = counters->emplace(file, MappedCounter::Open(file, MappedCounter::Access::ReadOnly)).first;
    }
    counter = it->second->Read();
    // A hive file that the counter's count is not of (another replaced it) wants the full way,
    // which counts the replacement as a change.
    return it->second->StoreWord(kHiveStampWord).load() == HiveFileStamp(HiveFilePath(hive));
  } catch (...) {
    return false;
  }
}

}  // namespace quor::plat
