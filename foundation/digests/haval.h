// HAVAL with 5 passes and a 256-bit digest (Zheng, Pieprzyk, Seberry, AUSCRYPT '92, version 1),
// built here because no library of the distribution offers it: mhash has HAVAL-256 with 3 passes
// only, and libgcrypt names HAVAL without implementing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quor {

class THaval256Pass5 {
 public:
  static constexpr std::size_t kDigestSize = 32;

  THaval256Pass5();
  void Update(const void* aData, std::size_t aSize);
  // The digest as the algorithm serialises it (its eight words little-endian); once only.
  std::array<std::uint8_t, kDigestSize> Final();

 private:
  void Block(const std::uint8_t* aBlock);

  std::array<std::uint32_t, 8> FState;
  std::array<std::uint8_t, 128> FBuffer{};
  std::size_t FBuffered = 0;
  std::uint64_t FBits = 0;
};

}  // namespace quor
