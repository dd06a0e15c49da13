// What the probe learned about the client module: the 276-byte client information (the content
// of the client's file "QUORTERM$VERSION") and the user information. Process-wide.
//
//   offset size
//        0    4 int32 client protocol version (the version gates)
//        4  256 kept, not interpreted
//      260    1 non-zero when the client's TWAIN module is installed
//      261   15 kept, not interpreted
//
// Reset: all zero, version 1, so every version-gated request answers empty until a probe read
// the client's record.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace quor {

inline constexpr std::size_t kClientInformationSize = 276;

class TClientInformation {
 public:
  TClientInformation() { Reset(); }
  void Reset();
  // The first 276 bytes of a record; false (nothing taken) when it is shorter.
  bool Assign(std::span<const std::uint8_t> aRecord);
  std::int32_t Version() const;
  bool TwainInstalled() const;
  std::array<std::uint8_t, kClientInformationSize> Bytes() const;

  // The process's record.
  static TClientInformation& Instance();

 private:
  mutable std::mutex lock_;
  std::array<std::uint8_t, kClientInformationSize> bytes_{};
};

struct TTerminalClient_UserInfo {
  std::string CLIENT_STATION_ID;
  std::string CLIENT_COMPUTER_NAME;
  std::string CLIENT_USER_NAME;
};

}  // namespace quor
