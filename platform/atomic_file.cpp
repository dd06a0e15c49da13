/*
 * Replaces a file by filling a new one in the same folder and then giving it the target's name.
 * The writer holds a descriptor, through which content, mode and times are set, and temp_, a path
 * that reaches the same file for the placing. How it ends depends on unnamed_: a named file is
 * closed and then renamed, while an unnamed one must be linked while its descriptor is open,
 * because temp_ leads through that descriptor. placed_ tells the destructor whether a hidden name
 * is left to remove.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace quor::plat {

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, Durability durability, Naming naming)
    : target_(std::move(target)), durability_(durability) {
  // A bare file name has no parent path; the current folder stands in for it.
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  if (naming == Naming::Unnamed) {
    fd_.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) {
      unnamed_ = true;
      temp_ = "/proc/self/fd/" + std::to_string(fd_.get());
      return;
    }
    // Only a file system without unnamed files falls back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) Fail(errno, "Cannot create");
  }
  // For a/b.txt this is a/.b.txt.quor-XXXXXX; mkostemp overwrites the X's in place, so temp_ then
  // holds the real name.
  temp_ = (dir / ("." + target_.filename().string() + ".quor-XXXXXX")).string();
  fd_.reset(::mkostemp(temp_.data(), O_CLOEXEC));
  if (fd_.get() < 0) {
    const int e = errno;
    temp_.clear();
    Fail(e, "Cannot create");
  }
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!placed_ && !unnamed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFileWriter::Fail(int err, const char* what) const {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + target_.string());
}

void AtomicFileWriter::Write(const void* data, std::size_t size) {
  if (const int e = WriteAllRaw(fd_.get(), data, size); e != 0) Fail(e, "Cannot write");
}

void AtomicFileWriter::SetMode(mode_t mode) {
  // The mask drops the file type bits, so a whole st_mode may be passed.
  if (::fchmod(fd_.get(), mode & 07777) != 0) Fail(errno, "Cannot set the mode of");
}

void AtomicFileWriter::SetTimes(const timespec& accessed, const timespec& modified) {
  const timespec times[2] = {accessed, modified};
  if (::futimens(fd_.get(), times) != 0) Fail(errno, "Cannot set the times of");
}

void AtomicFileWriter::Sync() const {
  if (durability_ == Durability::Durable && ::fsync(fd_.get()) != 0) Fail(errno, "Cannot write");
}

// Gives the unnamed file its name: the target itself where nothing may be replaced, else a
// fresh hidden name that is then renamed over the target (only that instant leaves a name behind
// should the process end in it).
int AtomicFileWriter::LinkUnnamed(Placement placement) const {
  // linkat never replaces an existing name, which is just what NoReplace needs. The /proc entry is
  // a symbolic link, so without AT_SYMLINK_FOLLOW the link itself would be the source, not the
  // file behind it.
  if (placement == Placement::NoReplace)
    return ::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  for (unsigned attempt = 0;; ++attempt) {
    const std::string named =
        (dir / ("." + target_.filename().string() + ".quor-" + std::to_string(::getpid()) + "-" +
                std::to_string(attempt)))
            .string();
    if (::linkat(AT_FDCWD, temp_.c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // The name holds the process id and the attempt, such as .b.txt.quor-4711-0; one already
      // taken moves on to -1, and after -100 EEXIST is returned.
      if (errno == EEXIST && attempt < 100) continue;
      return errno;
    }
    if (::rename(named.c_str(), target_.c_str()) == 0) return 0;
    // Kept first, because the unlink may overwrite errno.
    const int e = errno;
    ::unlink(named.c_str());
    return e;
  }
}

void AtomicFileWriter::Place(Placement placement) {
  const int rc = unnamed_                            ? LinkUnnamed(placement)
                 : placement == Placement::Replace ? (::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno)
                                                   : RenameNoReplace(temp_.c_str(), target_.c_str());
  if (rc != 0) Fail(rc, "Cannot create");
  // Set before the folder sync: if that fails, Placed() still reports the rename as done and the
  // destructor unlinks nothing.
  placed_ = true;
  if (durability_ == Durability::ReadersOnly) return;
  std::filesystem::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) Fail(errno, "Cannot sync the folder of");
}

void AtomicFileWriter::Prepare() {
  // A named file that was prepared has no descriptor left, so the call from Commit ends here and
  // only the placing remains.
  if (fd_.get() < 0) return;
  Sync();
  // Closed, an unnamed file would be gone: it stays open until it is placed.
  if (unnamed_) return;
  // A file system may report a write error only at the close.
  if (::close(fd_.release()) != 0) Fail(errno, "Cannot write");
}

void AtomicFileWriter::Commit(Placement placement) {
  if (unnamed_) {
    // Closed, an unnamed file would be gone: it is placed first.
    ::close(CommitKeepOpen(placement).release());
    return;
  }
  Prepare();
  Place(placement);
}

UniqueFd AtomicFileWriter::CommitKeepOpen(Placement placement) {
  Sync();
  Place(placement);
  // Released only once placed; if Sync or Place throws, the writer still owns the descriptor and
  // closes it.
  return UniqueFd(fd_.release());
}

bool IsLeftNewFileName(std::string_view name, std::string_view target) {
  constexpr std::string_view kMark = ".quor-";
  // The length test comes first and asks for at least one character after the mark, which also
  // keeps the later substr calls within the name.
  if (name.size() <= 1 + target.size() + kMark.size() || name[0] != '.' || name.substr(1, target.size()) != target ||
      name.substr(1 + target.size(), kMark.size()) != kMark)
    return false;
  const std::string_view tail = name.substr(1 + target.size() + kMark.size());
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // mkostemp's XXXXXX
  if (tail.size() == 6 && std::all_of(tail.begin(), tail.end(), [&](char c) {
        return digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      }))
    return true;
  // LinkUnnamed's <pid>-<attempt>
  const std::size_t dash = tail.find('-');
  // Both sides of the dash need a digit: 4711-0 passes, 4711- and -0 do not.
  return dash != std::string_view::npos && dash > 0 && dash + 1 < tail.size() &&
         std::all_of(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(dash), digit) &&
         std::all_of(tail.begin() + static_cast<std::ptrdiff_t>(dash) + 1, tail.end(), digit);
}

void WriteFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                         Durability durability) {
  // If a step before the rename throws, the destructor of this local removes the new file.
  AtomicFileWriter file(target, durability);
  file.SetMode(mode);
  file.Write(content.data(), content.size());
  file.Commit();
}

}  // namespace quor::plat
