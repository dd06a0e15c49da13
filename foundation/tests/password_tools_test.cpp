/*
 * Checks the encoding of stored secrets for text, streams and files, and the loading of the key
 * from the machine store. Expected values come from fixed vectors or from the openssl command
 * line, which derives key and IV by itself, so encoder and decoder cannot agree on a shared
 * mistake. Tests that touch files work in a temporary root that the key lookup is pointed to
 * through the environment. File tests also count directory entries, to show that no work file
 * stays behind and that a failure leaves the original in place.
 */
#include "foundation/password_tools.h"

#include "platform/process.h"
#include "platform/tests/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace quor;

namespace {

// A temporary directory that is also the program's root while the object lives. The environment
// variable is process-wide, so two of these must not overlap.
struct TempRoot {
  fs::path path;
  TempRoot() {
    std::string t = (fs::temp_directory_path() / "quor-secret-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, hence data() on a non-const
    // string.
    path = ::mkdtemp(t.data());
    ::setenv("QUOR_ROOT", path.c_str(), 1);
  }
  ~TempRoot() {
    ::unsetenv("QUOR_ROOT");
    // Takes the error instead of raising it, because an exception leaving a destructor would end
    // the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Without a digest producer the encoder uses SHA-1, as the comparison with openssl further down
// confirms.
std::shared_ptr<IPasswordEncoder> Sha1(const std::string& key = kDefaultStoredSecretKeyText) {
  return std::make_shared<TRijndaelEncoder>(key);
}
std::shared_ptr<IPasswordEncoder> Sha256(const std::string& key = kDefaultStoredSecretKeyText) {
  return std::make_shared<TRijndaelEncoder>(key, std::make_shared<TSHA256HashClassProducer>());
}

std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a plain char above 127 could be negative, and the shift would then
  // index before the table.
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex) {
  std::string out;
  // The condition i + 1 < size skips a lone digit at the end, so a full pair is always converted.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Reads until the end of the data or an error, both of which end the loop. The end comes only once
// no process holds the write side.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

// The openssl command line as the independent implementation: stdin from `input`, stdout back.
std::optional<std::string> OpenSsl(const fs::path& dir, std::vector<std::string> args, const std::string& input) {
  // The input goes through a file, not a second pipe, so the child can never block on output while
  // this side is still writing input.
  fs::path in = dir / "openssl-in";
  std::ofstream(in, std::ios::binary) << input;
  int in_fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  int p[2];
  // Close-on-exec keeps the original descriptors out of the child. A stray copy of the write end
  // there could delay the end of the data.
  if (in_fd < 0 || ::pipe2(p, O_CLOEXEC) < 0) return std::nullopt;
  plat::SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.search_path = true;
  o.stdin_fd = in_fd;
  o.stdout_fd = p[1];
  // Stays empty when the program cannot be started, which the check below turns into "no result"
  // instead of a test error.
  std::optional<plat::ChildProcess> c;
  try {
    c.emplace(plat::StartProcess(o));
  } catch (const plat::EProcessStartError&) {
  }
  ::close(p[1]);
  ::close(in_fd);
  // Our own write end is closed by now, otherwise this read would never end. It also comes before
  // Wait, because a child with more output than the pipe holds would not exit until someone reads.
  std::string out = ReadAll(p[0]);
  ::close(p[0]);
  if (!c || plat::ExitCodeOfStatus(c->Wait()) != 0) return std::nullopt;
  return out;
}

// Key and IV the way the construction defines them, derived by openssl alone.
struct OpenSslKey {
  std::string cipher;  // "aes-192" / "aes-256"
  std::string key_hex;
  std::string iv_hex;
};

// Returns nothing when openssl cannot be run, which lets the caller skip instead of fail.
std::optional<OpenSslKey> DeriveWithOpenSsl(const fs::path& dir, const std::string& key_text, bool sha256) {
  auto digest = OpenSsl(dir, {"dgst", sha256 ? "-sha256" : "-sha1", "-binary"}, key_text);
  if (!digest) return std::nullopt;
  OpenSslKey k;
  k.cipher = sha256 ? "aes-256" : "aes-192";
  // SHA-1 gives 20 bytes but AES-192 needs 24, so four zero bytes are appended. SHA-256 gives the
  // 32 bytes of AES-256 exactly.
  k.key_hex = Hex(*digest) + (sha256 ? "" : "00000000");
  // The IV is one block of 16 zero bytes encrypted under the key. Padding is off, since it would
  // add a second block.
  auto iv = OpenSsl(dir, {"enc", "-" + k.cipher + "-ecb", "-nopad", "-K", k.key_hex}, std::string(16, '\0'));
  if (!iv) return std::nullopt;
  k.iv_hex = Hex(*iv);
  return k;
}

// Written out here so that the expected text does not depend on the encoder's own Base64 code.
std::string Base64(const std::string& bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = 0;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Packs three bytes into 24 bits and fills missing ones with zero. The single byte 0x07 gives
    // 0x070000.
    for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    // n bytes yield n + 1 letters and the rest is padding. For 0x070000 the top six bits are 1,
    // giving B, the next six are 48, giving w, and two equals signs follow: Bw==.
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? a[v >> (18 - 6 * k) & 63] : '=';
  }
  return out;
}

}  // namespace

// Vectors computed once with the openssl command line (dgst, enc -aes-*-ecb/-cfb8, base64)
// from the built-in key text; values that existing installations stored must decode.
TEST(StoredSecretEncoder, KnownAnswersInBothDigests) {
  // Each cipher byte depends only on the text up to it, so "a", "ab" and "abc" share their leading
  // bytes. The text is encoded as Windows-1252 first: the last entry has 7 characters and so 7
  // bytes, which makes 12 Base64 characters.
  struct Case {
    const char* text;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"a", "Bw==", "kw=="},
      {"ab", "Bys=", "k8c="},
      {"abc", "ByuR", "k8c3"},
      {"SYSDBA", "Naun9Tq1", "oV09935I"},
      {"masterkey", "C5R6bW3tKZ3D", "n0s6vsZmp5AD"},
      {"Quor_Dorvane", "N0B9b6x/c98l7K5E", "o7wV9PYLML7o3zAS"},
      {"Gr\u00FC\u00DFe \u20AC", "IXygwgF8pw==", "tUTas3HzhQ=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha1()->Encode(c.text), c.sha1) << c.text;
    EXPECT_EQ(Sha256()->Encode(c.text), c.sha256) << c.text;
    EXPECT_EQ(Sha1()->Decode(c.sha1), c.text);
    EXPECT_EQ(Sha256()->Decode(c.sha256), c.text);
  }
}

TEST(StoredSecretEncoder, MatchesOpensslCommandLine) {
  TempRoot tmp;
  std::string all1252;
  // Every byte value except zero, so each position of the code page has to survive the way to
  // UTF-8 and back.
  for (int b = 1; b < 256; ++b) all1252 += static_cast<char>(b);
  const std::vector<std::string> keys = {kDefaultStoredSecretKeyText, "00112233445566778899AABBCCDDEEFF", "x"};
  const std::vector<std::string> texts = {"p", "secret password", std::string(100, 'z'), all1252};
  for (bool sha256 : {false, true}) {
    for (const auto& key : keys) {
      auto k = DeriveWithOpenSsl(tmp.path, key, sha256);
      // Leaves the whole test, so a machine without the program reports a skip and not a failure.
      if (!k) GTEST_SKIP() << "openssl command line not available";
      auto enc = sha256 ? Sha256(key) : Sha1(key);
      for (const auto& bytes : texts) {
        auto cipher = OpenSsl(tmp.path, {"enc", "-" + k->cipher + "-cfb8", "-K", k->key_hex, "-iv", k->iv_hex}, bytes);
        ASSERT_TRUE(cipher);
        // openssl receives the code page bytes directly, while the encoder takes UTF-8 and
        // converts it itself.
        const std::string text = plat::Windows1252ToUtf8(bytes);
        EXPECT_EQ(enc->Encode(text), Base64(*cipher)) << key << " " << sha256;
        EXPECT_EQ(enc->Decode(Base64(*cipher)), text);
      }
      // Streams: CBC chained over the 8192-byte chunks, the 5-byte tail masked with
      // AES(last cipher block).
      std::string data(8192 + 5, '\0');
      // A pattern that varies from byte to byte, so swapped or repeated blocks would show in the
      // comparison.
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
      auto cbc = OpenSsl(tmp.path, {"enc", "-" + k->cipher + "-cbc", "-nopad", "-K", k->key_hex, "-iv", k->iv_hex},
                         data.substr(0, 8192));
      ASSERT_TRUE(cbc);
      // The last 16 bytes of the CBC output, from offset 8176, are encrypted once more to give the
      // mask for the tail.
      auto mask = OpenSsl(tmp.path, {"enc", "-" + k->cipher + "-ecb", "-nopad", "-K", k->key_hex}, cbc->substr(8192 - 16));
      ASSERT_TRUE(mask);
      std::string expected = *cbc;
      // Only 5 of the 16 mask bytes are used, so the output is as long as the input: 8197 bytes.
      for (std::size_t i = 0; i < 5; ++i) expected += static_cast<char>(data[8192 + i] ^ (*mask)[i]);
      TRijndaelEncoder stream_enc(key, sha256 ? std::make_shared<TSHA256HashClassProducer>() : nullptr);
      std::istringstream in(data);
      std::ostringstream out;
      stream_enc.EncodeStream(in, out, 0, nullptr);
      EXPECT_EQ(out.str(), expected);
    }
  }
}

TEST(StoredSecretEncoder, TextEdgeCases) {
  EXPECT_EQ(Sha1()->Encode(""), "");
  EXPECT_EQ(Sha1()->Decode(""), "");
  EXPECT_EQ(Sha1()->Encode("x").size(), 4u);
  EXPECT_TRUE(Sha1()->Encode("x").ends_with("=="));
  EXPECT_TRUE(Sha1()->Encode("xy").ends_with("=") && !Sha1()->Encode("xy").ends_with("=="));
  EXPECT_EQ(Sha1()->Encode("xyz").find('='), std::string::npos);
  // 100 bytes make 34 groups of three, the last one incomplete, and each group takes 4 characters.
  EXPECT_EQ(Sha1()->Encode(std::string(100, 'q')).size(), 4u * 34);
  // There is no random part: equal text under an equal key gives equal output, which the fixed
  // vectors rely on.
  EXPECT_EQ(Sha1()->Encode("same"), Sha1()->Encode("same"));

  const std::string t = "Kennwort \u00E4\u00F6\u00FC \u20AC";
  EXPECT_EQ(Sha1()->Decode(Sha1()->Encode(t)), t);
  EXPECT_NE(Sha1()->Encode(t), Sha256()->Encode(t));
  // A wrong digest or key goes undetected and just yields other text, so callers cannot learn from
  // Decode whether the key was right.
  EXPECT_NE(Sha256()->Decode(Sha1()->Encode(t)), t);
  EXPECT_NE(Sha1()->Decode(Sha256()->Encode(t)), t);
  EXPECT_NE(Sha1("other")->Decode(Sha1()->Encode(t)), t);

  // A character the code page lacks would be stored as a different secret: refused.
  EXPECT_THROW(Sha1()->Encode("pass\u4E2Dword"), plat::ECodePageError);
  // The first byte of a two-byte UTF-8 sequence with nothing after it, so the input is not valid
  // text at all.
  EXPECT_THROW(Sha1()->Encode("\xC3"), plat::ECodePageError);
  // Text that Encode did not make decodes to something, without raising.
  for (const char* junk : {"!!!!", "abc", "====", "A===", "\xC3\xA4\xC3\xB6xx", "Zm9v\nYmFy"})
    EXPECT_NO_THROW(Sha1()->Decode(junk)) << junk;
}

TEST(PasswordTools, NilEncoderPassesThroughAndNullIsEmpty) {
  const auto enc = Sha1();
  EXPECT_EQ(TPasswordTools::EncodeString("plain", nullptr), "plain");
  EXPECT_EQ(TPasswordTools::DecodeString("plain", nullptr), "plain");
  // With no encoder there is no code page conversion either, so a character that the encoder would
  // refuse passes unchanged.
  EXPECT_EQ(TPasswordTools::EncodePassword(std::string("\u4E2D"), nullptr), "\u4E2D");
  EXPECT_EQ(TPasswordTools::EncodeString(std::optional<std::string>(), nullptr), "");
  // An absent value becomes an empty string with or without an encoder.
  EXPECT_EQ(TPasswordTools::EncodeString(std::optional<std::string>(), enc), "");
  EXPECT_EQ(TPasswordTools::DecodePassword(std::optional<std::string>(), enc), "");
  EXPECT_EQ(TPasswordTools::EncodePassword("SYSDBA", enc), "Naun9Tq1");
  EXPECT_EQ(TPasswordTools::DecodePassword(std::optional<std::string>("Naun9Tq1"), enc), "SYSDBA");
}

TEST(StoredSecretEncoder, StreamMatchesCbcWithShortTail) {
  // 43 bytes: two CBC blocks and an 11-byte tail masked with AES(last cipher block); the
  // expected bytes come from openssl (aes-192-cbc -nopad, then aes-192-ecb of the last block).
  const std::string plain = "The quick brown fox jumps over the lazy dog";
  const std::string expected = Unhex("c8c19df9b644f048f4bb93e6e215a4ae374d49d0510d7fdcffb7283afa7c0cae28c3576b3922be52fa38df");
  TRijndaelEncoder enc(kDefaultStoredSecretKeyText);
  std::istringstream in(plain);
  std::ostringstream out;
  // The return value is the number of bytes processed: 2 blocks of 16 plus 11.
  EXPECT_EQ(enc.EncodeStream(in, out, 0, nullptr), 43);
  EXPECT_EQ(out.str(), expected);
  std::istringstream back(expected);
  std::ostringstream plain_out;
  EXPECT_EQ(enc.DecodeStream(back, plain_out, 0, nullptr), 43);
  EXPECT_EQ(plain_out.str(), plain);
}

TEST(StoredSecretEncoder, StreamChunksProgressAndSize) {
  std::string data(8192 + 5, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  TRijndaelEncoder enc(kDefaultStoredSecretKeyText, std::make_shared<TSHA256HashClassProducer>());
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto progress = [&](std::int64_t max, std::int64_t pos) { calls.emplace_back(max, pos); };
  std::istringstream in(data);
  std::ostringstream out;
  EXPECT_EQ(enc.EncodeStream(in, out, 0, progress), 8197);
  EXPECT_EQ(out.str().size(), 8197u);
  // Called once after each chunk with the total and the position reached: 8192 after the full
  // chunk, then 8197 after the tail.
  EXPECT_EQ(calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{8197, 8192}, {8197, 8197}}));
  // Chained across chunks: one pass over the whole equals the decoding in one pass.
  std::istringstream cin(out.str());
  std::ostringstream dec;
  EXPECT_EQ(enc.DecodeStream(cin, dec, 0, nullptr), 8197);
  EXPECT_EQ(dec.str(), data);

  // aSize limits; aSize 0 counts the input's whole size even when positioned in the middle,
  // so the read runs short and fails.
  std::istringstream part(data);
  std::ostringstream part_out;
  EXPECT_EQ(enc.EncodeStream(part, part_out, 20, nullptr), 20);
  EXPECT_EQ(part_out.str().size(), 20u);
  // The first block depends only on key, IV and its own 16 bytes, so limiting the size does not
  // change it. The last 4 bytes are a tail here and are masked, so they are not compared.
  EXPECT_EQ(part_out.str().substr(0, 16), out.str().substr(0, 16));
  std::istringstream mid(data);
  // Leaves 4197 bytes to read where 8197 are expected.
  mid.seekg(4000);
  std::ostringstream mid_out;
  calls.clear();
  EXPECT_THROW(enc.EncodeStream(mid, mid_out, 0, progress), EStreamEncoderError);
  EXPECT_TRUE(calls.empty() || calls.front().first == 8197);
}

TEST(StoredSecretEncoder, FileInPlaceKeepsModeAndNeverLosesContent) {
  TempRoot tmp;
  const fs::path file = tmp.path / "report.txt";
  // One full chunk of 8192 and a second of 1808, hence the two progress calls checked below.
  const std::string data(10000, 'd');
  std::ofstream(file, std::ios::binary) << data;
  ::chmod(file.c_str(), 0600);
  TRijndaelEncoder enc(kDefaultStoredSecretKeyText);
  int calls = 0;
  enc.EncodeFile(file, [&](std::int64_t, std::int64_t) { ++calls; });
  EXPECT_EQ(calls, 2);
  const std::string encoded = quor::testing::ReadWholeFile(file);
  EXPECT_EQ(encoded.size(), data.size());
  EXPECT_NE(encoded, data);
  // Encoding goes through a work file, so the result must be given the original's permissions and
  // not the defaults for new files.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  enc.DecodeFile(file, nullptr);
  EXPECT_EQ(quor::testing::ReadWholeFile(file), data);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);  // no work file left

  EXPECT_THROW(enc.EncodeFile(tmp.path / "missing.txt", nullptr), EStreamEncoderError);
  // Processing fails after the move to the work name (a folder cannot be read as a file):
  // it is back under its own name.
  const fs::path folder = tmp.path / "folder.dat";
  fs::create_directory(folder);
  std::ofstream(folder / "inside") << "x";
  EXPECT_THROW(enc.EncodeFile(folder, nullptr), EStreamEncoderError);
  EXPECT_TRUE(fs::exists(folder / "inside"));
  // Just report.txt and folder.dat, so the failed attempt left nothing under the work name.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);
}

TEST(StoredSecretEncoder, FileInPlaceCutShortByAFullDiskKeepsTheFileWhole) {
  TempRoot tmp;
  const fs::path file = tmp.path / "report.txt";
  const std::string data(200000, 'd');
  std::ofstream(file, std::ios::binary) << data;
  ::chmod(file.c_str(), 0640);
  // The limit of 65536 bytes is below the 200000 to be written, so writing breaks off midway. It
  // runs in a child process so that the limit does not hit the test program itself.
  const int got = quor::testing::RunInChild({.fileSizeLimit = 64 * 1024, .user = {}}, [&] {
    try {
      TRijndaelEncoder(kDefaultStoredSecretKeyText).EncodeFile(file, nullptr);
      // The outcome travels as an exit code: 0 would mean that the encoding went through despite
      // the limit, 1 is the expected error.
      return 0;
    } catch (const EStreamEncoderError&) {
      return 1;
    }
  });
  EXPECT_EQ(got, 1);
  EXPECT_EQ(quor::testing::ReadWholeFile(file), data);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 1);  // no work file left
}

TEST(StoredSecretKey, SettingFromTheMachineStore) {
  TempRoot tmp;
  const fs::path file = tmp.path / kStoredSecretKeyFileName;
  // With no key file in the root, the built-in key text applies.
  EXPECT_EQ(StoredSecretKeyText(), kDefaultStoredSecretKeyText);
  EXPECT_EQ(NewStoredSecretEncoder()->Encode("SYSDBA"), "Naun9Tq1");

  auto write = [&](const std::string& content, mode_t mode) {
    // Removes the old entry first, so each case starts with a new file and does not inherit mode
    // or content. The mode is set explicitly because the process's umask affects newly created
    // files.
    fs::remove_all(file);
    std::ofstream(file, std::ios::binary) << content;
    ::chmod(file.c_str(), mode);
  };
  // Mixed case on purpose: the digest is taken over the text, so changing the case of a digit
  // would give a different key.
  const std::string key = "00112233445566778899aabbccddEEFF";
  for (const char* end : {"", "\n", "\r\n"}) {
    write(key + end, 0600);
    EXPECT_EQ(StoredSecretKeyText(), key);  // taken exactly as written
  }
  // Read-only for the owner is accepted as well. What matters is that group and others have no
  // access.
  write(key, 0400);
  EXPECT_EQ(StoredSecretKeyText(), key);
  // The new encoder must really use the key from the file and not the built-in one.
  EXPECT_EQ(NewStoredSecretEncoder()->Encode("SYSDBA"), Sha1(key)->Encode("SYSDBA"));

  // Each entry breaks one rule: exactly 32 hexadecimal digits, at most one line end, and no access
  // for group or others.
  struct Bad {
    const char* what;
    std::string content;
    mode_t mode;
  } bad[] = {
      {"31 characters", key.substr(1), 0600},
      {"33 characters", key + "0", 0600},
      {"not hexadecimal", key.substr(1) + "g", 0600},
      {"empty", "", 0600},
      {"two line ends", key + "\n\n", 0600},
      {"blank before", " " + key, 0600},
      {"second line", key + "\n" + key, 0600},
      {"readable by others", key, 0644},
      {"writable by group", key, 0620},
  };
  for (const auto& b : bad) {
    write(b.content, b.mode);
    EXPECT_THROW(StoredSecretKeyText(), EStoredSecretKeyError) << b.what;
    // The error must reach the caller. Falling back to the built-in key would store secrets that
    // the intended key cannot decode.
    EXPECT_THROW(NewStoredSecretEncoder(), EStoredSecretKeyError) << b.what;
  }
  write(key, 0600);
  // Giving a file away needs root rights, so this test has to run as root. Content and mode are
  // valid here, leaving the owner as the only reason for refusal.
  ASSERT_EQ(::chown(file.c_str(), 1, 1), 0);
  EXPECT_THROW(StoredSecretKeyText(), EStoredSecretKeyError) << "not root's";

  fs::remove_all(file);
  fs::create_directory(file);
  EXPECT_THROW(StoredSecretKeyText(), EStoredSecretKeyError) << "a folder";
  fs::remove_all(file);
  std::ofstream(tmp.path / "real.key") << key;
  ::chmod((tmp.path / "real.key").c_str(), 0600);
  // The target has a valid key and mode, so the refusal can only be due to the link itself.
  fs::create_symlink(tmp.path / "real.key", file);
  EXPECT_THROW(StoredSecretKeyText(), EStoredSecretKeyError) << "a symbolic link";
}
