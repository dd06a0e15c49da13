/*
 * Turns signals into bytes on a pipe plus one flag per signal number. OnSignal sets the flag
 * before it writes the byte, and PendingSignals empties the pipe before it collects the flags.
 * With both orders kept, a signal that arrives during a drain is either returned at once or leaves
 * a byte that wakes the next poll. Uninstall leaves the pipe open for a later Install.
 */
#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace quor::plat {

namespace {

constexpr int kMaxSignal = 65;

std::atomic<int> g_write_fd{-1};
std::atomic<int> g_read_fd{-1};
std::atomic<bool> g_seen[kMaxSignal];
std::mutex g_install_mutex;

extern "C" void OnSignal(int sig) {
  // The handler may run between a failed call and the interrupted code's look at errno, which
  // write could change.
  int saved = errno;
  if (sig > 0 && sig < kMaxSignal) g_seen[sig].store(true, std::memory_order_relaxed);
  int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

void EnsurePipe() {
  if (g_read_fd.load() >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "signal pipe");
  // The write end is stored first, so a reader that sees a valid ReadFd knows the handler can
  // already write.
  g_write_fd.store(fds[1]);
  g_read_fd.store(fds[0]);
}

}  // namespace

void SignalPipe::Install(std::initializer_list<int> signals) {
  std::lock_guard lock(g_install_mutex);
  EnsurePipe();
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "sigaction");
  }
}

void SignalPipe::Uninstall(std::initializer_list<int> signals) {
  std::lock_guard lock(g_install_mutex);
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

int SignalPipe::ReadFd() { return g_read_fd.load(); }

std::vector<int> SignalPipe::PendingSignals() {
  int fd = g_read_fd.load();
  if (fd >= 0) {
    unsigned char buf[256];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  }
  std::vector<int> out;
  for (int sig = 1; sig < kMaxSignal; ++sig)
    if (g_seen[sig].exchange(false)) out.push_back(sig);
  return out;
}

}  // namespace quor::plat
