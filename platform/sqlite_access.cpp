#include "platform/sqlite_access.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

namespace quor::plat {

SqliteFailure SqliteFailureOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL: return SqliteFailure::Busy;  // a lock that others kept changing
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT: return SqliteFailure::Damaged;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return SqliteFailure::Denied;
    case SQLITE_FULL: return SqliteFailure::Full;
    default: return SqliteFailure::Other;
  }
}

namespace {
std::atomic<bool> gSmallMemory{false};

// A write that the disk had no room for fails in some of SQLite's steps (growing the shared
// memory, a checkpoint) as an input/output error; it is a full disk all the same.
int FullDiskAsFull(sqlite3* db, int rc) {
  if ((rc & 0xFF) == SQLITE_IOERR) {
    const int e = sqlite3_system_errno(db);
    if (e == ENOSPC || e == EDQUOT) return SQLITE_FULL;
  }
  return rc;
}
}  // namespace

void UseSmallSqliteMemory() {
  sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 128, 32);
  sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
  gSmallMemory = true;
}

bool SmallSqliteMemory() { return gSmallMemory.load(std::memory_order_relaxed); }

std::unique_ptr<SqliteConnection> SqliteConnection::Open(const std::filesystem::path& file,
                                                         int flags, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError{rc, msg};
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return std::unique_ptr<SqliteConnection>(new SqliteConnection(db, busyTimeoutMs));
}

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The whole file; false when it does not exist. Throws SqliteError when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
  out.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    throw SqliteError{SQLITE_CANTOPEN, path + ": " + std::strerror(errno)};
  }
  std::uint8_t buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SqliteError{SQLITE_IOERR_READ, path + ": " + std::strerror(errno)};
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return true;
}

// Where the store's file and its write-ahead log stand: identity, size, last change and the
// log's header (a restarted log has new salts). Equal before and after a read of both: nothing
// was written meanwhile.
std::string StampOf(const std::string& base) {
  std::string stamp;
  for (const std::string& path : {base, base + "-wal"}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      stamp += "-;";
      continue;
    }
    stamp += std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
             std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ':' +
             std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) + ';';
  }
  if (const UniqueFd fd(::open((base + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); fd.get() >= 0) {
    char header[32] = {};
    const ssize_t n = ::pread(fd.get(), header, sizeof header, 0);
    if (n > 0) stamp.append(header, static_cast<std::size_t>(n));
  }
  return stamp;
}

// The checksum of SQLite's write-ahead log: over 32-bit words in the byte order the log's magic
// names, carried on from (s0, s1).
void WalChecksum(bool bigEndian, const std::uint8_t* p, std::size_t n, std::uint32_t& s0, std::uint32_t& s1) {
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    auto word = [&](std::size_t at) {
      return bigEndian ? Be32(p + at)
                       : std::uint32_t{p[at]} | (std::uint32_t{p[at + 1]} << 8) | (std::uint32_t{p[at + 2]} << 16) |
                             (std::uint32_t{p[at + 3]} << 24);
    };
    s0 += word(i) + s1;
    s1 += word(i + 4) + s0;
  }
}

// Applies the committed transactions of a write-ahead log to the database file's bytes, as
// SQLite's recovery reads them: frames whose salts match the header and whose running checksum
// holds, up to the last commit among them. A log with a header SQLite would not use is none.
void ApplyWal(const std::vector<std::uint8_t>& wal, std::vector<std::uint8_t>& image) {
  if (wal.size() < 32) return;
  const std::uint32_t magic = Be32(wal.data());
  if ((magic & ~1u) != 0x377f0682u || Be32(wal.data() + 4) != 3007000u) return;
  const bool bigEndian = magic & 1;
  const std::uint32_t pageSize = Be32(wal.data() + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1))) return;
  std::uint32_t s0 = 0, s1 = 0;
  WalChecksum(bigEndian, wal.data(), 24, s0, s1);
  if (s0 != Be32(wal.data() + 24) || s1 != Be32(wal.data() + 28)) return;
  const std::uint32_t salt1 = Be32(wal.data() + 16), salt2 = Be32(wal.data() + 20);
  std::vector<std::size_t> pending;  // frames of the transaction not yet seen committed
  for (std::size_t at = 32; at + 24 + pageSize <= wal.size(); at += 24 + pageSize) {
    const std::uint8_t* frame = wal.data() + at;
    const std::uint32_t page = Be32(frame), commitSize = Be32(frame + 4);
    if (page == 0 || Be32(frame + 8) != salt1 || Be32(frame + 12) != salt2) break;
    WalChecksum(bigEndian, frame, 8, s0, s1);
    WalChecksum(bigEndian, frame + 24, pageSize, s0, s1);
    if (s0 != Be32(frame + 16) || s1 != Be32(frame + 20)) break;
    pending.push_back(at);
    if (commitSize == 0) continue;
    for (const std::size_t f : pending) {
      const std::size_t offset = std::size_t{Be32(wal.data() + f) - 1} * pageSize;
      if (image.size() < offset + pageSize) image.resize(offset + pageSize);
      std::memcpy(image.data() + offset, wal.data() + f + 24, pageSize);
    }
    image.resize(std::size_t{commitSize} * pageSize);
    pending.clear();
  }
}

bool HoldsLockAgainst(int fd, short type, off_t start, off_t len) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = len;
  return ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::OpenSnapshot(const std::filesystem::path& file,
                                                                 std::chrono::milliseconds bound) {
  const std::string base = file.string();
  const auto start = std::chrono::steady_clock::now();
  auto image = std::make_shared<std::vector<std::uint8_t>>();
  std::vector<std::uint8_t> wal;
  std::string stamp;
  while (true) {
    stamp = StampOf(base);
    if (!ReadWholeFile(base, *image)) throw SqliteError{SQLITE_CANTOPEN, base + ": no such file"};
    ReadWholeFile(base + "-wal", wal);
    if (StampOf(base) == stamp) break;
    if (!PauseBeforeBusyRetry(start, bound))
      throw SqliteError{SQLITE_BUSY, "its files kept changing while they were read"};
  }
  ApplyWal(wal, *image);
  // The copy is read as a file of its own, without a log: SQLite takes bytes 18 and 19 of the
  // header for the journal mode the file was written in.
  if (image->size() >= 100 && (*image)[18] == 2 && (*image)[19] == 2) (*image)[18] = (*image)[19] = 1;
  auto conn = Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, 0);
  if (!image->empty()) {
    const int rc = sqlite3_deserialize(conn->db(), "main", image->data(), static_cast<sqlite3_int64>(image->size()),
                                       static_cast<sqlite3_int64>(image->size()), SQLITE_DESERIALIZE_READONLY);
    if (rc != SQLITE_OK) throw SqliteError{rc, conn->Describe(rc)};
  }
  conn->image_ = std::move(image);
  conn->file_ = file;
  conn->stamp_ = std::move(stamp);
  return conn;
}

bool SqliteConnection::SnapshotCurrent() const { return image_ && StampOf(file_.string()) == stamp_; }

bool StoreHeldByOpenerOrCloser(const std::filesystem::path& file) {
  // The unix locking of SQLite: on the database file, the pending byte and the shared range
  // (written by the last connection as it closes); in "-shm", the byte whose write lock the
  // first connection holds while it lays the shared memory out, the recovery lock, and the
  // write lock, which the first connection takes before it fills in the shared memory's header
  // (held over a header that is not yet valid, it is that, not a writer's commit).
  constexpr off_t kPendingByte = 0x40000000, kSharedFirst = kPendingByte + 2, kSharedSize = 510;
  constexpr off_t kShmWriteLock = 120, kShmRecoverLock = 122, kShmDmsLock = 128;
  bool held = false;
  if (const UniqueFd db(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); db.get() >= 0)
    held = HoldsLockAgainst(db.get(), F_RDLCK, kPendingByte, 1) ||
           HoldsLockAgainst(db.get(), F_RDLCK, kSharedFirst, kSharedSize);
  if (const UniqueFd shm(::open((file.string() + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); shm.get() >= 0) {
    const int fd = shm.get();
    held = held || HoldsLockAgainst(fd, F_RDLCK, kShmDmsLock, 1) || HoldsLockAgainst(fd, F_RDLCK, kShmRecoverLock, 1);
    if (!held && HoldsLockAgainst(fd, F_RDLCK, kShmWriteLock, 1)) {
      // The header twice, 48 bytes each, the first marked initialised (byte 12).
      std::uint8_t header[96] = {};
      held = ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) || header[12] != 1 ||
             std::memcmp(header, header + 48, 48) != 0;
    }
  }
  return held;
}

void CheckIntegrity(SqliteConnection& c) {
  SqliteStatement s(c, "PRAGMA integrity_check(1)");
  std::string verdict = s.Step() ? s.Text(0) : std::string("no answer");
  if (verdict == "ok") return;
  constexpr std::string_view kSchemaLine = "*** in database main ***\n";
  if (verdict.starts_with(kSchemaLine)) verdict.erase(0, kSchemaLine.size());
  std::replace(verdict.begin(), verdict.end(), '\n', ' ');
  throw SqliteError{SQLITE_CORRUPT, verdict};
}

std::unique_ptr<SqliteConnection> SnapshotFallback::Open(const std::function<void(SqliteConnection&)>& check) const {
  for (int attempt = 0;; ++attempt) {
    auto conn = SqliteConnection::OpenSnapshot(file_, bound_);
    try {
      if (check) check(*conn);
      return conn;
    } catch (const SqliteError& e) {
      if (SqliteFailureOf(e.rc) != SqliteFailure::Damaged || attempt == 2) throw;
    }
  }
}

std::unique_ptr<SqliteConnection> SnapshotFallback::TryShared(
    const std::function<std::unique_ptr<SqliteConnection>()>& open, const char* probe, bool lookAtLocks) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t tried = sharedTried_.load();
  if (now - tried < 1000 || !sharedTried_.compare_exchange_strong(tried, now)) return nullptr;
  if (lookAtLocks && StoreHeldByOpenerOrCloser(file_)) return nullptr;
  try {
    auto c = open();
    if (c->TryReadWithoutWaiting(probe) == SQLITE_OK) return c;
  } catch (const SqliteError&) {
  }
  return nullptr;
}

bool ReadWantsSnapshot(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
      return true;
    default:
      return false;
  }
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

void SqliteConnection::Abandon(std::unique_ptr<SqliteConnection> connection) noexcept {
  (void)connection.release();
}

sqlite3_stmt* SqliteConnection::Prepare(const char* sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) throw SqliteError{rc, sqlite3_errmsg(db_)};
  cache_.emplace(sql, st);
  return st;
}

void SqliteConnection::Exec(const char* sql) {
  char* err = nullptr;
  const int rc = FullDiskAsFull(db_, sqlite3_exec(db_, sql, nullptr, nullptr, &err));
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError{rc, msg};
  }
}

int SqliteConnection::TryExec(const char* sql) noexcept {
  return FullDiskAsFull(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

int SqliteConnection::TryReadWithoutWaiting(const char* sql) noexcept {
  sqlite3_busy_timeout(db_, 0);
  const int rc = TryExec(sql);
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
  return rc;
}

void SqliteConnection::RollbackIfOpen() noexcept {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteConnection::Idle() noexcept {
  if (SmallSqliteMemory()) sqlite3_db_release_memory(db_);
}

std::string SqliteConnection::Describe(int rc) const {
  // The connection's message tells of its last call only: after a rollback that succeeded it is
  // "not an error", and it often is the code's own text again.
  const std::string text = sqlite3_errstr(rc);
  const char* message = sqlite3_errmsg(db_);
  if ((sqlite3_extended_errcode(db_) & 0xFF) != (rc & 0xFF) || !message || !*message || text == message) return text;
  return text + ": " + message;
}

void SqliteConnection::CheckpointWithoutWaiting(int mode) noexcept {
  sqlite3_busy_timeout(db_, 0);
  sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr);
  sqlite3_busy_timeout(db_, busyTimeoutMs_);
}

void SqliteConnection::CheckpointAfterCommits(std::atomic<std::int64_t>* lastCopy) {
  sqlite3_wal_hook(
      db_,
      [](void* arg, sqlite3* conn, const char* schema, int pages) -> int {
        auto* last = static_cast<std::atomic<std::int64_t>*>(arg);
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
        std::int64_t before = last->load(std::memory_order_relaxed);
        if (pages < 1000 && now - before < 1000) return SQLITE_OK;
        if (!last->compare_exchange_strong(before, now)) return SQLITE_OK;  // another copies
        sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return SQLITE_OK;
      },
      lastCopy);
}

SqliteStatement::~SqliteStatement() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void SqliteStatement::Check(int rc) {
  if (rc != SQLITE_OK) throw SqliteError{FullDiskAsFull(conn_.db(), rc), sqlite3_errmsg(conn_.db())};
}

SqliteStatement& SqliteStatement::Bind(int i, std::int64_t v) {
  Check(sqlite3_bind_int64(st_, i, v));
  return *this;
}

SqliteStatement& SqliteStatement::Bind(int i, std::string_view text) {
  Check(sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}

SqliteStatement& SqliteStatement::BindBlob(int i, std::span<const std::uint8_t> b, bool copy) {
  static const std::uint8_t kEmpty = 0;
  Check(sqlite3_bind_blob(st_, i, b.empty() ? &kEmpty : b.data(), static_cast<int>(b.size()),
                          copy ? SQLITE_TRANSIENT : SQLITE_STATIC));
  return *this;
}

bool SqliteStatement::Step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqliteError{FullDiskAsFull(conn_.db(), rc), sqlite3_errmsg(conn_.db())};
}

int SqliteStatement::TryStep() noexcept { return FullDiskAsFull(conn_.db(), sqlite3_step(st_)); }

bool SqliteStatement::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

std::int64_t SqliteStatement::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string SqliteStatement::Text(int col) const { return std::string(TextView(col)); }

std::string_view SqliteStatement::TextView(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
}

std::vector<std::uint8_t> SqliteStatement::Blob(int col) const {
  auto v = BlobView(col);
  return {v.begin(), v.end()};
}

std::span<const std::uint8_t> SqliteStatement::BlobView(int col) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)) : std::span<const std::uint8_t>();
}

int SqliteStatement::Bytes(int col) const { return sqlite3_column_bytes(st_, col); }

bool PauseBeforeBusyRetry(std::chrono::steady_clock::time_point start,
                          std::chrono::milliseconds bound) {
  const auto now = std::chrono::steady_clock::now();
  if (now - start >= bound) return false;
  // Spread the attempts of processes that met at the same moment.
  thread_local std::minstd_rand jitter(static_cast<unsigned>(::getpid()));
  const auto pause = std::chrono::microseconds(500 + jitter() % 4500);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, start + bound - now));
  return true;
}

}  // namespace quor::plat
