#include "platform/mapped_counter.h"

#include "platform/atomic_file.h"
#include "platform/proc_stat.h"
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

// Whether a thread of that id runs (in any process). A thread that has ended is ended whether
// or not it was waited for: kill() still finds a zombie, its stat says 'Z'. Without /proc,
// kill() finds any thread by its id; a thread of another user answers EPERM, which counts as
// running.
bool ThreadRuns(pid_t tid) {
  if (tid <= 0) return false;
  ProcStatRaw st;
  if (ReadProcStatRaw(tid, st)) return !ProcStateGone(st.state);
  return ::kill(tid, 0) == 0 || errno != ESRCH;
}

bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// Gives the file's page its blocks before anything maps it writable: a write through a mapping
// to a block the disk cannot give is no error but a SIGBUS. Returns 0 or an errno; a file system
// without fallocate gets its blocks from the write of the page.
int Reserve(int fd) {
  // Keeping the size: a file truncated meanwhile must not come back as a page of zeros.
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kFileSize) == 0) return 0;
  return errno == EOPNOTSUPP || errno == ENOSYS ? 0 : errno;
}

// A folder in the counter's place cannot be renamed over: an empty one goes, one with content
// is put aside as "<name>.folder-<n>".
void ClearFolder(const std::filesystem::path& file) {
  if (::rmdir(file.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return;  // or another process was first
  if (errno != ENOTEMPTY && errno != EEXIST) Throw(errno, "remove the folder " + file.string());
  for (int n = 1; n <= 1000; ++n) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;  // another process was first
    const std::string aside = file.string() + ".folder-" + std::to_string(n);
    const int err = RenameNoReplace(file.c_str(), aside.c_str());
    if (err == 0 || err == ENOENT) return;
    if (err != EEXIST) Throw(err, "put the folder " + file.string() + " aside");
  }
  Throw(EEXIST, "put the folder " + file.string() + " aside");
}

// A complete counter file at `file`, made beside it first and then placed (over a damaged one,
// or only where none exists), so that no process ever maps one half laid out. The page is
// written, not mapped, so a full disk fails here (the scratch file goes with the writer). Not
// synced: the count starts afresh after a crash of the machine anyway. Returns the placed file,
// open (none where another process was first): whatever befalls the name meanwhile, that file
// is mapped.
UniqueFd LayOut(const std::filesystem::path& file, bool replace) {
  AtomicFileWriter scratch(file, Durability::ReadersOnly);
  alignas(MappedCounter::Page) unsigned char page[kFileSize] = {};
  InitPage(reinterpret_cast<MappedCounter::Page*>(page));
  try {
    if (const int err = Reserve(scratch.Fd())) Throw(err, "reserve");
    scratch.Write(page, sizeof page);
  } catch (const std::system_error& e) {
    Throw(e.code().value(), "lay out " + file.string());
  }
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

// The calling thread's id, asked of the system once per thread: a commit's lock takes it twice.
// A forked child's one thread, whose id is another, asks again.
thread_local pid_t tlsThreadId = 0;
pid_t ThreadId() {
  if (tlsThreadId == 0) tlsThreadId = ::gettid();
  return tlsThreadId;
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
  static const bool handlerInstalled = (InstallBusHandler(), ::pthread_atfork(nullptr, nullptr, [] { tlsThreadId = 0; }), true);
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

bool MappedCounter::PageUsable() const {
  if (gSlotLost[slot_].load(std::memory_order_acquire) || !writable_.load(std::memory_order_acquire)) return false;
  return SoundPage(page()->magic.load(std::memory_order_relaxed), LockKindWord(page()).load(std::memory_order_relaxed));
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

// A writer needs the file mapped writable: where it could not be (a full disk), it tries again,
// and fails naming the file while it still cannot.
void MappedCounter::RefreshForWriting() {
  Refresh();
  if (writable_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::shared_mutex> l(use_);
  if (!writable_.load()) MapAnew();
  if (!writable_.load()) Throw(layOutError_.load(), "lay out " + file_.string());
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
// (read-only) where it is missing or damaged. Anything but a regular file in its place (a
// symbolic link, a FIFO, a folder) is never followed nor opened: it counts as damage.
bool MappedCounter::TryMap(bool& tryAgain) {
  const bool rw = access_ == Access::ReadWrite;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT) Throw(errno, "stat " + file_.string());
    if (!rw) return MapPrivate();
    return LayOutAndMap(false, tryAgain);
  }
  if (!S_ISREG(st.st_mode)) {
    if (!rw) return MapPrivate();
    if (S_ISDIR(st.st_mode)) {
      // Then looked at again: another process may have cleared it and laid a file out first.
      ClearFolder(file_);
      tryAgain = true;
      return false;
    }
    return LayOutAndMap(true, tryAgain);
  }
  // O_NONBLOCK and O_NOCTTY: a FIFO or device put in its place since must not hold the opener.
  UniqueFd fd(::open(file_.c_str(), (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    tryAgain = errno == ENOENT || errno == ELOOP || errno == EISDIR || errno == ENXIO;  // replaced since
    if (tryAgain) return false;
    Throw(errno, "open " + file_.string());
  }
  if (::fstat(fd.get(), &st) != 0) Throw(errno, "stat " + file_.string());
  if (!S_ISREG(st.st_mode)) {
    tryAgain = true;
    return false;
  }
  unsigned char head[sizeof(Page)];
  std::uint64_t magic = 0;
  int kind = 0;
  const bool sound = st.st_size >= kFileSize &&
                     ::pread(fd.get(), head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                     (std::memcpy(&magic, head, sizeof magic), std::memcpy(&kind, head + kKindAt, sizeof kind),
                      SoundPage(magic, kind));
  if (sound) return MapShared(fd.get());
  if (rw) return LayOutAndMap(true, tryAgain);
  return MapPrivate();
}

// Where the disk has no room for a new file, readers go on with a count of their own, as on a
// read-only store, and each writer tries again.
bool MappedCounter::LayOutAndMap(bool replace, bool& tryAgain) {
  UniqueFd fd;
  try {
    fd.reset(LayOut(file_, replace).release());
  } catch (const std::system_error& e) {
    if (!DiskFull(e.code().value())) throw;
    MapPrivate();
    layOutError_.store(e.code().value());
    return true;
  }
  tryAgain = fd.get() < 0;  // another process was first
  return !tryAgain && MapShared(fd.get());
}

bool MappedCounter::MapShared(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) Throw(errno, "stat " + file_.string());
  const bool writable = access_ == Access::ReadWrite;
  // A sound file's page has its blocks, but a copy may hold holes (on a file system whose blocks
  // are smaller than a page): where the disk cannot fill them, it is not mapped writable.
  if (const int err = writable ? Reserve(fd) : 0; DiskFull(err)) {
    MapPrivate();
    layOutError_.store(err);
    return true;
  }
  gSlotLost[slot_].store(false, std::memory_order_release);  // before: a fault from now on counts
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  if (::mmap(at_, kFileSize, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) Throw(errno, "map " + file_.string());
  mapping_.fetch_add(1);
  private_.store(false);
  pinned_.reset();
  writable_.store(writable);
  layOutError_.store(writable ? 0 : EROFS);
  dev_.store(st.st_dev);
  ino_.store(st.st_ino);
  return true;
}

// Stands in for a file that cannot be mapped: nothing writes there, so a count that stays put
// is the truth until the file appears or changes. What is in its place is held open (O_PATH), so
// that its inode number cannot come back with another file; a private page kept for the same
// entry stays, with its count.
bool MappedCounter::MapPrivate() {
  UniqueFd pin(::open(file_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (pin.get() >= 0 ? ::fstat(pin.get(), &st) != 0 : errno != ENOENT) Throw(errno, "stat " + file_.string());
  const bool same = private_.load() && !gSlotLost[slot_].load() && dev_.load() == st.st_dev && ino_.load() == st.st_ino;
  if (!same) {
    gSlotLost[slot_].store(false, std::memory_order_release);
    if (::mmap(at_, kFileSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      Throw(errno, "map " + file_.string());
    InitPage(page());
    mapping_.fetch_add(1);
    private_.store(true);
    pinned_.reset(pin.release());
  }
  writable_.store(false);
  layOutError_.store(EROFS);
  dev_.store(st.st_dev);
  ino_.store(st.st_ino);
  return true;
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
  if (!writable_.load(std::memory_order_acquire)) return;
  std::shared_lock<std::shared_mutex> l(use_);
  if (!writable_.load() || LockWord(page()).load() == 0) return;
  const pid_t self = ThreadId();
  std::uint32_t seen = 0;
  if (TryLock(self, false, false, seen)) ReleaseLocked(self);
}

// The count is read from a file's page: one read from the zero page that a truncation put in
// its place (the fault marks the slot lost) is read again from the file mapped anew.
std::uint64_t MappedCounter::Read() {
  for (;;) {
    Refresh();
    TakeOverGoneHolder();
    std::shared_lock<std::shared_mutex> l(use_);
    const std::uint64_t count = page()->count.load(std::memory_order_acquire);
    if (!gSlotLost[slot_].load(std::memory_order_acquire)) return count;
  }
}

// Stores that order their writers themselves (the event log) never take the lock; a lock that
// came with a restored file is still freed, so that the file reads sound to everyone. Where the
// disk has no room for the file, the count of this process's own moves (its readers go on).
void MappedCounter::Advance() {
  if (access_ != Access::ReadWrite) return;
  try {
    RefreshForWriting();
  } catch (const std::system_error& e) {
    if (!DiskFull(e.code().value())) throw;
  }
  TakeOverGoneHolder();
  std::shared_lock<std::shared_mutex> l(use_);
  Bump();
}

std::uint32_t MappedCounter::Wait(std::uint32_t lastSeen, std::uint32_t timeoutMs, int wakeFd) {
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
    // Writers touch the file only while someone says that it waits; a counter that cannot say
    // so (a read-only one, or one without a file) looks again each second.
    bool counted;
    std::uint64_t mapping;
    std::uint32_t now;
    {
      std::shared_lock<std::shared_mutex> l(use_);
      counted = watching && writable_.load();
      mapping = mapping_.load();
      if (counted) page()->waiters.fetch_add(1);
      now = static_cast<std::uint32_t>(page()->count.load());
      // Said into, or read from, the zero page a truncation left: the file mapped anew is asked.
      if (gSlotLost[slot_].load(std::memory_order_acquire)) continue;
    }
    int ms = left();
    bool woken = false;
    if (now == lastSeen && ms != 0) {
      for (;;) {
        const int slice = counted ? ms : (ms < 0 ? kReadOnlyWaitSliceMs : std::min(ms, kReadOnlyWaitSliceMs));
        pollfd pfd[2] = {{watching ? watch.get() : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = ::poll(pfd, 2, slice);
        if (rc == 0 || (rc < 0 && errno != EINTR)) break;
        if (rc > 0 && pfd[1].revents != 0) {
          woken = true;
          break;
        }
        if (rc > 0 && ConcernsCounter(watch.get(), fileWatch, name)) break;
        ms = left();
        if (ms == 0) break;
      }
    }
    {
      std::shared_lock<std::shared_mutex> l(use_);
      if (counted && mapping_.load() == mapping) page()->waiters.fetch_sub(1);
    }
    if (now != lastSeen || woken || left() == 0) return static_cast<std::uint32_t>(Read());
  }
}

std::atomic<std::uint64_t>& MappedCounter::StoreWord(int i) { return page()->store[i]; }

MappedCounter::Commit::Commit(MappedCounter& counter, std::chrono::milliseconds bound) : counter_(counter), mapping_(0) {
  if (counter.access_ != Access::ReadWrite) Throw(EROFS, "lock " + counter.file_.string());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const pid_t self = ThreadId();
  bool waited = false;
  for (bool first = true;; first = false) {
    // The first round looks at the page only: a page lost to a truncation, damaged or not
    // writable. The file's name is looked at once per commit, by Advance, which moves the count
    // in the file there is by then; a lock taken in a file replaced meanwhile keeps no other
    // writer out (the store's own write lock orders its writers), and where its holder dies
    // before that advance, its commit is counted at the next change. Each later round maps the
    // file anew where it changed: a lock lost with its page is not waited for.
    if (!first || !counter.PageUsable()) counter.RefreshForWriting();
    std::uint32_t seen = 0;
    {
      std::shared_lock<std::shared_mutex> l(counter.use_);
      if (counter.TryLock(self, true, waited, seen)) {
        mapping_ = counter.mapping_.load();
        if (!gSlotLost[counter.slot_].load(std::memory_order_acquire)) return;
        continue;  // taken in the zero page a truncation left: the file mapped anew has the lock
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
  counter_.ReleaseLocked(ThreadId());
}

// The count moves in the file as it is now: where the page the lock was taken in is gone, the
// new file's readers must still hear of this commit.
// The commit is done by then: a file that can no longer be laid out costs the advance only
// (its readers map anew, which counts as a change).
void MappedCounter::Commit::Advance() {
  try {
    counter_.RefreshForWriting();
  } catch (const std::system_error&) {
  }
  counter_.Bump();
}

}  // namespace quor::plat
