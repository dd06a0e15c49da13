#include "platform/mapped_counter.h"

#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

namespace quor::plat {

struct MappedCounter::Page {
  std::atomic<std::uint64_t> magic;
  std::atomic<std::uint64_t> count;
  std::atomic<std::uint32_t> wake;     // moved by every advance (earlier builds slept on it)
  std::atomic<std::uint32_t> waiters;  // processes in Wait (may overstate, never understate)
  // The commit lock, laid out as the robust process-shared mutex earlier builds used: its first
  // word names the holding thread (kLockWaiters while others wait, kLockOwnerDied where the
  // kernel found its holder gone), the owner word names it again, the kind word is fixed.
  pthread_mutex_t lock;
  std::atomic<std::uint64_t> store[kStoreWords];
};

namespace {

constexpr std::uint64_t kMagic = 0x32544E43524F5551ull;  // "QUORCNT2"
constexpr off_t kFileSize = 4096;
static_assert(sizeof(MappedCounter::Page) <= kFileSize);
constexpr int kReadOnlyWaitSliceMs = 1000;
constexpr auto kLockSlice = std::chrono::milliseconds(20);
constexpr std::uint32_t kLockWaiters = 0x80000000u;
constexpr std::uint32_t kLockOwnerDied = 0x40000000u;
constexpr std::uint32_t kLockThread = 0x3FFFFFFFu;
constexpr std::size_t kKindAt = offsetof(MappedCounter::Page, lock) + offsetof(pthread_mutex_t, __data.__kind);

[[noreturn]] void Throw(int e, const std::string& what) {
  throw std::system_error(e, std::generic_category(), what);
}

std::uint64_t Seed() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

void InitLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(lock, &attr);
  pthread_mutexattr_destroy(&attr);
}

// The kind word of a sound page's lock.
int LockKind() {
  static const int kind = [] {
    pthread_mutex_t m;
    InitLock(&m);
    return m.__data.__kind;
  }();
  return kind;
}

// A page whose mark or lock cannot be used is damage.
bool SoundPage(std::uint64_t magic, int kind) { return magic == kMagic && kind == LockKind(); }

void InitPage(MappedCounter::Page* page) {
  auto* s = new (page) MappedCounter::Page{};
  InitLock(&s->lock);
  s->count.store(Seed());
  s->magic.store(kMagic);
}

std::uint32_t* LockAddress(MappedCounter::Page* p) { return reinterpret_cast<std::uint32_t*>(&p->lock.__data.__lock); }
std::atomic_ref<std::uint32_t> LockWord(MappedCounter::Page* p) { return std::atomic_ref<std::uint32_t>(*LockAddress(p)); }
std::atomic_ref<int> LockOwner(MappedCounter::Page* p) { return std::atomic_ref<int>(p->lock.__data.__owner); }
std::atomic_ref<int> LockKindWord(MappedCounter::Page* p) { return std::atomic_ref<int>(p->lock.__data.__kind); }

// Whether a thread of that id runs (in any process). kill() finds any thread by its id; a
// thread of another user answers EPERM, which counts as running.
bool ThreadRuns(pid_t tid) {
  if (tid <= 0) return false;
  if (::kill(tid, 0) == 0 || errno != ESRCH) return true;
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(tid)).c_str(), &st) == 0;
}

// A complete counter file at `file`, made beside it first and then placed (over a damaged one,
// or only where none exists), so that no process ever maps one half laid out. Not synced: the
// count starts afresh after a crash of the machine anyway. Returns the placed file, open (none
// where another process was first): whatever befalls the name meanwhile, that file is mapped.
UniqueFd LayOut(const std::filesystem::path& file, bool replace) {
  AtomicFileWriter scratch(file, Durability::ReadersOnly);
  void* p = MAP_FAILED;
  if (::ftruncate(scratch.Fd(), kFileSize) == 0)
    p = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, scratch.Fd(), 0);
  if (p == MAP_FAILED) Throw(errno, "lay out " + scratch.TempName());
  InitPage(static_cast<MappedCounter::Page*>(p));
  ::munmap(p, kFileSize);
  try {
    return scratch.CommitKeepOpen(replace ? Placement::Replace : Placement::NoReplace);
  } catch (const std::system_error& e) {
    if (replace || e.code().value() != EEXIST) throw;  // else another process was first
  }
  return UniqueFd();
}

long Futex(std::uint32_t* addr, int op, std::uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, addr, op, val, timeout, nullptr, 0);
}

// Whether the events read from `fd` concern the counter: any on the file's own watch `fileWatch`,
// those naming it on its folder's, and those saying a watch or the queue is gone.
bool ConcernsCounter(int fd, int fileWatch, const std::string& name) {
  bool concerns = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return concerns;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->wd == fileWatch || (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) ||
          (e->len != 0 && std::strcmp(e->name, name.c_str()) == 0))
        concerns = true;
    }
  }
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
  return st.st_size >= kFileSize &&
         SoundPage(page()->magic.load(std::memory_order_relaxed), LockKindWord(page()).load(std::memory_order_relaxed));
}

void MappedCounter::Refresh() {
  if (Current()) return;
  std::unique_lock<std::shared_mutex> l(use_);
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
    fd.reset(LayOut(file_, false).release());
    tryAgain = fd.get() < 0;
    return !tryAgain && MapShared(fd.get());
  }
  if (::fstat(fd.get(), &st) != 0) Throw(errno, "stat " + file_.string());
  if (!S_ISREG(st.st_mode)) Throw(EINVAL, file_.string() + " is not a regular file");
  unsigned char head[sizeof(Page)];
  std::uint64_t magic = 0;
  int kind = 0;
  const bool sound = st.st_size >= kFileSize &&
                     ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     (std::memcpy(&magic, head, sizeof magic), std::memcpy(&kind, head + kKindAt, sizeof kind),
                      SoundPage(magic, kind));
  if (sound) return MapShared(fd.get());
  if (rw) return MapShared(LayOut(file_, true).get());
  MapPrivate();
  dev_.store(st.st_dev);
  ino_.store(st.st_ino);
  return true;
}

bool MappedCounter::MapShared(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) Throw(errno, "stat " + file_.string());
  gSlotLost[slot_].store(false, std::memory_order_release);  // before: a fault from now on counts
  const int prot = access_ == Access::ReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  if (::mmap(at_, kFileSize, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) Throw(errno, "map " + file_.string());
  mapping_.fetch_add(1);
  private_.store(false);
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
  mapping_.fetch_add(1);
  private_.store(true);
}

// One more change: the count moves, and the processes in Wait hear of it through the file.
void MappedCounter::Bump() {
  Page* p = page();
  p->count.fetch_add(1);
  p->wake.fetch_add(1);
  if (p->waiters.load() != 0) ::utimensat(AT_FDCWD, file_.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
}

// A holder that is gone: one the kernel marked, one whose thread no longer runs, and, for a
// thread about to take the lock, one naming that very thread (it holds no lock it is taking:
// the word came with a file restored from a copy).
bool MappedCounter::HolderGone(std::uint32_t word, pid_t self, bool taking) const {
  if (word & kLockOwnerDied) return true;
  const pid_t holder = static_cast<pid_t>(word & kLockThread);
  if (holder == self) return taking;
  return !ThreadRuns(holder);
}

// Under use_ (shared): takes the page's lock where it is free or its holder is gone. A holder
// that is gone may have committed without its advance: that counts as a change.
bool MappedCounter::TryLock(pid_t self, bool taking, bool waited, std::uint32_t& seen) {
  auto word = LockWord(page());
  std::uint32_t v = word.load();
  const std::uint32_t mine = static_cast<std::uint32_t>(self) | (waited ? kLockWaiters : 0);
  bool gone = false;
  if (v != 0) {
    gone = HolderGone(v, self, taking);
    if (!gone) {
      if (!(v & kLockWaiters) && taking && !word.compare_exchange_strong(v, v | kLockWaiters)) {
        seen = v;
        return false;
      }
      seen = taking ? v | kLockWaiters : v;
      return false;
    }
  }
  if (!word.compare_exchange_strong(v, mine | (v & kLockWaiters))) {
    seen = v;
    return false;
  }
  LockOwner(page()).store(self);
  if (gone) Bump();
  return true;
}

// Under use_ (shared): gives the lock back, unless someone took it over in the meantime.
void MappedCounter::ReleaseLocked(pid_t self) {
  auto word = LockWord(page());
  std::uint32_t v = word.load();
  if ((v & kLockThread) != static_cast<std::uint32_t>(self) || (v & kLockOwnerDied)) return;
  LockOwner(page()).store(0);
  while (!word.compare_exchange_weak(v, 0))
    if ((v & kLockThread) != static_cast<std::uint32_t>(self) || (v & kLockOwnerDied)) return;
  if (v & kLockWaiters) Futex(LockAddress(page()), FUTEX_WAKE, 1, nullptr);
}

// Only for a holder that is gone: a live holder advances the count itself, and a count read
// while it commits lags behind, which is all a reader needs.
void MappedCounter::TakeOverGoneHolder() {
  if (access_ != Access::ReadWrite) return;
  std::shared_lock<std::shared_mutex> l(use_);
  if (LockWord(page()).load() == 0) return;
  const pid_t self = ::gettid();
  std::uint32_t seen = 0;
  if (TryLock(self, false, false, seen)) ReleaseLocked(self);
}

std::uint64_t MappedCounter::Read() {
  Refresh();
  TakeOverGoneHolder();
  return page()->count.load(std::memory_order_acquire);
}

// Stores that order their writers themselves (the event log) never take the lock; a lock that
// came with a restored file is still freed, so that the file reads sound to everyone.
void MappedCounter::Advance() {
  if (access_ != Access::ReadWrite) return;
  Refresh();
  TakeOverGoneHolder();
  Bump();
}

std::uint32_t MappedCounter::Wait(std::uint32_t lastSeen, std::uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&]() -> int {
    if (timeoutMs == 0xFFFFFFFF) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, ms));
  };
  const std::string name = file_.filename().string();
  for (;;) {
    // The folder first, so that a file replaced from now on is seen; then the file as mapped:
    // a writer's touch, a truncation or an overwrite in place.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    bool watching = watch.get() >= 0 &&
                    ::inotify_add_watch(watch.get(), file_.parent_path().c_str(),
                                        IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF |
                                            IN_MOVE_SELF | IN_ONLYDIR) >= 0;
    Refresh();
    const int fileWatch =
        watching ? ::inotify_add_watch(watch.get(), file_.c_str(), IN_ATTRIB | IN_MODIFY | IN_DONT_FOLLOW) : -1;
    watching = watching && fileWatch >= 0;
    // Writers touch the file only while someone says that it waits; a read-only counter cannot
    // say so and looks again each second.
    bool counted;
    std::uint64_t mapping;
    std::uint32_t now;
    {
      std::shared_lock<std::shared_mutex> l(use_);
      counted = watching && access_ == Access::ReadWrite && !private_.load();
      mapping = mapping_.load();
      if (counted) page()->waiters.fetch_add(1);
      now = static_cast<std::uint32_t>(page()->count.load());
    }
    int ms = left();
    if (now == lastSeen && ms != 0) {
      for (;;) {
        const int slice = counted ? ms : (ms < 0 ? kReadOnlyWaitSliceMs : std::min(ms, kReadOnlyWaitSliceMs));
        pollfd pfd{watching ? watch.get() : -1, POLLIN, 0};
        const int rc = ::poll(&pfd, 1, slice);
        if (rc == 0 || (rc < 0 && errno != EINTR)) break;
        if (rc > 0 && ConcernsCounter(watch.get(), fileWatch, name)) break;
        ms = left();
        if (ms == 0) break;
      }
    }
    {
      std::shared_lock<std::shared_mutex> l(use_);
      if (counted && mapping_.load() == mapping) page()->waiters.fetch_sub(1);
    }
    if (now != lastSeen || left() == 0) {
      Refresh();
      return static_cast<std::uint32_t>(page()->count.load());
    }
  }
}

std::atomic<std::uint64_t>& MappedCounter::StoreWord(int i) { return page()->store[i]; }

MappedCounter::Commit::Commit(MappedCounter& counter, std::chrono::milliseconds bound) : counter_(counter), mapping_(0) {
  if (counter.access_ != Access::ReadWrite) Throw(EROFS, "lock " + counter.file_.string());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const pid_t self = ::gettid();
  bool waited = false;
  for (;;) {
    // Each round maps the file anew where it changed: a lock lost with its page is not waited for.
    counter.Refresh();
    std::uint32_t seen = 0;
    {
      std::shared_lock<std::shared_mutex> l(counter.use_);
      if (counter.TryLock(self, true, waited, seen)) {
        mapping_ = counter.mapping_.load();
        return;
      }
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      throw Busy("the change counter " + counter.file_.string() + " stayed locked by another writer for " +
                 std::to_string(bound.count() / 1000) + " s");
    // In slices: the holder may die without a word, or the page go.
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<std::chrono::steady_clock::duration>(left, kLockSlice));
    const timespec ts{static_cast<time_t>(slice.count() / 1000000000), static_cast<long>(slice.count() % 1000000000)};
    Futex(LockAddress(counter.page()), FUTEX_WAIT, seen, &ts);
    waited = true;
  }
}

MappedCounter::Commit::~Commit() {
  std::shared_lock<std::shared_mutex> l(counter_.use_);
  if (counter_.mapping_.load() != mapping_) return;  // its page is gone, and the lock with it
  counter_.ReleaseLocked(::gettid());
}

// The count moves in the file as it is now: where the page the lock was taken in is gone, the
// new file's readers must still hear of this commit.
void MappedCounter::Commit::Advance() {
  counter_.Refresh();
  counter_.Bump();
}

}  // namespace quor::plat
