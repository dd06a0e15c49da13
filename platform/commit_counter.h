// A count of the commits to one store, shared by every process through a small file beside the
// store, mapped into memory: reading it costs no system call and writing it no page of the
// store.
//
// A writer holds the counter's lock across its commit and the advance that follows it, so the
// count a reader takes before its snapshot never claims a commit that the snapshot lacks (it may
// lag behind one, which costs the reader no more than one needless re-read). The lock is a
// robust process-shared mutex: when a process dies between its commit and the advance, the next
// one to take the lock advances the count in its place, so no commit goes uncounted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace quor::plat {

class CommitCounter {
 public:
  // Maps the counter file, laying it out first where none exists. Throws std::system_error.
  static std::unique_ptr<CommitCounter> Open(const std::filesystem::path& file);
  ~CommitCounter();
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  // The count as it is now.
  std::uint64_t Read();

  // Held across one commit; Advance() once the commit succeeded.
  class Commit {
   public:
    explicit Commit(CommitCounter& counter);
    ~Commit();
    Commit(const Commit&) = delete;
    Commit& operator=(const Commit&) = delete;
    void Advance();

   private:
    CommitCounter& counter_;
  };

  struct Shared;

 private:
  explicit CommitCounter(Shared* shared) : shared_(shared) {}
  void Lock();
  void Unlock();

  Shared* shared_;
};

}  // namespace quor::plat
