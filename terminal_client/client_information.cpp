/*
 * Holds the client's record as raw bytes and decodes fields on demand; each access takes the lock,
 * so a reader sees a whole record, never a half-copied one.
 */
#include "terminal_client/client_information.h"

#include <algorithm>

namespace quor {

void TClientInformation::Reset() {
  std::lock_guard<std::mutex> g(lock_);
  bytes_.fill(0);
  // Low byte of the little-endian version, so Version() returns 1.
  bytes_[0] = 1;
}

bool TClientInformation::Assign(std::span<const std::uint8_t> aRecord) {
  if (aRecord.size() < kClientInformationSize) return false;
  std::lock_guard<std::mutex> g(lock_);
  std::copy_n(aRecord.begin(), kClientInformationSize, bytes_.begin());
  return true;
}

std::int32_t TClientInformation::Version() const {
  std::lock_guard<std::mutex> g(lock_);
  // Widened to unsigned before shifting, so a top byte of 128 or more cannot overflow int.
  return static_cast<std::int32_t>(std::uint32_t{bytes_[0]} | std::uint32_t{bytes_[1]} << 8 |
                                   std::uint32_t{bytes_[2]} << 16 | std::uint32_t{bytes_[3]} << 24);
}

bool TClientInformation::TwainInstalled() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_[260] != 0;
}

std::array<std::uint8_t, kClientInformationSize> TClientInformation::Bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

TClientInformation& TClientInformation::Instance() {
  static TClientInformation info;
  return info;
}

}  // namespace quor
