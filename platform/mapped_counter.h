// A store's change count, shared by every process through a small file beside the store, mapped
// into memory: the registry's "<hive>-counter" and the event log's "<log>.chg".
//
// The count moves with every committed change and starts from the clock where a file is laid
// out, so a count a process kept from an earlier file never matches by chance. A writer that
// needs it holds the file's lock across its commit and the advance that follows (Commit): the
// count a reader takes before its snapshot then never claims a commit the snapshot lacks. The
// lock is a word in the page naming the thread that holds it, taken within a bound (a stopped
// holder makes a writer busy, never stuck). A lock whose holder no longer exists (it died
// between its commit and the advance, or the file was restored from a copy taken during a
// commit) is taken over by the next one to find it (a reader included), who advances the count
// in its place. Readers never wait for it. The lock is this code's own, not a robust mutex:
// the C library links every robust mutex a thread holds into a list of the thread's, and a
// truncated page would break that list.
//
// The file is shared with whoever can reach the folder, so every use first checks that the
// mapping still is the file's: the name still names the inode mapped, at full size, with its
// mark and its lock's fixed words (a commit looks at the name once, at its advance). A file
// that was removed, replaced, truncated or overwritten, and anything but a regular file in its
// place (a symbolic link, a FIFO, a folder: never followed nor opened), is laid out anew where
// needed and mapped again at the same address (pointers stay valid), which moves the count.
// Truncation between that check and the access costs no crash: the fault puts a private zero
// page in place (nothing is written to the lost page) and the next use maps the file anew; no
// count is taken from that page. A lock lost with its page is given up: its holder releases
// nothing into the new page, and who waited for it takes the new page's.
//
// A new file's page gets its blocks before it is mapped: where the disk has no room, nothing
// crashes (a write through a mapping to blocks the disk cannot give is a SIGBUS); the counter
// reads a private count that stays put, and writers fail with ENOSPC naming the file until one
// lays the file out.
//
// A read-only counter (a read-only store) never lays out or writes anything; while its file is
// missing or damaged it reads a private count that moves only when the file appears or changes.
#pragma once

#include "platform/unique_fd.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>

namespace quor::plat {

class MappedCounter {
 public:
  enum class Access { ReadWrite, ReadOnly };

  // Maps the counter file, laying it out first where none exists (ReadWrite). Throws
  // std::system_error naming the file.
  static std::unique_ptr<MappedCounter> Open(const std::filesystem::path& file, Access access);
  ~MappedCounter();
  MappedCounter(const MappedCounter&) = delete;
  MappedCounter& operator=(const MappedCounter&) = delete;

  bool ReadOnly() const { return access_ == Access::ReadOnly; }

  // The count as it is now.
  std::uint64_t Read();

  // Advances the count without the lock (for stores that order their writers themselves) and
  // wakes the processes in Wait.
  void Advance();

  // Waits until the count's low 32 bits differ from `lastSeen`, `wakeFd` (when not -1) becomes
  // readable or `timeoutMs` passes (0xFFFFFFFF: no limit); returns them. Sleeps until a writer
  // advances the count or the file or its folder changes (inotify); a counter that cannot say
  // that it waits (a read-only one, or one whose file cannot be laid out) looks again each second.
  std::uint32_t Wait(std::uint32_t lastSeen, std::uint32_t timeoutMs, int wakeFd = -1);

  // Words the store keeps beside its count (0 in a new file), shared like it.
  static constexpr int kStoreWords = 4;
  std::atomic<std::uint64_t>& StoreWord(int i);

  // Held across one commit; Advance() once the commit succeeded. Throws CounterBusy when the
  // lock stays taken for `bound`, std::system_error on other failures.
  class Commit {
   public:
    Commit(MappedCounter& counter, std::chrono::milliseconds bound);
    ~Commit();
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;
    void Advance();

   private:
    MappedCounter& counter_;
    std::uint64_t mapping_;  // the mapping the lock was taken in
  };

  class Busy : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  struct Page;

 private:
  MappedCounter(std::filesystem::path file, Access access, char* at, int slot);
  Page* page() const { return reinterpret_cast<Page*>(at_); }
  // Maps the file anew where the mapping no longer is the file's.
  void Refresh();
  // As Refresh, and lays the file out again where it could not be written; throws why not.
  void RefreshForWriting();
  bool Current() const;
  // The page as mapped is writable and sound (the file's name not looked at).
  bool PageUsable() const;
  void MapAnew();
  bool TryMap(bool& tryAgain);
  bool LayOutAndMap(bool replace, bool& tryAgain);
  bool MapShared(int fd);
  bool MapPrivate();
  void Bump();
  bool TryLock(pid_t self, bool taking, bool waited, std::uint32_t& seen);
  void ReleaseLocked(pid_t self);
  void TakeOverGoneHolder();
  bool HolderGone(std::uint32_t word, pid_t self, bool taking) const;

  const std::filesystem::path file_;
  const Access access_;
  char* const at_;  // the mapping's address, for the counter's whole life
  const int slot_;  // in the table the fault handler reads
  // What the mapping shows: the file's identity (ino 0: no file), and whether it is a private
  // page standing in for a missing or damaged file.
  std::atomic<dev_t> dev_{0};
  std::atomic<ino_t> ino_{0};
  std::atomic<bool> private_{false};
  // Whether the page is the file's, mapped writable, and why not (an errno: EROFS, or a full
  // disk that left no room for the file's page). A read-write counter's page is either that or
  // a private one: whatever it writes lands somewhere.
  std::atomic<bool> writable_{false};
  std::atomic<int> layOutError_{EROFS};
  UniqueFd pinned_;  // what a private page stands for, where something is there
  // Shared by each step on the page's lock, exclusive while mapping anew, which moves
  // mapping_: a lock taken in one mapping is never released into the next.
  std::shared_mutex use_;
  std::atomic<std::uint64_t> mapping_{0};

};

}  // namespace quor::plat
