// One row into an existing SQLite database in WAL mode with synchronous NORMAL, then exit: a
// program of this build that does only what SQLite itself needs for one durable write (open,
// commit, the closing checkpoint). The benchmarks time it beside a tool that writes one record.
#include <sqlite3.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(db, "PRAGMA synchronous=NORMAL; INSERT INTO t(v) VALUES(1)", nullptr, nullptr,
                      nullptr);
  return sqlite3_close(db) == SQLITE_OK && rc == SQLITE_OK ? 0 : 1;
}
