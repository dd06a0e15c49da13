#include "platform/sqlite_access.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <thread>

namespace quor::plat {

SqliteFailure SqliteFailureOf(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return SqliteFailure::Busy;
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

std::unique_ptr<SqliteConnection> SqliteConnection::OpenReadOnly(const std::filesystem::path& file, int flags,
                                                                 int busyTimeoutMs) {
  flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  std::error_code ec;
  const std::string base = file.string();
  const bool shm = std::filesystem::exists(base + "-shm", ec);
  const auto walSize = std::filesystem::file_size(base + "-wal", ec);
  if (shm || (!ec && walSize > 0)) return Open(file, flags, busyTimeoutMs);
  // A URI names the file: its characters that a URI gives a meaning are escaped.
  std::string uri = "file:";
  for (unsigned char c : base) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri += hex;
    } else {
      uri += static_cast<char>(c);
    }
  }
  return Open(uri + "?immutable=1", flags | SQLITE_OPEN_URI, busyTimeoutMs);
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
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw SqliteError{rc, msg};
  }
}

int SqliteConnection::TryExec(const char* sql) noexcept {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

void SqliteConnection::RollbackIfOpen() noexcept {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteConnection::Idle() noexcept {
  if (SmallSqliteMemory()) sqlite3_db_release_memory(db_);
}

std::string SqliteConnection::Describe(int rc) const {
  return std::string(sqlite3_errstr(rc)) + ": " + sqlite3_errmsg(db_);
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
  if (rc != SQLITE_OK) throw SqliteError{rc, sqlite3_errmsg(conn_.db())};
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
  throw SqliteError{rc, sqlite3_errmsg(conn_.db())};
}

int SqliteStatement::TryStep() noexcept { return sqlite3_step(st_); }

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
