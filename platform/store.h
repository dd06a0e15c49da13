// Where machine-wide and per-user state lives.
//
// Machine store: $QUOR_ROOT when set (tests set their own), else /var/lib/quor.
// Per-user store: $QUOR_ROOT/users/<uid> when QUOR_ROOT is set, else
// ${XDG_CONFIG_HOME:-$HOME/.config}/quor.
// Files holding configuration or credentials are created 0600, folders 0700.
#pragma once

#include <filesystem>
#include <string>

namespace quor::plat {

// Read from the environment at every call, so a test may switch roots.
std::filesystem::path MachineStoreRoot();
std::filesystem::path UserStoreRoot();

// Creates the folder (and missing parents) with mode 0700; an existing folder is left as it is.
// Throws std::system_error on failure.
void EnsurePrivateDirectory(const std::filesystem::path& dir);

// Creates the file with mode 0600 when missing (never truncates an existing one).
// Throws std::system_error on failure.
void EnsurePrivateFile(const std::filesystem::path& file);

// Lays out a new SQLite store at `file` in WAL mode, created 0600, unless the file exists:
// `layout` (SQL run in one transaction) fills a private file that is then linked into place, so
// a store file that exists always holds its schema and an existing file is never laid out
// again. True when this call created the file, false when it existed (another process may have
// just created it). Throws std::runtime_error naming the file.
bool CreateSqliteStore(const std::filesystem::path& file, const std::string& layout);

}  // namespace quor::plat
