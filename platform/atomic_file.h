// Replacing a file in one step: the new content goes into a fresh file beside the target
// (".<name>.quor-XXXXXX" in the same folder), which is then renamed over the target, so whoever
// opens the target finds the old content or the new one whole, never a mixture or a short file.
//
// What it guarantees, and where that ends:
//   - Durable (the default): the new file is synced before the rename and the folder after it,
//     so after a crash of the machine the target holds the old content or the new one whole.
//     ReadersOnly skips both syncs (copies, work files, runtime records): readers still see old
//     or new whole, but after a power loss the target may be empty or short.
//   - A failure before the rename leaves the target as it was and removes the new file. A crash
//     before the rename leaves the target as it was and may leave the new file behind under its
//     hidden name; nothing removes it later. Naming::Unnamed avoids that: the new file has no
//     name until it is placed (O_TMPFILE), so a process ended by a signal leaves nothing; where
//     the file system has no unnamed files it is named as usual (IsLeftNewFileName tells the
//     names either kind may leave).
//   - With Durable, a failure to sync the folder is reported although the rename is done: the
//     target then holds the new content, only its survival of a crash is in doubt.
//   - The new file lives in the target's folder, so on its file system: the rename is atomic
//     only there. A target that is a mount point of its own cannot be replaced (EBUSY).
//   - The new file is a new inode. It belongs to the writing process's user and group, not to
//     the old file's owner; its mode is 0600 until SetMode sets one exactly (the umask does not
//     apply). The old file's extended attributes and ACLs are not carried over, and its other
//     hard links keep the old content.
//   - A symbolic link at the target's name is itself replaced by the new file; the file it
//     pointed to is left alone.
//   - Writers of one target do not mix: each places a whole file, the last rename wins.
//   - Writing needs write permission on the folder, not on the old file.
//   - It guards against a torn replacement, not against damage to a file at rest: readers still
//     check what they read.
#pragma once

#include "platform/unique_fd.h"

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace quor::plat {

enum class Durability { Durable, ReadersOnly };
// NoReplace fails with EEXIST where the target exists (the new file is then removed).
enum class Placement { Replace, NoReplace };
enum class Naming { Hidden, Unnamed };

// Errors are raised as std::system_error carrying the errno, its text naming the step and file.
class AtomicFileWriter {
 public:
  // Creates the new file beside `target`, open for reading and writing.
  explicit AtomicFileWriter(std::filesystem::path target, Durability durability = Durability::Durable,
                            Naming naming = Naming::Hidden);
  // Removes the new file unless it was placed.
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // For what the writer does not offer itself (copy_file_range, mmap ...); valid until placed.
  int Fd() const { return fd_.get(); }
  // A name that opens the new file until it is placed (of an unnamed one: its /proc/self/fd entry).
  const std::string& TempName() const { return temp_; }

  void Write(const void* data, std::size_t size);
  void SetMode(mode_t mode);
  void SetTimes(const timespec& accessed, const timespec& modified);
  // Syncs (when Durable) the new file and closes a named one, so that only its placing is left:
  // files that belong together are each prepared before any of them is placed. Then Commit,
  // not CommitKeepOpen (a named one's descriptor is closed).
  void Prepare();
  // Syncs (when Durable), closes and places the file (only places one prepared).
  void Commit(Placement placement = Placement::Replace);
  // Whether the rename was done (a Commit that failed afterwards, syncing the folder, did it).
  bool Placed() const { return placed_; }
  // As Commit, but hands over the open descriptor of the placed file instead of closing it.
  UniqueFd CommitKeepOpen(Placement placement = Placement::Replace);

 private:
  [[noreturn]] void Fail(int err, const char* what) const;
  void Sync() const;
  void Place(Placement placement);
  int LinkUnnamed(Placement placement) const;

  std::filesystem::path target_;
  std::string temp_;
  Durability durability_;
  UniqueFd fd_;
  bool placed_ = false;
  bool unnamed_ = false;
};

// Whether `name` (a file name without folder) is one the writer gives the new file of `target`:
// "." + the target's name + ".quor-" + six letters or digits (a named writer's), or + digits, '-'
// and digits (an unnamed writer's, for the instant between its link and its rename).
bool IsLeftNewFileName(std::string_view name, std::string_view target);

// The whole content at once, with the given mode.
void WriteFileAtomically(const std::filesystem::path& target, std::string_view content, mode_t mode,
                         Durability durability = Durability::Durable);

// The same steps for a process that may only make async-signal-safe calls (a child forked from
// a multi-threaded process): no heap, no locks, no exceptions. `temp` is a name the caller alone
// writes (it holds a lock, say); no syncs (ReadersOnly). Returns 0 or an errno; on failure the
// target is as it was and `temp` is removed.
// With `replaced`, the file replaced is left open there (-1 when there was none, or on failure)
// for the caller to close: when its last name and descriptor go, its blocks are freed, which can
// wait on the disk for the better part of a millisecond; a caller holding a lock closes it after.
int ReplaceFileRaw(const char* temp, const char* target, const void* data, std::size_t size, mode_t mode,
                   int* replaced = nullptr);

// Async-signal-safe: writes all `size` bytes (a write that makes no progress counts as ENOSPC).
// Returns 0 or an errno.
int WriteAllRaw(int fd, const void* data, std::size_t size);

// Async-signal-safe: a rename that never replaces, by renameat2(RENAME_NOREPLACE), or link and
// unlink where the file system lacks it (files only). Returns 0 or an errno (EEXIST).
int RenameNoReplace(const char* from, const char* to);

}  // namespace quor::plat
