#include "platform/store.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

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

}  // namespace quor::plat
