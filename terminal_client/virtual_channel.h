// The byte stream between this program (inside a remote-desktop session) and the client
// module on the user's machine: the virtual channel "QUOR_T2".
//
// A channel is a stream without message boundaries: a record written in one piece may arrive
// in several. Every read and write has a deadline, and Abort ends pending and later calls from
// any thread (the cancel button ends a scan thread's wait with it). Channels are shared
// (std::shared_ptr): the holder keeps one between operations, a scan thread keeps the one it
// waits on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace quor {

struct TChannelIo {
  enum TStatus { Ok, Timeout, Closed, Failed };
  TStatus Status = Ok;
  std::size_t Bytes = 0;  // bytes moved (also before a Timeout/Closed/Failed)
  int Error = 0;          // errno of a Failed call
};

class IVirtualChannel {
 public:
  virtual ~IVirtualChannel() = default;
  // At least one byte (Ok), or Timeout when nothing came within `timeout`, or Closed.
  virtual TChannelIo Read(std::span<std::byte> aBuffer, std::chrono::milliseconds aTimeout) = 0;
  // Every byte (Ok), else Failed/Closed; Timeout when the peer took nothing for `aStall`.
  virtual TChannelIo WriteAll(std::span<const std::byte> aData, std::chrono::milliseconds aStall) = 0;
  // Ends pending and later calls with Closed. Any thread.
  virtual void Abort() noexcept = 0;
};

// A channel over a connected stream socket: the unit-test form over a socketpair, and the
// transport under xrdp's channel library. The channel closes the descriptor when it goes, or,
// when `aClose` is given, calls it instead (the library closes its own handle).
std::shared_ptr<IVirtualChannel> OpenSocketChannel(int aFd, std::function<void()> aClose = nullptr);

// Why an open found no channel.
enum class TOpenFailure {
  None,         // opened
  Unavailable,  // no channel server at all (library, display or endpoint missing): give up
  Refused,      // the server refused the channel (the client did not announce it): no retry
  Transient,    // anything else: worth another attempt
};

struct TChannelOpenResult {
  std::shared_ptr<IVirtualChannel> Channel;
  TOpenFailure Failure = TOpenFailure::None;
};

using TChannelOpener = std::function<TChannelOpenResult(std::string_view aName)>;

}  // namespace quor
