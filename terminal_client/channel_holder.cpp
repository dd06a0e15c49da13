/*
 * Keeps at most one idle channel between operations and opens a new one when none can be reused.
 * OpenVirtualChannel asks GetChannel first, which empties the slot, so a kept channel goes to one
 * caller until SetChannel puts it back; Discard and ReNew abort a channel instead. One
 * non-recursive lock guards the slot, its time stamp, the opener and the last failure, so Close,
 * which runs with it held, takes no lock itself.
 */
#include "terminal_client/channel_holder.h"

#include "terminal_client/xrdp_channel.h"

#include <thread>
#include <utility>

namespace quor {

TChannelHolder::TChannelHolder(TChannelOpener aOpener, plat::Clock* aClock, TSleep aSleep)
    : opener_(std::move(aOpener)), clock_(aClock ? *aClock : plat::DefaultClock()), sleep_(std::move(aSleep)) {}

TChannelHolder::~TChannelHolder() { ReNew(); }

TChannelHolder& TChannelHolder::Instance() {
  static TChannelHolder holder([](std::string_view aName) { return OpenXrdpChannel(aName); });
  return holder;
}

void TChannelHolder::Close(std::shared_ptr<IVirtualChannel>& aChannel) noexcept {
  if (aChannel) aChannel->Abort();
  aChannel.reset();
}

std::shared_ptr<IVirtualChannel> TChannelHolder::GetChannel() {
  std::lock_guard<std::mutex> g(lock_);
  if (!channel_) return nullptr;
  if (clock_.Now() - closeTime_ <= kChannelReuseTime) return std::exchange(channel_, nullptr);
  Close(channel_);
  return nullptr;
}

void TChannelHolder::SetChannel(std::shared_ptr<IVirtualChannel> aChannel) {
  std::lock_guard<std::mutex> g(lock_);
  // Without this check, Close would abort the very channel being handed back.
  if (aChannel == channel_) return;
  Close(channel_);
  channel_ = std::move(aChannel);
  closeTime_ = clock_.Now();
}

void TChannelHolder::ReNew() {
  std::lock_guard<std::mutex> g(lock_);
  Close(channel_);
}

void TChannelHolder::Discard(const std::shared_ptr<IVirtualChannel>& aChannel) {
  if (!aChannel) return;
  aChannel->Abort();
  std::lock_guard<std::mutex> g(lock_);
  // A channel taken through GetChannel is no longer in the slot, and a different one may have been
  // kept since; that one stays.
  if (channel_ == aChannel) channel_.reset();
}

TOpenFailure TChannelHolder::LastOpenFailure() const {
  std::lock_guard<std::mutex> g(lock_);
  return lastFailure_;
}

void TChannelHolder::SetOpener(TChannelOpener aOpener) {
  std::lock_guard<std::mutex> g(lock_);
  opener_ = std::move(aOpener);
}

void TChannelHolder::Sleep(std::chrono::milliseconds aPause) const {
  if (sleep_)
    sleep_(aPause);
  else
    std::this_thread::sleep_for(aPause);
}

std::shared_ptr<IVirtualChannel> TChannelHolder::OpenVirtualChannel(std::chrono::milliseconds aTimeout) {
  if (auto kept = GetChannel()) {
    std::lock_guard<std::mutex> g(lock_);
    lastFailure_ = TOpenFailure::None;
    return kept;
  }
  TChannelOpener opener;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Copied so that the attempts and pauses below run without the lock; a later SetOpener does
    // not affect this open.
    opener = opener_;
  }
  Sleep(std::chrono::milliseconds(250));
  const auto deadline = clock_.Now() + aTimeout;
  TChannelOpenResult r;
  // The deadline is checked after an attempt, so even a zero time-out gets one. With 1000 ms and
  // instant transient failures, attempts run at 0, 500 and 1000 ms.
  for (;;) {
    r = opener ? opener(kVirtualChannelName) : TChannelOpenResult{nullptr, TOpenFailure::Unavailable};
    if (r.Channel) r.Failure = TOpenFailure::None;
    // A channel the server refused, or no server at all, does not appear by waiting.
    if (r.Channel || r.Failure != TOpenFailure::Transient || clock_.Now() >= deadline) break;
    Sleep(std::chrono::milliseconds(500));
  }
  Sleep(std::chrono::milliseconds(250));
  std::lock_guard<std::mutex> g(lock_);
  lastFailure_ = r.Failure;
  return r.Channel;
}

}  // namespace quor
