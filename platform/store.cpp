#include "platform/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace quor::plat {

namespace {
const char* NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}
}  // namespace

std::filesystem::path MachineStoreRoot() {
  if (const char* root = NonEmptyEnv("QUOR_ROOT")) return root;
  return "/var/lib/quor";
}

std::filesystem::path UserStoreRoot() {
  if (const char* root = NonEmptyEnv("QUOR_ROOT"))
    return std::filesystem::path(root) / "users" / std::to_string(::getuid());
  if (const char* xdg = NonEmptyEnv("XDG_CONFIG_HOME")) return std::filesystem::path(xdg) / "quor";
  if (const char* home = NonEmptyEnv("HOME")) return std::filesystem::path(home) / ".config" / "quor";
  return std::filesystem::path("/root/.config/quor");
}

void EnsurePrivateDirectory(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return;
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsurePrivateDirectory(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

void EnsurePrivateFile(const std::filesystem::path& file) {
  EnsurePrivateDirectory(file.parent_path());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  ::close(fd);
}

bool CreateSqliteStore(const std::filesystem::path& file, const std::string& layout) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return false;
  EnsurePrivateDirectory(file.parent_path());
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path scratch =
      file.string() + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  auto removeScratch = [&] {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((scratch.string() + suffix).c_str());
  };
  removeScratch();  // left by a process that died with this number
  auto fail = [&](const std::string& why) {
    removeScratch();
    throw std::runtime_error("cannot create " + file.string() + " (" + why + ")");
  };
  try {
    EnsurePrivateFile(scratch);
  } catch (const std::exception& e) {
    fail(e.what());
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(scratch.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::string layoutSql = "PRAGMA journal_mode=WAL; BEGIN; " + layout + "; COMMIT;";
  char* err = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, layoutSql.c_str(), nullptr, nullptr, &err);
  std::string why = rc == SQLITE_OK ? "" : (err ? err : db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  sqlite3_free(err);
  // Closing the only connection copies the log into the file and removes it.
  if (sqlite3_close(db) != SQLITE_OK && why.empty()) why = "closing the new store failed";
  if (!why.empty()) fail(why);
  if (::link(scratch.c_str(), file.c_str()) != 0) {
    const int e = errno;
    removeScratch();
    if (e == EEXIST) return false;  // another process was first
    throw std::runtime_error("cannot create " + file.string() + " (" + std::strerror(e) + ")");
  }
  removeScratch();
  return true;
}

void CheckpointAfterCommits(sqlite3* db, std::atomic<std::int64_t>* lastCopy) {
  sqlite3_wal_hook(
      db,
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
