/*
 * Computes message digests through OpenSSL's EVP interface and returns them as uppercase hex. A
 * hash type number is mapped to an algorithm name, which the constructor fetches and starts; data
 * then goes in piecewise until FinalHex ends the computation. An object yields one digest: later
 * calls of Update or FinalHex raise.
 */
#include "foundation/hash_hex.h"

#include <openssl/evp.h>

#include "platform/exception.h"

namespace quor {

namespace {

// A name here does not mean the algorithm is available: the fetch decides, and MD4, for instance,
// needs OpenSSL 3's legacy provider.
const char* AlgorithmName(int aHashType) {
  switch (aHashType) {
    case 0: return "HAVAL256-5";
    case 1: return "MD4";
    case 2: return "MD5";
    case 3: return "RIPEMD128";
    case 4: return "RIPEMD160";
    case 5: return "SHA1";
    case 6: return "SHA256";
    case 7: return "SHA384";
    case 8: return "SHA512";
    case 9: return "TIGER";
    default: return nullptr;
  }
}

}  // namespace

struct THashHex::Impl {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;
  // Also runs when the constructor throws halfway; both free functions accept null.
  ~Impl() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

THashHex::THashHex(int aHashType) : FImpl(std::make_unique<Impl>()) {
  const char* name = AlgorithmName(aHashType);
  if (!name) throw Exception("Ungültiger HashTyp");
  FImpl->md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!FImpl->md) throw Exception(fmt::format("Hash algorithm {} ({}) is not available", aHashType, name));
  FImpl->ctx = EVP_MD_CTX_new();
  if (!FImpl->ctx || EVP_DigestInit_ex2(FImpl->ctx, FImpl->md, nullptr) != 1)
    throw Exception(fmt::format("Hash algorithm {} ({}) cannot be initialised", aHashType, name));
}

THashHex::~THashHex() = default;

void THashHex::Update(const void* aData, std::size_t aSize) {
  if (FImpl->finished) throw Exception("Hash already finished");
  // Empty input leaves the digest unchanged, so aData may be null then.
  if (aSize == 0) return;
  if (EVP_DigestUpdate(FImpl->ctx, aData, aSize) != 1) throw Exception("Hash update failed");
}

std::string THashHex::FinalHex() {
  if (FImpl->finished) throw Exception("Hash already finished");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Set before finalising, so a failed attempt cannot be repeated either.
  FImpl->finished = true;
  if (EVP_DigestFinal_ex(FImpl->ctx, digest, &len) != 1) throw Exception("Hash final failed");
  return BytesToHexUpper(digest, len);
}

std::string HashHex(int aHashType, std::string_view aData) {
  THashHex h(aHashType);
  h.Update(aData);
  return h.FinalHex();
}

std::string BytesToHexUpper(const void* aData, std::size_t aSize) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto* p = static_cast<const unsigned char*>(aData);
  std::string out;
  out.reserve(aSize * 2);
  for (std::size_t i = 0; i < aSize; ++i) {
    // High half first: 0x3A gives "3", then "A".
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

}  // namespace quor
