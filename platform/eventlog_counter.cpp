#include "platform/eventlog_counter.h"

#include "platform/store.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <mutex>
#include <string>

namespace quor::plat::eventlog_detail {

namespace fs = std::filesystem;

namespace {

constexpr off_t kCounterFileSize = 64;
// Writers wake waiters from now on whatever the count says: the count of a file that lost its
// content no longer knows who waits.
constexpr std::uint32_t kWaitersUnknown = 1u << 30;

// Words of a counter file that lost its content. The counter starts again from a value taken
// from the clock, which no watcher can have seen a moment ago (as 0, 1, ... could have been).
// Safe in a signal handler.
void MendCounterWords(CounterWords* w) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  w->counter.store(static_cast<std::uint32_t>(now.tv_nsec) ^ static_cast<std::uint32_t>(now.tv_sec << 20));
  w->waiters.store(kWaitersUnknown);
}

// The counter mappings with their files, readable from a signal handler. Entries are only
// added (a few per process: one per log).
constexpr int kMaxCounterMaps = 64;
std::atomic<char*> gCounterMapAt[kMaxCounterMaps];
std::atomic<int> gCounterMapFd[kMaxCounterMaps];
std::atomic<int> gCounterMaps{0};
struct sigaction gPreviousBusAction {};

// Truncating a mapped file makes every access to the lost page raise SIGBUS. A fault on one of
// the counter pages grows its file back (the words read 0 again) and the access is repeated;
// any other SIGBUS goes where it went before.
void OnBusSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info && info->si_code > 0) {
    auto* at = static_cast<char*>(info->si_addr);
    const int maps = gCounterMaps.load(std::memory_order_acquire);
    for (int i = 0; i < maps; ++i) {
      char* base = gCounterMapAt[i].load(std::memory_order_acquire);
      if (!base || at < base || at >= base + kCounterFileSize) continue;
      const int fd = gCounterMapFd[i].load(std::memory_order_acquire);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_size < kCounterFileSize &&
          ::ftruncate(fd, kCounterFileSize) == 0)
        MendCounterWords(reinterpret_cast<CounterWords*>(base));
      errno = savedErrno;
      return;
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

}  // namespace

// The limit kept for `registryCount`, or 0.
std::uint64_t KeptSizeLimit(const CounterWords* w, std::uint64_t registryCount) {
  if (!w) return 0;
  const std::uint32_t before = w->limitSequence.load(std::memory_order_acquire);
  if (before & 1) return 0;
  const std::uint64_t count = w->limitRegistryCount.load(std::memory_order_acquire);
  const std::uint64_t bytes = w->limitBytes.load(std::memory_order_acquire);
  if (w->limitSequence.load(std::memory_order_acquire) != before) return 0;
  return count == registryCount ? bytes : 0;
}

// Keeps the limit read at `registryCount`; another process keeping one at the same moment wins.
void KeepSizeLimit(CounterWords* w, std::uint64_t registryCount, std::uint64_t bytes) {
  if (!w) return;
  std::uint32_t seq = w->limitSequence.load(std::memory_order_acquire);
  if ((seq & 1) || !w->limitSequence.compare_exchange_strong(seq, seq + 1)) return;
  w->limitRegistryCount.store(registryCount, std::memory_order_release);
  w->limitBytes.store(bytes, std::memory_order_release);
  w->limitSequence.store(seq + 2, std::memory_order_release);
}


// Mappings live for the whole process (a few bytes per log), and so do their descriptors (the
// signal handler grows a truncated file through them).
CounterWords* CounterFor(const fs::path& file) {
  // Never destroyed: threads may still write while static destructors run at exit.
  static auto* m = new std::mutex;
  static auto* maps = new std::map<std::string, CounterWords*>;
  std::lock_guard<std::mutex> l(*m);
  auto it = maps->find(file.string());
  if (it != maps->end()) return it->second;
  if (gCounterMaps.load() >= kMaxCounterMaps) return nullptr;
  try {
    EnsurePrivateDirectory(file.parent_path());
  } catch (...) {
    return nullptr;
  }
  bool created = true;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    created = false;
    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size < kCounterFileSize && ::ftruncate(fd, kCounterFileSize) != 0)) {
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, kCounterFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  static const bool handlerInstalled = (InstallBusHandler(), true);
  (void)handlerInstalled;
  const int slot = gCounterMaps.load();
  gCounterMapFd[slot].store(fd, std::memory_order_release);
  gCounterMapAt[slot].store(static_cast<char*>(p), std::memory_order_release);
  gCounterMaps.store(slot + 1, std::memory_order_release);
  auto* words = static_cast<CounterWords*>(p);
  // A short file that existed lost its content, and with it the count of waiters.
  if (!created && st.st_size < kCounterFileSize) MendCounterWords(words);
  maps->emplace(file.string(), words);
  return words;
}

long Futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* timeout) {
  return ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op, val, timeout, nullptr, 0);
}

void AdvanceCounter(CounterWords* w) {
  if (!w) return;
  w->counter.fetch_add(1, std::memory_order_acq_rel);
  if (w->waiters.load(std::memory_order_acquire) != 0) Futex(&w->counter, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace quor::plat::eventlog_detail
