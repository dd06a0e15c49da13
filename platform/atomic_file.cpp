#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace quor::plat {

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
