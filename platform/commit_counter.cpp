#include "platform/commit_counter.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>

namespace quor::plat {

struct CommitCounter::Shared {
  std::uint64_t magic;
  pthread_mutex_t mutex;
  std::atomic<std::uint64_t> count;
};

namespace {

constexpr std::uint64_t kMagic = 0x31544E43524F5551ull;  // "QUORCNT1"
constexpr off_t kFileSize = 4096;

[[noreturn]] void Throw(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

// Where a counter file is laid out anew, the count starts from the clock: a count a process
// kept from the file before never matches by chance.
std::uint64_t Seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// A complete counter file at `file`, made beside it first and then placed (over a damaged one,
// or only where none exists), so that no process ever maps one half laid out. Not synced: the
// count starts afresh after a crash of the machine anyway.
void LayOut(const std::filesystem::path& file, bool replace) {
  AtomicFileWriter scratch(file, Durability::ReadersOnly);
  void* p = MAP_FAILED;
  if (::ftruncate(scratch.Fd(), kFileSize) == 0)
    p = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, scratch.Fd(), 0);
  if (p == MAP_FAILED) Throw(errno, "lay out " + scratch.TempName());
  auto* s = new (p) CommitCounter::Shared{};
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  s->count.store(Seed());
  s->magic = kMagic;
  ::munmap(p, kFileSize);
  try {
    scratch.Commit(replace ? Placement::Replace : Placement::NoReplace);
  } catch (const std::system_error& e) {
    if (replace || e.code().value() != EEXIST) throw;  // else another process was first
  }
}

}  // namespace

std::unique_ptr<CommitCounter> CommitCounter::Open(const std::filesystem::path& file) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
      if (errno != ENOENT) Throw(errno, "open " + file.string());
      LayOut(file, false);
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) Throw(errno, "stat " + file.string());
    if (st.st_size < kFileSize) {
      LayOut(file, true);  // it lost its content
      continue;
    }
    void* p = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (p == MAP_FAILED) Throw(errno, "map " + file.string());
    auto* s = static_cast<Shared*>(p);
    if (s->magic == kMagic) return std::unique_ptr<CommitCounter>(new CommitCounter(s));
    ::munmap(p, kFileSize);
    LayOut(file, true);
  }
  Throw(EIO, "lay out " + file.string());
}

CommitCounter::~CommitCounter() { ::munmap(shared_, kFileSize); }

void CommitCounter::Lock() {
  const int rc = ::pthread_mutex_lock(&shared_->mutex);
  if (rc == EOWNERDEAD) {
    // Its holder died between a commit and the advance: whether that commit landed is unknown,
    // so it counts as one.
    shared_->count.fetch_add(1, std::memory_order_acq_rel);
    ::pthread_mutex_consistent(&shared_->mutex);
  } else if (rc != 0) {
    Throw(rc, "commit counter lock");
  }
}

void CommitCounter::Unlock() { ::pthread_mutex_unlock(&shared_->mutex); }

std::uint64_t CommitCounter::Read() {
  Lock();
  const std::uint64_t v = shared_->count.load(std::memory_order_acquire);
  Unlock();
  return v;
}

CommitCounter::Commit::Commit(CommitCounter& counter) : counter_(counter) { counter_.Lock(); }
CommitCounter::Commit::~Commit() { counter_.Unlock(); }
void CommitCounter::Commit::Advance() { counter_.shared_->count.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace quor::plat
