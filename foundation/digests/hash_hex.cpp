// Where each digest comes from: OpenSSL for most (MD4 from its legacy provider, in a library
// context of its own so the process's default context stays as it is), Crypto++ for RIPEMD-128
// and Tiger (the original Tiger with 0x01 padding, not Tiger2), and our own HAVAL (no library of
// the distribution has HAVAL-256 with 5 passes).
#include "foundation/digests/hash_hex.h"

#include <crypto++/ripemd.h>
#include <crypto++/tiger.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <vector>

#include "foundation/digests/haval.h"
#include "platform/exception.h"

namespace quor {

namespace {

// A stream larger than this is hashed in blocks of kStreamBlock, else read in one piece.
constexpr std::int64_t kOneCallHashLimit = 16777216;
// With kOneCallHashLimit at 16777216, a stream of exactly that size is read in one piece; one byte
// more takes 16 full blocks and a last read of 1 byte, if each read fills the buffer.
constexpr std::size_t kStreamBlock = 1048576;

class TDigest {
 public:
  virtual ~TDigest() = default;
  virtual void Update(const void* aData, std::size_t aSize) = 0;
  virtual std::vector<std::uint8_t> Final() = 0;
};

// MD4 lives only in OpenSSL's legacy provider. Loaded once into a context that holds nothing
// else, and kept for the life of the process.
OSSL_LIB_CTX* LegacyContext() {
  // The outcome is kept, a failure too: null then stands for the default context, where
  // EVP_MD_fetch finds MD4 only if the legacy provider was loaded there, and otherwise TEvpDigest
  // throws.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c && !OSSL_PROVIDER_load(c, "legacy")) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return context;
}

class TEvpDigest : public TDigest {
 public:
  TEvpDigest(int aHashType, const char* aName, OSSL_LIB_CTX* aContext) {
    // The fetched algorithm is a counted reference owned by this object, which the destructor
    // gives back.
    FMd = EVP_MD_fetch(aContext, aName, nullptr);
    if (!FMd) throw Exception(fmt::format("Hash algorithm {} ({}) is not available", aHashType, aName));
    FCtx = EVP_MD_CTX_new();
    if (!FCtx || EVP_DigestInit_ex2(FCtx, FMd, nullptr) != 1)
      throw Exception(fmt::format("Hash algorithm {} ({}) cannot be initialised", aHashType, aName));
  }
  ~TEvpDigest() override {
    EVP_MD_CTX_free(FCtx);
    EVP_MD_free(FMd);
  }
  void Update(const void* aData, std::size_t aSize) override {
    if (EVP_DigestUpdate(FCtx, aData, aSize) != 1) throw Exception("Hash update failed");
  }
  std::vector<std::uint8_t> Final() override {
    // Sized for the largest digest OpenSSL can give, then cut to the length reported, such as 16
    // bytes for MD5.
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(FCtx, digest.data(), &len) != 1) throw Exception("Hash final failed");
    digest.resize(len);
    return digest;
  }

 private:
  EVP_MD* FMd = nullptr;
  EVP_MD_CTX* FCtx = nullptr;
};

// Asks the hash object for its digest length, so one template serves RIPEMD-128 (16 bytes) and
// Tiger (24 bytes).
template <typename THash>
class TCryptoppDigest : public TDigest {
 public:
  void Update(const void* aData, std::size_t aSize) override {
    FHash.Update(static_cast<const CryptoPP::byte*>(aData), aSize);
  }
  std::vector<std::uint8_t> Final() override {
    std::vector<std::uint8_t> digest(FHash.DigestSize());
    FHash.Final(digest.data());
    return digest;
  }

 private:
  THash FHash;
};

class THavalDigest : public TDigest {
 public:
  void Update(const void* aData, std::size_t aSize) override { FHash.Update(aData, aSize); }
  std::vector<std::uint8_t> Final() override {
    const auto digest = FHash.Final();
    return {digest.begin(), digest.end()};
  }

 private:
  THaval256Pass5 FHash;
};

// The case labels are the numbers callers pass, so renumbering them would change digests without
// any error. A null context means OpenSSL's default one.
std::unique_ptr<TDigest> NewDigest(int aHashType) {
  switch (aHashType) {
    case 0: return std::make_unique<THavalDigest>();
    case 1: return std::make_unique<TEvpDigest>(aHashType, "MD4", LegacyContext());
    case 2: return std::make_unique<TEvpDigest>(aHashType, "MD5", nullptr);
    case 3: return std::make_unique<TCryptoppDigest<CryptoPP::RIPEMD128>>();
    case 4: return std::make_unique<TEvpDigest>(aHashType, "RIPEMD160", nullptr);
    case 5: return std::make_unique<TEvpDigest>(aHashType, "SHA1", nullptr);
    case 6: return std::make_unique<TEvpDigest>(aHashType, "SHA256", nullptr);
    case 7: return std::make_unique<TEvpDigest>(aHashType, "SHA384", nullptr);
    case 8: return std::make_unique<TEvpDigest>(aHashType, "SHA512", nullptr);
    case 9: return std::make_unique<TCryptoppDigest<CryptoPP::Tiger>>();
    default: throw Exception("Ungültiger HashTyp");
  }
}

}  // namespace

// Defined here so that the header needs neither OpenSSL nor Crypto++.
struct THashHex::Impl {
  std::unique_ptr<TDigest> digest;
  bool finished = false;
};

THashHex::THashHex(int aHashType) : FImpl(std::make_unique<Impl>()) { FImpl->digest = NewDigest(aHashType); }

// Must stand after Impl is defined, because unique_ptr needs the complete type to delete it.
THashHex::~THashHex() = default;

void THashHex::Update(const void* aData, std::size_t aSize) {
  if (FImpl->finished) throw Exception("Hash already finished");
  // An empty piece changes no digest and may come with a null pointer, as from a default
  // string_view, so it is not passed on.
  if (aSize == 0) return;
  FImpl->digest->Update(aData, aSize);
}

std::string THashHex::FinalHex() {
  if (FImpl->finished) throw Exception("Hash already finished");
  // Set before the digest is taken, so that the object also counts as finished when Final throws.
  FImpl->finished = true;
  const std::vector<std::uint8_t> digest = FImpl->digest->Final();
  return BytesToHexUpper(digest.data(), digest.size());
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
    // High half first: the byte 0xBA becomes "BA". The unsigned pointer keeps the index within
    // 0..15.
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0F]);
  }
  return out;
}

std::string StreamHashHex(TStream& aStream, int aHashType) {
  const std::int64_t position = aStream.Position();
  aStream.SetPosition(0);
  THashHex hash(aHashType);  // an unknown number raises here, the position left at 0
  // Puts the caller's position back on return and on a throw alike. Errors are swallowed because
  // an exception leaving a destructor would end the program.
  struct Restore {
    TStream& s;
    std::int64_t p;
    ~Restore() {
      try {
        s.SetPosition(p);
      } catch (...) {
      }
    }
  } restore{aStream, position};
  const std::int64_t size = aStream.Size();
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size > kOneCallHashLimit ? kStreamBlock : size));
  if (size > kOneCallHashLimit) {
    // Read may deliver less than a full block, so the loop goes by the stream's position and
    // hashes just the n bytes received.
    while (aStream.Position() < size) {
      const std::size_t n = aStream.Read(buffer.data(), buffer.size());
      // Without this the loop would never end, as the position would stay below size.
      if (n == 0) EReadError::RaiseException("Stream-Lesefehler: der Stream endet vor seiner Größe");
      hash.Update(buffer.data(), n);
    }
  } else {
    aStream.ReadBuffer(buffer.data(), buffer.size());
    // For an empty stream the size is 0 and the result is the digest of the empty text.
    hash.Update(buffer.data(), buffer.size());
  }
  return hash.FinalHex();
}

}  // namespace quor
