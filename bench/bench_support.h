// Shared by the store benchmarks: a temporary store that goes with the benchmark however it
// ends, and plain SQLite's own commit rate on the same file system as the yardstick.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace quor::bench {

using Clock = std::chrono::steady_clock;

// A fresh QUOR_ROOT below /tmp, removed when the benchmark leaves main (also on failure).
class TempStore {
 public:
  explicit TempStore(const char* name) {
    std::string t = std::string("/tmp/quor-bench-") + name + "-XXXXXX";
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp " + t);
    path_ = t;
    ::setenv("QUOR_ROOT", path_.c_str(), 1);
  }
  ~TempStore() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Commits of one small row each, with plain SQLite in WAL mode and synchronous NORMAL.
class PlainSqlite {
 public:
  explicit PlainSqlite(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK ||
        sqlite3_exec(db_,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO t VALUES(?, ?)", -1, &insert_, nullptr) !=
            SQLITE_OK)
      throw std::runtime_error("plain SQLite: " + std::string(sqlite3_errmsg(db_)));
  }
  ~PlainSqlite() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  PlainSqlite(const PlainSqlite&) = delete;
  PlainSqlite& operator=(const PlainSqlite&) = delete;

  void Commit(long n) {
    sqlite3_bind_int64(insert_, 1, n % 50);
    sqlite3_bind_int64(insert_, 2, n);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (rc != SQLITE_DONE) throw std::runtime_error("plain SQLite: " + std::string(sqlite3_errstr(rc)));
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// Operations per second of `op` (called with a running number) for about `span`.
inline double PerSecond(const std::function<void(long)>& op, std::chrono::milliseconds span) {
  long n = 0;
  auto start = Clock::now();
  auto end = start + span;
  while (Clock::now() < end)
    for (int i = 0; i < 20; ++i) op(n++);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Rate of `ours` divided by plain SQLite's, measured in alternating rounds so that a change of
// the machine's load falls on both alike. Also hands back both rates.
inline double RatioToPlainSqlite(const std::filesystem::path& sqliteFile,
                                 const std::function<void(long)>& ours, double* oursRate = nullptr,
                                 double* sqliteRate = nullptr) {
  PlainSqlite plain(sqliteFile);
  double sumOurs = 0, sumPlain = 0;
  constexpr int kRounds = 6;
  long base = 0;
  for (int r = 0; r < kRounds; ++r) {
    sumPlain += PerSecond([&](long n) { plain.Commit(n); }, std::chrono::milliseconds(300));
    sumOurs += PerSecond([&](long n) { ours(base + n); }, std::chrono::milliseconds(300));
    base += 1000000;
  }
  if (oursRate) *oursRate = sumOurs / kRounds;
  if (sqliteRate) *sqliteRate = sumPlain / kRounds;
  return sumOurs / sumPlain;
}

}  // namespace quor::bench
