// Waiting for a change of a hive in any process.
//
// A commit touches the hive's change file (a time-stamp update, no data); a waiter watches the
// hive's folder with inotify and reads the change counter again on each touch of that file.
// The watch is set up before the counter is read, so a commit between the two is never missed;
// and the touch comes after the commit, so the counter read on waking already holds it. A hive
// file written over or moved into place wakes the waiter too: reading the counter then counts
// the replacement as a change.
#include "platform/registry_change.h"

#include "platform/registry.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace quor::plat {

namespace {

constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;
// Without inotify (its limits reached) the counter is read again this often.
constexpr int kFallbackPollMs = 500;

using Fd = UniqueFd;

void CreateChangeFile(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// What the events read from `fd` say about the change file.
enum class Seen { Nothing, Touched, Gone };

// `hive` names the hive file, whose replacement (written over, moved there) wakes too.
Seen ReadEvents(int fd, const std::string& name, const std::string& hive) {
  Seen seen = Seen::Nothing;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return seen;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) return Seen::Gone;
      if (e->len != 0 && (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && hive == e->name) seen = Seen::Touched;
      if (e->len == 0 || std::strcmp(e->name, name.c_str()) != 0) continue;
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) return Seen::Gone;
      seen = Seen::Touched;
    }
  }
}

// Polls the descriptors until one is readable or `ms` passes (-1: no limit); false on time-out.
bool PollFor(int a, int b, int ms) {
  pollfd fds[2];
  nfds_t n = 0;
  if (a >= 0) fds[n++] = {a, POLLIN, 0};
  if (b >= 0) fds[n++] = {b, POLLIN, 0};
  int rc;
  while ((rc = ::poll(fds, n, ms)) < 0 && errno == EINTR) {
  }
  return rc > 0;
}

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

std::filesystem::path RegistryChangeFile(const std::filesystem::path& hiveFile) {
  std::filesystem::path f = hiveFile;
  f += "-changed";
  return f;
}

void NotifyRegistryCommitted(const std::filesystem::path& hiveFile) {
  ::utimensat(AT_FDCWD, RegistryChangeFile(hiveFile).c_str(), nullptr, 0);
}

std::uint64_t WaitForRegistryChange(Hive hive, std::uint64_t lastSeen, std::uint32_t timeoutMs,
                                    int wakeFd) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto left = [&]() -> int {
    if (timeoutMs == kNoLimit) return -1;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return static_cast<int>(std::max<long long>(0, static_cast<long long>(timeoutMs) - spent));
  };
  const std::filesystem::path file = RegistryChangeFile(HiveFilePath(hive));
  const std::string name = file.filename().string();
  const std::string hiveName = HiveFilePath(hive).filename().string();
  for (;;) {
    std::uint64_t counter = RegistryChangeCounter(hive);  // opens the hive, and its folder
    if (counter != lastSeen) return counter;
    // Watch first, then make the file: its removal at any later moment is seen. A commit
    // before the file exists touches nothing, but the counter read below holds it.
    Fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    const bool watching =
        watch.get() >= 0 &&
        ::inotify_add_watch(watch.get(), file.parent_path().c_str(),
                            IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR) >= 0;
    CreateChangeFile(file);
    counter = RegistryChangeCounter(hive);
    for (;;) {
      if (counter != lastSeen) return counter;
      if (wakeFd >= 0 && Readable(wakeFd)) return counter;
      const int ms = left();
      if (ms == 0) return counter;
      if (!watching) {
        PollFor(wakeFd, -1, ms < 0 ? kFallbackPollMs : std::min(ms, kFallbackPollMs));
        counter = RegistryChangeCounter(hive);
        continue;
      }
      if (!PollFor(watch.get(), wakeFd, ms)) return RegistryChangeCounter(hive);
      const Seen seen = ReadEvents(watch.get(), name, hiveName);
      if (seen == Seen::Gone) break;  // set the file and the watch up again
      if (seen == Seen::Touched) counter = RegistryChangeCounter(hive);
    }
  }
}

}  // namespace quor::plat
