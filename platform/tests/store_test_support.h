// For tests of the SQLite-backed stores: what a store's file holds on its own, as a backup that
// copies only that file would see it.
#pragma once

#include "platform/tests/test_support.h"

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace quor::testing {

// Rows of `table` in a copy of `file` alone (without its write-ahead log); -1 when the copy
// cannot be read as a database holding that table.
inline long RowsInFileAlone(const std::filesystem::path& file, const std::string& table) {
  TempDir copy("quor-store-copy");
  const auto alone = copy.Path() / file.filename();
  std::error_code ec;
  std::filesystem::copy_file(file, alone, ec);
  if (ec) return -1;
  sqlite3* db = nullptr;
  long rows = -1;
  if (sqlite3_open_v2(alone.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace quor::testing
