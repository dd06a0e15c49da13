/*
 * Picks the directories that hold stores and creates directories, files and whole SQLite stores in
 * them. The environment is read afresh on each call. CreateSqliteStore builds a store under a
 * scratch name, closes it, then links it to its final name, so other processes find either no
 * store or one with its full layout. Its result tells whether this call made the store; failures
 * are thrown.
 */
#include "platform/store.h"

#include "platform/sqlite_access.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quor::plat {

namespace {
// A variable set to an empty string counts as unset.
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
  // With QUOR_ROOT=/srv/q, user 1000 gets /srv/q/users/1000.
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
  // Parents come first; the recursion ends at an existing directory, an empty path or a root,
  // which is its own parent.
  if (dir.has_parent_path() && dir.parent_path() != dir) EnsurePrivateDirectory(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "mkdir " + dir.string());
}

void EnsurePrivateFile(const std::filesystem::path& file) {
  EnsurePrivateDirectory(file.parent_path());
  // Without O_TRUNC, an existing file keeps its contents, and its mode too.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  ::close(fd);
}

bool CreateSqliteStore(const std::filesystem::path& file, const std::string& layout) {
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return false;
  EnsurePrivateDirectory(file.parent_path());
  static std::atomic<unsigned> serial{0};
  // The scratch file sits beside the target because a hard link cannot cross file systems.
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
  try {
    auto db = SqliteConnection::Open(scratch, SQLITE_OPEN_READWRITE, 0);
    // The journal mode is set before BEGIN, as SQLite cannot switch to WAL inside a transaction.
    db->Exec(("PRAGMA journal_mode=WAL; BEGIN; " + layout + "; COMMIT;").c_str());
  } catch (const SqliteError& e) {
    fail(e.message);
  }
  // Closing the only connection copies the log into the file and removes it; a log left
  // beside the file means the layout is not in the file alone.
  if (std::filesystem::exists(scratch.string() + "-wal", ec)) fail("closing the new store failed");
  // Unlike a rename, link never replaces an existing file.
  if (::link(scratch.c_str(), file.c_str()) != 0) {
    // Saved first, since the unlinks may overwrite errno.
    const int e = errno;
    removeScratch();
    if (e == EEXIST) return false;  // another process was first
    throw std::runtime_error("cannot create " + file.string() + " (" + std::strerror(e) + ")");
  }
  removeScratch();
  return true;
}

}  // namespace quor::plat
