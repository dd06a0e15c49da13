// Digests as upper-case hexadecimal text, of texts and of streams, chosen by hash number. A
// library of its own: only the programs that hash link OpenSSL and Crypto++ (the watchdog
// does not).
//
// Numbers: 0 HAVAL-256/5, 1 MD4, 2 MD5, 3 RIPEMD-128, 4 RIPEMD-160, 5 SHA-1, 6 SHA-256,
// 7 SHA-384, 8 SHA-512, 9 Tiger (the original Tiger, its digest bytes in the order the
// algorithm serialises them: "" gives 3293AC63...). A number outside 0..9 raises
// "Ungültiger HashTyp"; MD4 without OpenSSL's legacy provider module raises too, rather than
// giving another digest.
#pragma once

#include "foundation/stream.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace quor {

inline constexpr int kHashTypeSHA256 = 6;

// Incremental: feed the data in any number of pieces, then take the text once.
class THashHex {
 public:
  explicit THashHex(int aHashType);
  ~THashHex();
  THashHex(const THashHex&) = delete;
  THashHex& operator=(const THashHex&) = delete;

  void Update(const void* aData, std::size_t aSize);
  void Update(std::string_view aData) { Update(aData.data(), aData.size()); }
  // Upper-case hexadecimal of the digest; the object cannot be fed afterwards.
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// The digest of the whole text in one call.
std::string HashHex(int aHashType, std::string_view aData);

// Upper-case hexadecimal of raw bytes, two digits per byte.
std::string BytesToHexUpper(const void* aData, std::size_t aSize);

// Upper-case hexadecimal digest of the whole stream by hash number; the position
// is kept. An unknown number raises "Ungültiger HashTyp" (the position then stays at 0); a
// stream that ends before its size raises EReadError rather than hashing a part.
std::string StreamHashHex(TStream& aStream, int aHashType);

}  // namespace quor
