// Opening the channel, and the one channel kept between operations.
//
// Every operation opens the channel at its start and hands it back at its end; a channel handed
// back is reused by the next open within 180 s, and an older one is closed then. An operation
// that breaks off mid-exchange (error, time-out, cancel) closes the channel instead of handing
// it back (ReNew), because the peer may still send the rest of the broken exchange.
//
// Get, set and renew share one lock: a scan thread hands back the channel the main thread
// opened.
#pragma once

#include "platform/thread.h"
#include "terminal_client/virtual_channel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace quor {

inline constexpr const char* kVirtualChannelName = "QUOR_T2";
inline constexpr std::chrono::milliseconds kChannelReuseTime{180000};
inline constexpr std::chrono::milliseconds kOpenTimeout{30000};

class TChannelHolder {
 public:
  using TSleep = std::function<void(std::chrono::milliseconds)>;

  // aClock (not owned; null: the real clock) stamps hand-backs; aSleep pauses (null: sleeps).
  explicit TChannelHolder(TChannelOpener aOpener, plat::Clock* aClock = nullptr, TSleep aSleep = nullptr);
  ~TChannelHolder();
  TChannelHolder(const TChannelHolder&) = delete;
  TChannelHolder& operator=(const TChannelHolder&) = delete;

  // The process's holder, opening through xrdp's channel library.
  static TChannelHolder& Instance();

  // The kept channel when handed back at most 180 s ago (kept no longer); an older one is
  // closed. Null when none.
  std::shared_ptr<IVirtualChannel> GetChannel();
  // Keeps the channel (handing back the kept one again keeps its stamp); a different kept one
  // is closed.
  void SetChannel(std::shared_ptr<IVirtualChannel> aChannel);
  // Closes the kept channel, if any.
  void ReNew();

  // The kept channel, else a new one: 250 ms, attempts 500 ms apart until aTimeout passes
  // (only while failures are transient), 250 ms after the last. Null when none opened;
  // LastOpenFailure says why.
  std::shared_ptr<IVirtualChannel> OpenVirtualChannel(std::chrono::milliseconds aTimeout = kOpenTimeout);
  // Hands the channel back for reuse.
  void CloseVirtualChannel(std::shared_ptr<IVirtualChannel> aChannel) { SetChannel(std::move(aChannel)); }
  // Closes a channel whose exchange broke off: aborted, and no longer kept.
  void Discard(const std::shared_ptr<IVirtualChannel>& aChannel);
  TOpenFailure LastOpenFailure() const;

  void SetOpener(TChannelOpener aOpener);
  void Sleep(std::chrono::milliseconds aPause) const;

 private:
  static void Close(std::shared_ptr<IVirtualChannel>& aChannel) noexcept;

  mutable std::mutex lock_;
  TChannelOpener opener_;
  plat::Clock& clock_;
  TSleep sleep_;
  std::shared_ptr<IVirtualChannel> channel_;
  std::chrono::steady_clock::time_point closeTime_;
  TOpenFailure lastFailure_ = TOpenFailure::None;
};

}  // namespace quor
