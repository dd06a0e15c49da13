// The steps of atomic_file.h that a process without heap or exceptions may take (a forked
// child, the service monitor program): system calls only.
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace quor::plat {

int WriteAllRaw(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  // A short write carries on from where it stopped; size 0 returns 0 without a system call.
  for (std::size_t off = 0; off < size;) {
    const ssize_t w = ::write(fd, p + off, size - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return ENOSPC;
    off += static_cast<std::size_t>(w);
  }
  return 0;
}

int RenameNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback; EEXIST, for one, is returned as it is.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link also refuses an existing name, so nothing is replaced. For a moment the file has both
  // names.
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

int ReplaceFileRaw(const char* temp, const char* target, const void* data, std::size_t size, mode_t mode,
                   int* replaced) {
  if (replaced) *replaced = -1;
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  int e = WriteAllRaw(fd, data, size);
  if (::close(fd) != 0 && e == 0) e = errno;
  // Opened before the rename, after which the name leads to the new file. A failed open leaves -1
  // and does not stop the replacement.
  const int old = e == 0 && replaced ? ::open(target, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
  if (e == 0 && ::rename(temp, target) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp);
    if (old >= 0) ::close(old);
  } else if (replaced) {
    *replaced = old;
  }
  return e;
}

}  // namespace quor::plat
