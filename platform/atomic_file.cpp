#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quor::plat {

int WriteAllRaw(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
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
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from, to) != 0) return errno;
  ::unlink(from);
  return 0;
}

int ReplaceFileRaw(const char* temp, const char* target, const void* data, std::size_t size, mode_t mode) {
  const int fd = ::open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return errno;
  int e = WriteAllRaw(fd, data, size);
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e == 0 && ::rename(temp, target) != 0) e = errno;
  if (e != 0) ::unlink(temp);
  return e;
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, Durability durability)
    : target_(std::move(target)), durability_(durability) {
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  temp_ = (dir / ("." + target_.filename().string() + ".quor-XXXXXX")).string();
  fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
  if (fd_.get() < 0) {
    const int e = errno;
    temp_.clear();
    Fail(e, "Cannot create");
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!placed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFileWriter::Fail(int err, const char* what) const {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + target_.string());
}

void AtomicFileWriter::Write(const void* data, std::size_t size) {
  if (const int e = WriteAllRaw(fd_.get(), data, size); e != 0) Fail(e, "Cannot write");
}

void AtomicFileWriter::SetMode(mode_t mode) {
  if (::fchmod(fd_.get(), mode & 07777) != 0) Fail(errno, "Cannot set the mode of");
}

void AtomicFileWriter::SetTimes(const timespec& accessed, const timespec& modified) {
  const timespec times[2] = {accessed, modified};
  if (::futimens(fd_.get(), times) != 0) Fail(errno, "Cannot set the times of");
}

void AtomicFileWriter::Sync() const {
  if (durability_ == Durability::Durable && ::fsync(fd_.get()) != 0) Fail(errno, "Cannot write");
}

void AtomicFileWriter::Place(Placement placement) {
  const int rc = placement == Placement::Replace ? (::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno)
                                                 : RenameNoReplace(temp_.c_str(), target_.c_str());
  if (rc != 0) Fail(rc, "Cannot create");
  placed_ = true;
  if (durability_ == Durability::ReadersOnly) return;
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) Fail(errno, "Cannot sync the folder of");
}

void AtomicFileWriter::Commit(Placement placement) {
  Sync();
  // A file system may report a write error only at the close.
  if (::close(fd_.release()) != 0) Fail(errno, "Cannot write");
  Place(placement);
}

UniqueFd AtomicFileWriter::CommitKeepOpen(Placement placement) {
  Sync();
  Place(placement);
  return UniqueFd(fd_.release());
}

void WriteFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                         Durability durability) {
  AtomicFileWriter file(target, durability);
  file.SetMode(mode);
  file.Write(content.data(), content.size());
  file.Commit();
}

}  // namespace quor::plat
