/*
 * Encrypts and decrypts strings, streams and files with AES under a key hashed from a text, and
 * reads the machine's key for stored secrets. Strings go through Windows-1252, CFB-8 and Base64;
 * streams and files are chained in 16-byte blocks and stay raw bytes, so the output of one route
 * cannot be decoded by the other. Each operation builds its own Aes object, whose starting block
 * comes from the key and is not stored with the data. TPasswordTools puts null handling and an
 * optional encoder in front of the string route.
 */
#include "foundation/password_tools.h"

#include "platform/atomic_file.h"
#include "platform/store.h"

#include <fcntl.h>
#include <nettle/aes.h>
#include <nettle/nettle-meta.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>
#include <ostream>
#include <streambuf>
#include <system_error>
#include <vector>

namespace quor {
namespace {

constexpr std::size_t kBlock = 16;
// Must stay a multiple of kBlock (8192 is 512 blocks): ProcessStream treats a partial block as the
// end of the data, so it may occur only in the last chunk.
constexpr std::size_t kChunk = 8192;

using Block = std::array<unsigned char, kBlock>;

// An output stream's buffer that hands everything straight to a file writer; a failed write
// makes the stream bad.
class WriterBuffer : public std::streambuf {
 public:
  explicit WriterBuffer(plat::AtomicFileWriter& aWriter) : FWriter(aWriter) {}

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    FWriter.Write(s, static_cast<std::size_t>(n));
    return n;
  }
  // No put area is ever set, so each single character put into the stream arrives here, while
  // longer writes go through xsputn.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    FWriter.Write(&ch, 1);
    return c;
  }

 private:
  plat::AtomicFileWriter& FWriter;
};

// One keyed AES for one operation; the key material is wiped when it goes.
class Aes {
 public:
  // The digest of the Windows-1252 key text is the AES key, so the same text under another hash
  // class gives another key. A class other than SHA256 selects SHA-1.
  Aes(const std::string& key_text, THashClass hash) {
    std::string bytes = plat::Utf8ToWindows1252(key_text);
    const nettle_hash& md = hash == THashClass::SHA256 ? nettle_sha256 : nettle_sha1;
    union {
      sha1_ctx sha1;
      sha256_ctx sha256;
    } ctx;
    md.init(&ctx);
    md.update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
    md.digest(&ctx, md.digest_size, key_.data());
    ::explicit_bzero(&ctx, sizeof ctx);
    ::explicit_bzero(bytes.data(), bytes.size());
    // Key length: the smaller of AES's 256 bits and the digest; the schedule then picks the
    // AES size by that length from a zero-filled 32-byte buffer.
    const unsigned bits = std::min(256u, md.digest_size * 8);
    // SHA-1 gives 160 bits, which selects AES-192: its 24 key bytes are the 20 digest bytes and
    // four zeros. SHA-256 gives 256 bits and selects AES-256. Changing these limits would make
    // existing data undecodable.
    cipher_ = bits <= 135 ? &nettle_aes128 : bits <= 199 ? &nettle_aes192 : &nettle_aes256;
    cipher_->set_encrypt_key(&enc_, key_.data());
    cipher_->set_decrypt_key(&dec_, key_.data());
    Block zero{};
    // The IV is the encryption of a zero block, so the encrypt schedule must be set first.
    // Decoding recomputes the same IV from the key.
    iv_ = Encrypt(zero);
  }
  ~Aes() { Wipe(); }
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  const Block& Iv() const { return iv_; }

  Block Encrypt(const Block& in) const {
    Block out;
    cipher_->encrypt(&enc_, kBlock, out.data(), in.data());
    return out;
  }
  Block Decrypt(const Block& in) const {
    Block out;
    cipher_->decrypt(&dec_, kBlock, out.data(), in.data());
    return out;
  }

  // CFB-8 over a whole text: the register starts as the IV; per byte, its encryption's first
  // byte masks the data and the cipher byte is shifted in.
  std::string Cfb8(const std::string& in, bool encode) const {
    std::string out(in.size(), '\0');
    Block reg = iv_;
    for (std::size_t i = 0; i < in.size(); ++i) {
      // Both directions use Encrypt, because the mask is XORed in and the same XOR takes it out.
      const unsigned char mask = Encrypt(reg)[0];
      const auto b = static_cast<unsigned char>(in[i]);
      const unsigned char o = b ^ mask;
      out[i] = static_cast<char>(o);
      std::memmove(reg.data(), reg.data() + 1, kBlock - 1);
      // The register must take the cipher byte in both directions: that is the output when
      // encoding and the input when decoding. Feeding it the plain byte would break every
      // following mask.
      reg[kBlock - 1] = encode ? o : b;
    }
    ::explicit_bzero(reg.data(), reg.size());
    return out;
  }

 private:
  // Room for the schedule of any AES size.
  union Schedule {
    aes128_ctx a128;
    aes192_ctx a192;
    aes256_ctx a256;
  };

  void Wipe() noexcept {
    ::explicit_bzero(key_.data(), key_.size());
    ::explicit_bzero(iv_.data(), iv_.size());
    ::explicit_bzero(&enc_, sizeof enc_);
    ::explicit_bzero(&dec_, sizeof dec_);
  }

  // The zero fill matters: a SHA-1 digest fills only 20 bytes, and AES-192 reads 24.
  std::array<std::uint8_t, 32> key_{};
  const nettle_cipher* cipher_ = nullptr;
  Schedule enc_;
  Schedule dec_;
  Block iv_{};
};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(const std::string& in) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 = 2 groups, so 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0);
    // A group of n bytes yields n + 1 characters and is then padded: one byte gives two characters
    // and "==", two bytes give three and "=".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 0x3F] : '=';
  }
  return out;
}

// Groups of four characters; characters outside the alphabet count as 0 and are not reported,
// '=' ends the group's data, an incomplete last group is ignored.
std::string Base64Decode(const std::string& in) {
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    std::uint32_t v = 0;
    std::size_t data = 4;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // The first '=' fixes how many characters carry data. "QUI=" has three, so the loop below
      // emits two bytes, "AB".
      if (c == '=' && data == 4) data = k;
      // strchr also finds the terminating zero, so without the test a zero byte would count as
      // index 64.
      const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
      v = (v << 6) | (p && k < data ? static_cast<std::uint32_t>(p - kAlphabet) : 0);
    }
    for (std::size_t k = 0; k + 1 < data; ++k) out += static_cast<char>((v >> (16 - 8 * k)) & 0xFF);
  }
  return out;
}

[[noreturn]] void RaiseKey(const std::filesystem::path& file, const std::string& why) {
  EStoredSecretKeyError::RaiseException("The key file \"{}\" {}", file.string(), why);
}

}  // namespace

// Stricter than Base64Decode: the length must be a multiple of four, and '=' may stand only as the
// last one or two characters. Empty text passes.
bool IsBase64(std::string_view aText) {
  if (aText.size() % 4 != 0) return false;
  const std::size_t data = aText.find('=');
  // Counts everything from the first '=' to the end, so in "AB=C" the final C falls in the padding
  // and fails the loop's check.
  const std::size_t padding = data == std::string_view::npos ? 0 : aText.size() - data;
  if (padding > 2) return false;
  for (std::size_t i = 0; i < aText.size(); ++i) {
    const char c = aText[i];
    if (i >= aText.size() - padding ? c != '=' : (c == '\0' || !std::strchr(kAlphabet, c))) return false;
  }
  return true;
}

// Returns the key text for stored secrets: the built-in default when the file does not exist,
// otherwise the file's content. Any other obstacle raises EStoredSecretKeyError instead of falling
// back, since a silently different key would make stored secrets unreadable.
std::string StoredSecretKeyText() {
  const auto file = plat::MachineStoreRoot() / kStoredSecretKeyFileName;
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO. The type check runs on the open descriptor, so it concerns the very
  // file that is read.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return kDefaultStoredSecretKeyText;
    RaiseKey(file, fmt::format("cannot be read: {}", std::strerror(errno)));
  }
  struct stat st {};
  // Larger than the longest valid content, 32 characters and a two-byte line end, so an overlong
  // file shows up as a wrong length.
  char buf[64];
  ssize_t n = -1;
  int err = 0;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    n = ::read(fd, buf, sizeof buf);
    // Saved at once, because close may change errno before the message is built.
    if (n < 0) err = errno;
  }
  ::close(fd);
  if (!regular) RaiseKey(file, "is not a regular file");
  if (n < 0) RaiseKey(file, fmt::format("cannot be read: {}", std::strerror(err)));
  // The mask covers all group and other bits: mode 0600 passes, 0640 is refused.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) RaiseKey(file, "must belong to root and be accessible to root only");
  std::string text(buf, static_cast<std::size_t>(n));
  // Removes one line ending at most. The two-byte form is tested first, or its '\r' would remain
  // and fail the hexadecimal check.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with("\n")) {
    text.pop_back();
  }
  const bool hex = std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (text.size() != 32 || !hex) RaiseKey(file, "must hold 32 hexadecimal characters");
  // The 32 characters are returned as they stand, not converted to 16 bytes, so upper and lower
  // case give different key texts.
  return text;
}

// A null producer is replaced by the SHA-1 one, so the methods below can use fHashClassProducer
// without a test.
TCustomCipherEncoder::TCustomCipherEncoder(std::string AKey, std::shared_ptr<IHashClassProducer> AHashClassProducer)
    : fKey(std::move(AKey)),
      fHashClassProducer(AHashClassProducer ? std::move(AHashClassProducer) : std::make_shared<TSHA1HashClassProducer>()) {}

// CFB-8 keeps the length, so the Base64 text depends in size only on the Windows-1252 byte count:
// 10 bytes give 16 characters. The plain bytes are wiped before returning.
std::string TCustomCipherEncoder::Encode(const std::string& ASource) {
  std::string bytes = plat::Utf8ToWindows1252(ASource);
  Aes aes(fKey, fHashClassProducer->GetHashClass());
  std::string out = Base64Encode(aes.Cfb8(bytes, true));
  ::explicit_bzero(bytes.data(), bytes.size());
  return out;
}

// Reverses Encode step by step. A wrong key is not detected here: it yields different text, not an
// error, so callers cannot use success as a key check.
std::string TCustomCipherEncoder::Decode(const std::string& ASource) {
  Aes aes(fKey, fHashClassProducer->GetHashClass());
  std::string bytes = aes.Cfb8(Base64Decode(ASource), false);
  std::string out = plat::Windows1252ToUtf8(bytes);
  ::explicit_bzero(bytes.data(), bytes.size());
  return out;
}

// Transforms size bytes in chunks, with a size of zero or less meaning the whole input. Full
// blocks use cipher block chaining and a short tail is masked, so output and input have equal
// length: 20 bytes become one chained block and 4 masked bytes. Returns the number of bytes
// processed; an empty input gives 0 without a progress call.
std::int64_t TCustomCipherEncoder::ProcessStream(bool encode, std::istream& in, std::ostream& out, std::int64_t size,
                                                 const TStreamEncoderProgressProc& progress) {
  if (size <= 0) {
    // The input's whole size, wherever it is positioned.
    const auto pos = in.tellg();
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    in.seekg(pos);
    if (pos < 0 || end < 0 || !in) EStreamEncoderError::RaiseException("The size of the input stream cannot be read");
    size = static_cast<std::int64_t>(end);
  }
  Aes aes(fKey, fHashClassProducer->GetHashClass());
  // Lives outside the loop so that chaining runs on across chunk borders; restarting it per chunk
  // would change the format.
  Block chain = aes.Iv();
  std::vector<char> buf(kChunk);
  std::int64_t done = 0;
  while (done < size) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - done));
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A short read is an error even at the end of the stream, because size promised more bytes.
    if (static_cast<std::size_t>(in.gcount()) != n)
      EStreamEncoderError::RaiseException("Read error at byte {} of {}", done + in.gcount(), size);
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      Block b;
      std::memcpy(b.data(), buf.data() + i, kBlock);
      Block r;
      if (encode) {
        // Encoding mixes in the previous cipher block before the cipher runs; decoding undoes it
        // afterwards, in reverse order.
        for (std::size_t k = 0; k < kBlock; ++k) b[k] ^= chain[k];
        r = aes.Encrypt(b);
        chain = r;
      } else {
        r = aes.Decrypt(b);
        for (std::size_t k = 0; k < kBlock; ++k) r[k] ^= chain[k];
        // The untouched input block is the cipher block here, and it is what the next block needs.
        chain = b;
      }
      std::memcpy(buf.data() + i, r.data(), kBlock);
    }
    if (i < n) {
      // Short last part: masked with the encrypted chaining block, length kept.
      const Block mask = aes.Encrypt(chain);
      for (std::size_t k = 0; i + k < n; ++k) buf[i + k] = static_cast<char>(buf[i + k] ^ mask[k]);
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    // An exception from the writer inside out.write is absorbed by the stream and only sets its
    // bad state, so this test is what reports it.
    if (!out) EStreamEncoderError::RaiseException("Write error at byte {} of {}", done, size);
    done += static_cast<std::int64_t>(n);
    // Called after the chunk is written, with the total first and the bytes done second.
    if (progress) progress(size, n == kChunk ? done : size);
  }
  ::explicit_bzero(buf.data(), buf.size());
  return done;
}

std::int64_t TCustomCipherEncoder::EncodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                                                const TStreamEncoderProgressProc& aProgressCallback) {
  return ProcessStream(true, AStreamIn, AStreamOut, aSize, aProgressCallback);
}

std::int64_t TCustomCipherEncoder::DecodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                                                const TStreamEncoderProgressProc& aProgressCallback) {
  return ProcessStream(false, AStreamIn, AStreamOut, aSize, aProgressCallback);
}

// Reads the file while the result goes to an AtomicFileWriter for the same path. ProcessStream
// throws on a short read or failed write, so Commit is reached only after the whole input has been
// transformed.
void TCustomCipherEncoder::ProcessFile(bool encode, const std::filesystem::path& file,
                                       const TStreamEncoderProgressProc& progress) {
  std::ifstream in(file, std::ios::binary);
  struct stat st {};
  if (!in || ::stat(file.c_str(), &st) < 0)
    EStreamEncoderError::RaiseException("Cannot open \"{}\": {}", file.string(), std::strerror(errno));
  try {
    // The result keeps the file's permissions (a credentials file stays private).
    plat::AtomicFileWriter work(file);
    // Set before the first byte is written, so the content is not written under other permissions.
    work.SetMode(st.st_mode);
    // The buffer and the stream refer to work, so they are declared after it and destroyed before
    // it.
    WriterBuffer buffer(work);
    std::ostream out(&buffer);
    ProcessStream(encode, in, out, 0, progress);
    work.Commit();
  } catch (const std::system_error& e) {
    EStreamEncoderError::RaiseException("Cannot write \"{}\": {}", file.string(), e.code().message());
  }
}

void TCustomCipherEncoder::EncodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) {
  ProcessFile(true, aFileName, aProgressCallback);
}

void TCustomCipherEncoder::DecodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) {
  ProcessFile(false, aFileName, aProgressCallback);
}

// Reads the key anew on each call, so an encoder keeps the key it was made with, and a bad key
// file raises here rather than at the first Encode.
std::shared_ptr<IPasswordEncoder> NewStoredSecretEncoder() {
  return std::make_shared<TRijndaelEncoder>(StoredSecretKeyText());
}

// Without an encoder the text passes through unchanged. The other overloads turn a null pointer or
// an empty optional into an empty string and end up here, so with an encoder that empty string is
// still encoded.
std::string TPasswordTools::EncodeString(const std::string& AString, const Encoder& AEncoder) {
  return AEncoder ? AEncoder->Encode(AString) : AString;
}
std::string TPasswordTools::EncodeString(const char* AString, const Encoder& AEncoder) {
  return EncodeString(std::string(AString ? AString : ""), AEncoder);
}
std::string TPasswordTools::EncodeString(const std::optional<std::string>& AString, const Encoder& AEncoder) {
  return EncodeString(AString.value_or(std::string()), AEncoder);
}
std::string TPasswordTools::DecodeString(const std::string& AString, const Encoder& AEncoder) {
  return AEncoder ? AEncoder->Decode(AString) : AString;
}
// The explicit std::string selects the overload above; passing the pointer on would call this one
// again.
std::string TPasswordTools::DecodeString(const char* AString, const Encoder& AEncoder) {
  return DecodeString(std::string(AString ? AString : ""), AEncoder);
}
std::string TPasswordTools::DecodeString(const std::optional<std::string>& AString, const Encoder& AEncoder) {
  return DecodeString(AString.value_or(std::string()), AEncoder);
}
// The password forms apply the same transformation as the string forms, so a value encoded by one
// can be decoded by the other with the same encoder.
std::string TPasswordTools::EncodePassword(const std::string& APassword, const Encoder& AEncoder) {
  return EncodeString(APassword, AEncoder);
}
std::string TPasswordTools::EncodePassword(const char* APassword, const Encoder& AEncoder) {
  return EncodeString(APassword, AEncoder);
}
std::string TPasswordTools::EncodePassword(const std::optional<std::string>& APassword, const Encoder& AEncoder) {
  return EncodeString(APassword, AEncoder);
}
std::string TPasswordTools::DecodePassword(const std::string& APassword, const Encoder& AEncoder) {
  return DecodeString(APassword, AEncoder);
}
std::string TPasswordTools::DecodePassword(const char* APassword, const Encoder& AEncoder) {
  return DecodeString(APassword, AEncoder);
}
std::string TPasswordTools::DecodePassword(const std::optional<std::string>& APassword, const Encoder& AEncoder) {
  return DecodeString(APassword, AEncoder);
}

}  // namespace quor
