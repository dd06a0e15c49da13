// The stored-secret encoder: how every credential and service-name token the system stores is
// enciphered.
//
// The construction is fixed by what existing installations stored, bit for bit:
//   key   = digest of the key text's Windows-1252 bytes (SHA-1 by default, or SHA-256), used as
//           an AES key of min(256, digest bits) bits: SHA-1 gives AES-192 with the 20 digest
//           bytes and 4 zero bytes, SHA-256 gives AES-256 with the digest;
//   IV    = AES(key, 16 zero bytes);
//   text  = Base64(AES-CFB-8(IV, Windows-1252 bytes of the text)), no line breaks;
//   stream= AES-CBC(IV) chained across 8192-byte chunks; a last part shorter than a block is
//           XORed with AES(last chaining block), so the output is as long as the input.
// A text holding a character outside Windows-1252 cannot be stored faithfully and is an
// error (ECodePageError) rather than a different secret. Decoding never fails: text that
// Encode did not make decodes to meaningless text.
//
// Encoders keep only the key text and the digest choice; each operation keys its own cipher
// and wipes it, so one encoder may serve several threads.
#pragma once

#include "platform/ansi_codepage.h"
#include "platform/exception.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

QUOR_EXCEPTION_CLASS(EStoredSecretKeyError, Exception);
QUOR_EXCEPTION_CLASS(EStreamEncoderError, Exception);

// The built-in key text, used when the machine store has no key file.
inline constexpr const char* kDefaultStoredSecretKeyText = "7E2C91B04DF8356A0C9E4B17D23F68A5";
inline constexpr const char* kStoredSecretKeyFileName = "stored-secret.key";

// The key text under which every stored secret of both programs is enciphered: the file
// "stored-secret.key" in the machine store when it exists (32 hexadecimal characters, taken
// exactly as written, an optional line end; owned by root, no access for group or others),
// else the built-in text. Read at every call. A key file that is unreadable, malformed or open
// to others raises EStoredSecretKeyError: falling back silently would store secrets under a
// key the other program does not use.
std::string StoredSecretKeyText();

// (input size, bytes done)
using TStreamEncoderProgressProc = std::function<void(std::int64_t aMax, std::int64_t aPosition)>;

class IPasswordEncoder {
 public:
  virtual ~IPasswordEncoder() = default;
  virtual std::string Encode(const std::string& ASource) = 0;
  virtual std::string Decode(const std::string& ASource) = 0;
};

class IStreamEncoder {
 public:
  virtual ~IStreamEncoder() = default;
  // Processes aSize bytes (the input's whole size when aSize <= 0) from the input's current
  // position to the output's; returns the number of bytes processed. Read and write errors
  // raise EStreamEncoderError.
  virtual std::int64_t EncodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                                    const TStreamEncoderProgressProc& aProgressCallback) = 0;
  virtual std::int64_t DecodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                                    const TStreamEncoderProgressProc& aProgressCallback) = 0;
  // Enciphers a file in place (through a work file beside it). On any failure the file keeps
  // its original content under its own name.
  virtual void EncodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) = 0;
  virtual void DecodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) = 0;
};

enum class THashClass { SHA1, SHA256 };
enum class TCipherClass { Rijndael };

class IHashClassProducer {
 public:
  virtual ~IHashClassProducer() = default;
  virtual THashClass GetHashClass() const = 0;
};

class TCustomHashClassProducer : public IHashClassProducer {};

class TSHA1HashClassProducer : public TCustomHashClassProducer {
 public:
  THashClass GetHashClass() const override { return THashClass::SHA1; }
};

class TSHA256HashClassProducer : public TCustomHashClassProducer {
 public:
  THashClass GetHashClass() const override { return THashClass::SHA256; }
};

class TCustomCipherEncoder : public IPasswordEncoder, public IStreamEncoder {
 public:
  // A null producer means SHA-1.
  TCustomCipherEncoder(std::string AKey, std::shared_ptr<IHashClassProducer> AHashClassProducer);

  std::string Encode(const std::string& ASource) override;
  std::string Decode(const std::string& ASource) override;
  std::int64_t EncodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                            const TStreamEncoderProgressProc& aProgressCallback) override;
  std::int64_t DecodeStream(std::istream& AStreamIn, std::ostream& AStreamOut, std::int64_t aSize,
                            const TStreamEncoderProgressProc& aProgressCallback) override;
  void EncodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) override;
  void DecodeFile(const std::filesystem::path& aFileName, const TStreamEncoderProgressProc& aProgressCallback) override;

  virtual TCipherClass GetCipherClass() const = 0;

 private:
  std::int64_t ProcessStream(bool encode, std::istream& in, std::ostream& out, std::int64_t size,
                             const TStreamEncoderProgressProc& progress);
  void ProcessFile(bool encode, const std::filesystem::path& file, const TStreamEncoderProgressProc& progress);

  const std::string fKey;
  const std::shared_ptr<IHashClassProducer> fHashClassProducer;  // never null
};

// AES (Rijndael, 128-bit block).
class TRijndaelEncoder : public TCustomCipherEncoder {
 public:
  explicit TRijndaelEncoder(std::string AKey, std::shared_ptr<IHashClassProducer> AHashClassProducer = nullptr)
      : TCustomCipherEncoder(std::move(AKey), std::move(AHashClassProducer)) {}
  TCipherClass GetCipherClass() const override { return TCipherClass::Rijndael; }
};

// Whether the text is Base64 as Encode writes it: whole groups of four characters of the
// standard alphabet, '=' only as the padding of the last group (at most two). Decode itself
// takes any text, as stored credentials always were; readers that must tell a token from
// garbage check first.
bool IsBase64(std::string_view aText);

// The encoder every stored credential and watchdog token uses: StoredSecretKeyText() with SHA-1.
std::shared_ptr<IPasswordEncoder> NewStoredSecretEncoder();

// Text helpers that pass the text through unchanged when there is no encoder. The optional
// forms stand for a value that may be null: null is the empty text.
class TPasswordTools {
 public:
  using Encoder = std::shared_ptr<IPasswordEncoder>;
  static std::string EncodeString(const std::string& AString, const Encoder& AEncoder);
  static std::string EncodeString(const char* AString, const Encoder& AEncoder);
  static std::string EncodeString(const std::optional<std::string>& AString, const Encoder& AEncoder);
  static std::string DecodeString(const std::string& AString, const Encoder& AEncoder);
  static std::string DecodeString(const char* AString, const Encoder& AEncoder);
  static std::string DecodeString(const std::optional<std::string>& AString, const Encoder& AEncoder);
  static std::string EncodePassword(const std::string& APassword, const Encoder& AEncoder);
  static std::string EncodePassword(const char* APassword, const Encoder& AEncoder);
  static std::string EncodePassword(const std::optional<std::string>& APassword, const Encoder& AEncoder);
  static std::string DecodePassword(const std::string& APassword, const Encoder& AEncoder);
  static std::string DecodePassword(const char* APassword, const Encoder& AEncoder);
  static std::string DecodePassword(const std::optional<std::string>& APassword, const Encoder& AEncoder);
};

}  // namespace quor
