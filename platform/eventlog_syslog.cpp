#include "platform/eventlog_syslog.h"

#include "platform/eventlog.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace quor::plat {

// Line breaks become " | " so an entry stays one journal line.
std::string EventTextOnOneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (s[i] == '\r' || s[i] == '\n') {
      out += " | ";
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace eventlog_detail {

namespace {

int SyslogSeverity(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return 3;  // err
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return 4;  // warning
    case EVENTLOG_AUDIT_SUCCESS: return 5;  // notice
    default: return 6;                      // info
  }
}

std::string SyslogTag(std::string_view source) {
  std::string tag;
  for (char c : source) {
    unsigned char u = static_cast<unsigned char>(c);
    tag.push_back((u < 0x21 || c == ':' || c == '[' || c == ']') ? '_' : c);
  }
  if (tag.empty()) tag = "eventlog";
  return tag;
}

// The socket to syslog, connected once: a connected datagram needs no address lookup per entry.
// It is connected again when the path asked for changes or the receiver went away (a journal
// that restarted binds a new socket at the same path). Its owner serializes the sends.
class SyslogLink {
 public:
  SyslogLink() = default;
  SyslogLink(const SyslogLink&) = delete;
  SyslogLink& operator=(const SyslogLink&) = delete;
  ~SyslogLink() {
    if (fd_ >= 0) ::close(fd_);
  }

  // `roomWaitMs`: how long a journal whose queue is full (its socket may queue as few as ten
  // datagrams) may take to make room before the entry is dropped. False when the entry was
  // dropped for want of room.
  bool Send(const std::string& path, const std::string& msg, int roomWaitMs = 0) {
    if (!connected_ || path != path_) Connect(path);
    if (!connected_) return true;
    if (Post(msg)) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd_, POLLOUT, 0};
      if (roomWaitMs <= 0 || ::poll(&p, 1, roomWaitMs) <= 0) return false;
      if (Post(msg)) return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    }
    if (errno != ECONNREFUSED && errno != ENOTCONN && errno != ECONNRESET) return true;
    Connect(path);
    if (connected_) (void)Post(msg);
    return true;
  }

 private:
  bool Post(const std::string& msg) {
    return ::send(fd_, msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
  }
  // A socket that cannot connect (nobody listens) stays as it is: the next entry tries again.
  void Connect(const std::string& path) {
    connected_ = false;
    if (fd_ < 0) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    path_ = path;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string path_;
};

struct Datagram {
  std::string path;
  std::string text;
};

std::atomic<bool> gForkedChild{false};

// A datagram to a journal that sleeps on its socket wakes it, and that wake-up costs a writer
// more than the commit of its record: writers only queue, and a thread of the process sends, in
// order. It waits for a journal that is slow to make room; a journal that stopped reading is
// waited for once, and what does not fit the queue is dropped: a journal never holds a write up.
// The thread starts with the second entry (a process that writes one, such as the command-line
// tool, sends it itself) and sleeps while nothing is queued. Before a normal exit the queue is
// sent (Flush, within one bound); entries after that, and all entries of a process that cannot
// have the thread, are sent by their writer. A forked child has no sender thread and its copy of
// the lock may be held: it sends on a socket of its own.
class SyslogSender {
 public:
  void Post(Datagram d) {
    if (gForkedChild.load(std::memory_order_relaxed)) {
      SyslogLink().Send(d.path, d.text);
      return;
    }
    std::unique_lock<std::mutex> l(m_);
    if (!started_ && !exiting_) {
      if (!sentOne_) {
        sentOne_ = true;
        directLink_.Send(d.path, d.text);
        return;
      }
      Start();
    }
    if (exiting_) {
      drained_.wait_until(l, flushEnd_, [&] { return Drained(); });  // queued entries first
      directLink_.Send(d.path, d.text);
      return;
    }
    if (queue_.size() >= kMaxQueued) return;
    queue_.push_back(std::move(d));
    if (sleeping_) work_.notify_one();
  }

  void Flush() noexcept {
    if (gForkedChild.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> l(m_);
    if (exiting_) return;
    exiting_ = true;
    flushEnd_ = std::chrono::steady_clock::now() + kFlushBound;
    work_.notify_one();
    drained_.wait_until(l, flushEnd_, [&] { return Drained(); });
  }

 private:
  // Entries held for a journal that stopped reading: a few megabytes at most.
  static constexpr std::size_t kMaxQueued = 1024;
  static constexpr std::chrono::milliseconds kGather{2};
  static constexpr int kRoomWaitMs = 200;
  static constexpr std::chrono::seconds kFlushBound{1};

  bool Drained() const { return queue_.empty() && !sending_; }

  void Start() {
    started_ = true;
    // The thread takes no signals: a handler run on it would cut its waits short.
    sigset_t all, before;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
      std::thread([this] { Run(); }).detach();
      std::atexit([] { FlushEventLogSyslog(); });
    } catch (const std::exception&) {
      exiting_ = true;  // no thread to be had (e.g. a process limit): the writers send
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  void Run() {
    bool stalled = false;  // the journal let the last wait for room pass in vain
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      sleeping_ = true;
      work_.wait(l, [&] { return !queue_.empty(); });
      sleeping_ = false;
      // A burst gathers meanwhile, and one wake-up carries all of it.
      work_.wait_for(l, kGather, [&] { return exiting_; });
      std::deque<Datagram> batch;
      batch.swap(queue_);
      sending_ = true;
      l.unlock();
      for (const auto& d : batch) stalled = !link_.Send(d.path, d.text, stalled ? 0 : kRoomWaitMs);
      batch.clear();  // not under the lock
      l.lock();
      sending_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable work_, drained_;
  std::deque<Datagram> queue_;
  bool sentOne_ = false, started_ = false, sleeping_ = false, sending_ = false;
  bool exiting_ = false;
  std::chrono::steady_clock::time_point flushEnd_{};  // how long entries wait for the queue at exit
  SyslogLink link_;        // the thread's
  SyslogLink directLink_;  // the writers', under m_
};

SyslogSender& TheSender() {
  // Never destroyed: threads may log during exit.
  static auto* sender = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gForkedChild.store(true, std::memory_order_relaxed); });
    return new SyslogSender;
  }();
  return *sender;
}

}  // namespace

std::string EntryText(const std::vector<std::string>& strings) {
  std::string text;
  for (const auto& s : strings) {
    if (!text.empty()) text.push_back(' ');
    text += s;
  }
  return text;
}

void SendToSyslog(std::string_view source, std::uint16_t type,
                  const std::vector<std::string>& strings) noexcept {
  try {
    const char* env = std::getenv("QUOR_SYSLOG_SOCKET");
    std::string path = (env && *env) ? env : "/dev/log";
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return;

    std::string msg = "<" + std::to_string(3 * 8 + SyslogSeverity(type)) + ">" +
                      SyslogTag(source) + ": " + EventTextOnOneLine(EntryText(strings));
    constexpr std::size_t kMax = 8192;
    if (msg.size() > kMax) {
      std::size_t n = kMax;
      while (n > 0 && (static_cast<unsigned char>(msg[n]) & 0xC0) == 0x80) --n;
      msg.resize(n);
    }
    TheSender().Post({std::move(path), std::move(msg)});
  } catch (...) {
    // Best effort.
  }
}
}  // namespace eventlog_detail

void FlushEventLogSyslog() noexcept {
  try {
    eventlog_detail::TheSender().Flush();
  } catch (...) {
  }
}

}  // namespace quor::plat
