/*
 * Holds a name by binding an abstract socket and lets later starts talk to the holder through it.
 * AcquireOrAsk either binds and starts the Listen thread or, when the name is taken, uses
 * ContactOwner to send one short message and wait for the answer. Listen accepts clients one at a
 * time, and Serve answers each before it runs the matching handler. mutex_ guards the descriptors,
 * the handlers and the count of kept raises; handlers are called without it. Release wakes the
 * thread through an eventfd and joins it before closing anything.
 */
#include "platform/single_instance.h"

#include "platform/store.h"
#include "platform/unique_fd.h"

#include <nettle/sha2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace quor::plat {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRaise = "RAISE";
constexpr std::string_view kClose = "CLOSE";
constexpr std::string_view kOk = "OK";
constexpr int kAnswerTimeoutMs = 5000;
// Clients are served in turn, so a silent one delays those behind it by up to this long; one such
// delay still fits into the 5000 that an asker waits.
constexpr int kRequestTimeoutMs = 2000;
// How long a start keeps trying while the name is bound but nobody listens yet (the owner is
// between bind and listen, or has just died).
constexpr auto kSettleTime = 3s;

// Uses the first 8 digest bytes as 16 hex digits, which keeps the socket name short however long
// the path is. The path is normalised as text only: "/a/./b" and "/a/b" give the same hash, but a
// symbolic link and its target do not.
std::string StoreHash() {
  const std::string root = std::filesystem::absolute(MachineStoreRoot()).lexically_normal().string();
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, root.size(), reinterpret_cast<const std::uint8_t*>(root.data()));
  sha256_digest(&ctx, sizeof digest, digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

struct Address {
  sockaddr_un addr{};
  socklen_t length = 0;
};

Address AddressOf(const std::string& socket_name) {
  Address a;
  a.addr.sun_family = AF_UNIX;
  // The leading zero byte takes one place, so with Linux's 108-byte sun_path a name may have at
  // most 107 characters.
  if (socket_name.size() + 1 > sizeof a.addr.sun_path)
    throw std::length_error("single-instance name too long: " + socket_name);
  a.addr.sun_path[0] = '\0';  // abstract: no file, freed by the kernel with its last socket
  std::memcpy(a.addr.sun_path + 1, socket_name.data(), socket_name.size());
  // In an abstract address every byte within the length belongs to the name. Passing the size of
  // the whole structure would add the trailing zeros and make a different name. A 10-character
  // name gives 2 + 1 + 10 = 13.
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  return a;
}

// A failed credentials lookup counts as another user, so the peer is then neither asked nor
// answered.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Waits for one message; empty on time-out, end or error.
std::string Receive(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return {};
  // SOCK_SEQPACKET keeps message boundaries, so one recv gives one message and no loop has to join
  // pieces.
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE, which ends the process
// by default.
void SendText(int fd, std::string_view text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

using Fd = UniqueFd;

enum class Contact { NoListener, Foreign, Asked, Silent };

Contact ContactOwner(const std::string& socket_name, InstanceRequest request) {
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const Address a = AddressOf(socket_name);
  // Any failed connect counts as no listener; AcquireOrAsk then tries again, while Ask reports
  // false.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) < 0) return Contact::NoListener;
  if (!PeerIsSameUser(fd.get())) return Contact::Foreign;
  // The connection closes without a message, so the owner's Receive comes back empty and Serve
  // returns without calling a handler.
  if (request == InstanceRequest::None) return Contact::Asked;
  SendText(fd.get(), request == InstanceRequest::Raise ? kRaise : kClose);
  return Receive(fd.get(), kAnswerTimeoutMs) == kOk ? Contact::Asked : Contact::Silent;
}

}  // namespace

std::string SingleInstanceSocketName(const std::string& name, uid_t uid) {
  return "quor/" + std::to_string(uid) + "/" + StoreHash() + "/" + name;
}

std::string SingleInstanceSocketName(const std::string& name) { return SingleInstanceSocketName(name, ::geteuid()); }

SingleInstanceGuard::SingleInstanceGuard(std::string name) : name_(std::move(name)) {}

SingleInstanceGuard::~SingleInstanceGuard() { Release(); }

bool SingleInstanceGuard::Owned() const {
  std::lock_guard lock(mutex_);
  return listen_fd_ >= 0;
}

SingleInstanceGuard::Result SingleInstanceGuard::AcquireOrAsk(InstanceRequest request) {
  std::lock_guard lock(mutex_);
  if (listen_fd_ >= 0) return Result::Acquired;
  const std::string socket_name = SingleInstanceSocketName(name_);
  const Address a = AddressOf(socket_name);
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  // Each round tries to bind again before it asks, so a start that meets a dying owner takes the
  // name once the kernel frees it.
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0) {
      if (::listen(fd.get(), 16) < 0) throw std::system_error(errno, std::generic_category(), "listen");
      Fd stop(::eventfd(0, EFD_CLOEXEC));
      if (stop.get() < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
      // Both descriptors leave their Fd only now; if listen or eventfd fails, the exception closes
      // the socket and so frees the name.
      listen_fd_ = fd.release();
      stop_fd_ = stop.release();
      // mutex_ is still held here, so Listen waits at its first lock until this call returns and
      // then reads both descriptors as set.
      listener_ = std::thread([this] { Listen(); });
      return Result::Acquired;
    }
    if (errno != EADDRINUSE) throw std::system_error(errno, std::generic_category(), "bind " + name_);
    switch (ContactOwner(socket_name, request)) {
      case Contact::Asked: return Result::OtherInstanceAsked;
      case Contact::Silent: return Result::OtherInstanceSilent;
      case Contact::Foreign: return Result::Foreign;
      case Contact::NoListener: break;  // between its bind and listen, or just gone: again
    }
    if (std::chrono::steady_clock::now() >= deadline) return Result::OtherInstanceSilent;
    std::this_thread::sleep_for(5ms);
  }
}

void SingleInstanceGuard::SetRaiseHandler(std::function<void()> handler) {
  bool serve_kept = false;
  {
    std::lock_guard lock(mutex_);
    raise_handler_ = handler;
    if (handler && pending_raises_ > 0) {
      serve_kept = true;  // several kept requests make one raise
      pending_raises_ = 0;
    }
  }
  // Called after the lock is gone, because a handler that used Owned or SetRaiseHandler would
  // otherwise block on mutex_ forever.
  if (serve_kept) handler();
}

void SingleInstanceGuard::SetCloseHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  close_handler_ = std::move(handler);
}

// Does nothing when the name is not held, so the destructor may follow an explicit call. It must
// not run on the listener thread, for instance from a handler, since a thread cannot join itself.
void SingleInstanceGuard::Release() {
  int stop;
  {
    std::lock_guard lock(mutex_);
    if (listen_fd_ < 0) return;
    stop = stop_fd_;
  }
  const std::uint64_t one = 1;
  (void)!::write(stop, &one, sizeof one);
  // Joined without mutex_, which Serve may need before it can finish. The descriptors stay open
  // until then, so the thread never polls a number that has been reused.
  if (listener_.joinable()) listener_.join();
  std::lock_guard lock(mutex_);
  ::close(listen_fd_);
  ::close(stop_fd_);
  listen_fd_ = stop_fd_ = -1;
  pending_raises_ = 0;
}

bool SingleInstanceGuard::Ask(const std::string& name, InstanceRequest request) {
  const Contact c = ContactOwner(SingleInstanceSocketName(name), request);
  return c == Contact::Asked || c == Contact::Silent;
}

void SingleInstanceGuard::Listen() {
  int listen_fd, stop_fd;
  {
    std::lock_guard lock(mutex_);
    listen_fd = listen_fd_;
    stop_fd = stop_fd_;
  }
  while (true) {
    pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so connections still queued are not served once
    // Release has signalled. Nobody reads the eventfd, so it stays readable.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    Fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (client.get() >= 0) Serve(client.get());
  }
}

void SingleInstanceGuard::Serve(int client) {
  if (!PeerIsSameUser(client)) return;  // another user's process is not answered
  const std::string request = Receive(client, kRequestTimeoutMs);
  std::function<void()> handler;
  if (request == kRaise) {
    std::lock_guard lock(mutex_);
    if (raise_handler_) {
      handler = raise_handler_;
    } else {
      ++pending_raises_;  // no window yet: kept for the first handler
    }
  } else if (request == kClose) {
    std::lock_guard lock(mutex_);
    handler = close_handler_;
  } else {
    return;
  }
  // The answer goes out before the handler runs, so a slow handler does not make the asker time
  // out and report Silent. A raise that was only counted is acknowledged too.
  SendText(client, kOk);
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    // A failing raise must not end the guard; the requester has its answer already.
  }
}

}  // namespace quor::plat
