#include "platform/mapped_counter.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>
#include <system_error>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quor::plat {

struct MappedCounter::Page {
  std::atomic<std::uint64_t> magic;
  std::atomic<std::uint64_t> count;
  std::atomic<std::uint32_t> wake;     // a futex word, moved by every advance
  std::atomic<std::uint32_t> waiters;  // processes in Wait (may overstate, never understate)
  pthread_mutex_t lock;
  std::atomic<std::uint64_t> store[kStoreWords];
};

namespace {

constexpr std::uint64_t kMagic = 0x32544E43524F5551ull;  // "QUORCNT2"
constexpr off_t kFileSize = 4096;
static_assert(sizeof(MappedCounter::Page) <= kFileSize);
constexpr auto kWaitSlice = std::chrono::seconds(1);

[[noreturn]] void Throw(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

std::uint64_t Seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void InitPage(MappedCounter::Page* page) {
  auto* s = new (page) MappedCounter::Page{};
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&s->lock, &attr);
  pthread_mutexattr_destroy(&attr);
  s->count.store(Seed());
  s->magic.store(kMagic);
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
  InitPage(static_cast<MappedCounter::Page*>(p));
  ::munmap(p, kFileSize);
  try {
    scratch.Commit(replace ? Placement::Replace : Placement::NoReplace);
  } catch (const std::system_error& e) {
    if (replace || e.code().value() != EEXIST) throw;  // else another process was first
  }
}

long Futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, timeout, nullptr, 0);
}

// The counters' addresses, readable from the fault handler, and whether a fault took a
// counter's page away. Slots are reused when a counter goes.
constexpr int kMaxSlots = 64;
std::atomic<char*> gSlotAt[kMaxSlots];
std::atomic<bool> gSlotLost[kMaxSlots];
struct sigaction gPreviousBusAction {};

// Truncating a mapped file makes every access to the lost page raise SIGBUS. A fault on a
// counter's page puts a private zero page in its place (by the system call itself: nothing
// here writes to the address, nor asks a sanitizer's interceptor) and marks the counter, which
// maps its file anew at its next use; the faulting access is then repeated on the zero page.
// Any other SIGBUS goes where it went before.
void OnBusSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info && info->si_code > 0) {
    auto* at = static_cast<char*>(info->si_addr);
    for (int i = 0; i < kMaxSlots; ++i) {
      char* base = gSlotAt[i].load(std::memory_order_acquire);
      if (!base || at < base || at >= base + kFileSize) continue;
      const long p = ::syscall(SYS_mmap, base, kFileSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p == reinterpret_cast<long>(base)) {
        gSlotLost[i].store(true, std::memory_order_release);
        errno = savedErrno;
        return;
      }
      break;
    }
  }
  if (gPreviousBusAction.sa_flags & SA_SIGINFO) {
    if (gPreviousBusAction.sa_sigaction) gPreviousBusAction.sa_sigaction(sig, info, context);
  } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
    gPreviousBusAction.sa_handler(sig);
  } else {
    // The default action: the fault repeats (or the signal sent is raised again) without us.
    ::signal(SIGBUS, SIG_DFL);
    if (!info || info->si_code <= 0) ::raise(SIGBUS);
  }
  errno = savedErrno;
}

void InstallBusHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = OnBusSignal;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &gPreviousBusAction);
}

int TakeSlot(char* at) {
  for (int i = 0; i < kMaxSlots; ++i) {
    char* expected = nullptr;
    if (gSlotAt[i].compare_exchange_strong(expected, at, std::memory_order_acq_rel)) {
      gSlotLost[i].store(false, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

}  // namespace

MappedCounter::MappedCounter(std::filesystem::path file, Access access, char* at, int slot)
    : file_(std::move(file)), access_(access), at_(at), slot_(slot) {}

std::unique_ptr<MappedCounter> MappedCounter::Open(const std::filesystem::path& file, Access access) {
  static const bool handlerInstalled = (InstallBusHandler(), true);
  (void)handlerInstalled;
  // The address is the counter's for its whole life; what is mapped there changes.
  void* at = ::mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) Throw(errno, "map " + file.string());
  const int slot = TakeSlot(static_cast<char*>(at));
  if (slot < 0) {
    ::munmap(at, kFileSize);
    Throw(EMFILE, "map " + file.string() + " (too many counters)");
  }
  std::unique_ptr<MappedCounter> counter(new MappedCounter(file, access, static_cast<char*>(at), slot));
  counter->MapAnew();
  return counter;
}

MappedCounter::~MappedCounter() {
  gSlotAt[slot_].store(nullptr, std::memory_order_release);
  ::munmap(at_, kFileSize);
}

bool MappedCounter::Current() const {
  if (gSlotLost[slot_].load(std::memory_order_acquire)) return false;
  struct stat st {};
  const bool exists = ::lstat(file_.c_str(), &st) == 0;
  if (exists != (ino_.load(std::memory_order_acquire) != 0)) return false;
  if (exists && (st.st_dev != dev_.load(std::memory_order_acquire) || st.st_ino != ino_.load(std::memory_order_acquire)))
    return false;
  if (private_.load(std::memory_order_acquire)) return true;  // the same missing or damaged file
  return st.st_size >= kFileSize && page()->magic.load(std::memory_order_relaxed) == kMagic;
}

void MappedCounter::Refresh() {
  if (Current()) return;
  std::unique_lock<std::shared_timed_mutex> l(use_);
  if (Current()) return;
  MapAnew();
}

void MappedCounter::MapAnew() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool tryAgain = false;
    if (TryMap(tryAgain)) return;
    if (!tryAgain) break;
  }
  Throw(EIO, "lay out " + file_.string());
}

// Maps the file where it is sound; lays out a new one (read-write) or maps a private page
// (read-only) where it is missing or damaged.
bool MappedCounter::TryMap(bool& tryAgain) {
  const bool rw = access_ == Access::ReadWrite;
  // O_NONBLOCK: a FIFO put in its place must not hold the opener.
  UniqueFd fd(::open(file_.c_str(), (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0) {
    if (errno != ENOENT) Throw(errno, "open " + file_.string());
    if (!rw) {
      MapPrivate();
      dev_.store(0);
      ino_.store(0);
      return true;
    }
    LayOut(file_, false);
    tryAgain = true;
    return false;
  }
  if (::fstat(fd.get(), &st) != 0) Throw(errno, "stat " + file_.string());
  if (!S_ISREG(st.st_mode)) Throw(EINVAL, file_.string() + " is not a regular file");
  std::uint64_t magic = 0;
  const bool sound = st.st_size >= kFileSize &&
                     ::pread(fd.get(), &magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                     magic == kMagic;
  if (!sound) {
    if (rw) {
      LayOut(file_, true);
      tryAgain = true;
      return false;
    }
    MapPrivate();
  } else {
    gSlotLost[slot_].store(false, std::memory_order_release);  // before: a fault from now on counts
    if (::mmap(at_, kFileSize, rw ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED | MAP_FIXED, fd.get(), 0) == MAP_FAILED)
      Throw(errno, "map " + file_.string());
    private_.store(false);
  }
  dev_.store(st.st_dev);
  ino_.store(st.st_ino);
  return true;
}

// Stands in for a file a read-only counter cannot lay out: nothing writes a read-only store,
// so a count that stays put is the truth until the file appears or changes.
void MappedCounter::MapPrivate() {
  gSlotLost[slot_].store(false, std::memory_order_release);
  if (::mmap(at_, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    Throw(errno, "map " + file_.string());
  InitPage(page());
  private_.store(true);
}

// The holder of the lock died between a commit and the advance: whether that commit landed
// is unknown, so it counts as one.
void MappedCounter::CountDeadHolder(int rc) {
  if (rc != EOWNERDEAD) return;
  Bump();
  ::pthread_mutex_consistent(&page()->lock);
}

// One more change: the count moves, and the processes in Wait wake.
void MappedCounter::Bump() {
  Page* p = page();
  p->count.fetch_add(1, std::memory_order_acq_rel);
  p->wake.fetch_add(1, std::memory_order_acq_rel);
  if (p->waiters.load(std::memory_order_acquire) != 0) Futex(&p->wake, FUTEX_WAKE, INT_MAX, nullptr);
}

std::uint64_t MappedCounter::Read() {
  Refresh();
  if (access_ == Access::ReadWrite) {
    // Only for a dead holder's commit: a live holder advances the count itself, and a count
    // read while it commits lags behind, which is all a reader needs.
    std::shared_lock<std::shared_timed_mutex> l(use_);
    const int rc = ::pthread_mutex_trylock(&page()->lock);
    if (rc == 0 || rc == EOWNERDEAD) {
      CountDeadHolder(rc);
      ::pthread_mutex_unlock(&page()->lock);
    }
  }
  return page()->count.load(std::memory_order_acquire);
}

void MappedCounter::Advance() {
  if (access_ != Access::ReadWrite) return;
  Refresh();
  Bump();
}

std::uint32_t MappedCounter::Wait(std::uint32_t lastSeen, std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Refresh();
    Page* p = page();
    const std::uint32_t wake = p->wake.load(std::memory_order_acquire);
    const auto now = static_cast<std::uint32_t>(p->count.load(std::memory_order_acquire));
    if (now != lastSeen) return now;
    auto slice = std::chrono::nanoseconds(kWaitSlice);
    if (timeoutMs != 0xFFFFFFFF) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return now;
      slice = std::min<std::chrono::nanoseconds>(slice, left);
    }
    const timespec ts{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
    // A read-only counter cannot say that it waits; its slices find the change.
    const bool counted = access_ == Access::ReadWrite && !private_.load();
    const ino_t ino = ino_.load();
    if (counted) p->waiters.fetch_add(1, std::memory_order_acq_rel);
    Futex(&p->wake, FUTEX_WAIT, wake, &ts);
    if (counted && ino_.load() == ino) p->waiters.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::atomic<std::uint64_t>& MappedCounter::StoreWord(int i) { return page()->store[i]; }

MappedCounter::Commit::Commit(MappedCounter& counter, std::chrono::milliseconds bound) : counter_(counter) {
  if (counter.access_ != Access::ReadWrite) Throw(EROFS, "lock " + counter.file_.string());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  counter.Refresh();
  auto busy = [&] {
    return Busy("the change counter " + counter.file_.string() + " stayed locked by another writer for " +
                std::to_string(bound.count() / 1000) + " s");
  };
  if (!counter.use_.try_lock_shared_until(deadline)) throw busy();
  // The lock's own clock is the real-time one; the bound left is measured on the steady one.
  const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
  timespec until{};
  ::clock_gettime(CLOCK_REALTIME, &until);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + until.tv_nsec;
  until.tv_sec += static_cast<time_t>(ns / 1000000000);
  until.tv_nsec = static_cast<long>(ns % 1000000000);
  const int rc = ::pthread_mutex_timedlock(&counter.page()->lock, &until);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's timed lock records a lock only on 0, so the unlock of a lock taken over
  // from a dead holder would be reported as one of an unlocked mutex.
  if (rc == EOWNERDEAD) {
    __tsan_mutex_pre_lock(&counter.page()->lock, __tsan_mutex_try_lock);
    __tsan_mutex_post_lock(&counter.page()->lock, __tsan_mutex_try_lock, 0);
  }
#endif
  if (rc == 0 || rc == EOWNERDEAD) {
    counter.CountDeadHolder(rc);
    return;
  }
  counter.use_.unlock_shared();
  if (rc == ETIMEDOUT) throw busy();
  Throw(rc, "lock " + counter.file_.string());
}

MappedCounter::Commit::~Commit() {
  ::pthread_mutex_unlock(&counter_.page()->lock);
  counter_.use_.unlock_shared();
}

void MappedCounter::Commit::Advance() { counter_.Bump(); }

}  // namespace quor::plat
