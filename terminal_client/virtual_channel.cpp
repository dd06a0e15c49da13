/*
 * Gives a connected stream socket blocking calls with deadlines. Read and WriteAll try the socket
 * without blocking and go to Wait, which polls, only when it has nothing to give or take. Abort
 * sets a flag and shuts the socket down; the loops test that flag, so a wait in another thread
 * ends as Closed.
 */
#include "terminal_client/virtual_channel.h"

#include "platform/unique_fd.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace quor {

namespace {

using Clock = std::chrono::steady_clock;

class TSocketChannel final : public IVirtualChannel {
 public:
  TSocketChannel(int aFd, std::function<void()> aClose) : fd_(aFd), close_(std::move(aClose)) {}
  ~TSocketChannel() override {
    if (close_) {
      // Ownership is given up first, so that fd_ does not close the descriptor a second time after
      // close_ has.
      fd_.release();
      close_();
    }
  }

  TChannelIo Read(std::span<std::byte> aBuffer, std::chrono::milliseconds aTimeout) override {
    // recv with an empty buffer returns 0, which would read as a closed peer below.
    if (aBuffer.empty()) return {TChannelIo::Ok, 0, 0};
    const auto deadline = Clock::now() + aTimeout;
    for (;;) {
      if (aborted_.load()) return {TChannelIo::Closed, 0, 0};
      const ssize_t n = ::recv(fd_.get(), aBuffer.data(), aBuffer.size(), MSG_DONTWAIT);
      if (n > 0) return {TChannelIo::Ok, static_cast<std::size_t>(n), 0};
      if (n == 0) return {TChannelIo::Closed, 0, 0};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {Classify(errno), 0, errno};
      const auto w = Wait(POLLIN, deadline);
      if (w.Status != TChannelIo::Ok) return w;
    }
  }

  TChannelIo WriteAll(std::span<const std::byte> aData, std::chrono::milliseconds aStall) override {
    std::size_t done = 0;
    auto deadline = Clock::now() + aStall;
    while (done < aData.size()) {
      if (aborted_.load()) return {TChannelIo::Closed, done, 0};
      // MSG_NOSIGNAL turns a write to a gone peer into EPIPE, which Classify maps to Closed,
      // instead of a SIGPIPE.
      const ssize_t n = ::send(fd_.get(), aData.data() + done, aData.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        deadline = Clock::now() + aStall;  // a stall is time without progress
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {Classify(errno), done, errno};
      auto w = Wait(POLLOUT, deadline);
      if (w.Status != TChannelIo::Ok) {
        // Wait reports 0 bytes; the caller needs the count sent so far, such as 4096 of 10000.
        w.Bytes = done;
        return w;
      }
    }
    return {TChannelIo::Ok, done, 0};
  }

  void Abort() noexcept override {
    // Set before the shutdown, so the thread it wakes finds the flag in Wait.
    aborted_.store(true);
    // Wakes a poll in another thread at once; the descriptor stays valid until the object goes.
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  static TChannelIo::TStatus Classify(int e) {
    return (e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ESHUTDOWN) ? TChannelIo::Closed : TChannelIo::Failed;
  }

  TChannelIo Wait(short events, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return {TChannelIo::Timeout, 0, 0};
      pollfd p{fd_.get(), events, 0};
      // The cap of 1 << 30 ms, about 12 days, keeps the value within int; a longer wait goes round
      // the loop again.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {TChannelIo::Failed, 0, errno};
      if (aborted_.load()) return {TChannelIo::Closed, 0, 0};
      if (r > 0) return {TChannelIo::Ok, 0, 0};  // readable, writable, hang-up or error: the call tells
    }
  }

  plat::UniqueFd fd_;
  std::function<void()> close_;  // closes the descriptor in its owner's way
  std::atomic<bool> aborted_{false};
};

}  // namespace

std::shared_ptr<IVirtualChannel> OpenSocketChannel(int aFd, std::function<void()> aClose) {
  return std::make_shared<TSocketChannel>(aFd, std::move(aClose));
}

}  // namespace quor
