/*
 * Exercises stream compression, self-deleting temporary files, typed reads and writes, code page
 * text and stream hashes. Expected results come from outside the stream code: zlib's one-call
 * functions, fixed bytes and digests, or the state of the file system. The tests share a fixture
 * that points the temp folder at its own directory, so counting that directory's entries reveals
 * work files left behind. Much of the checking concerns side effects: where the position ends,
 * whether a failed call left the data alone, and which file on disk was changed.
 */
#include "foundation/stream.h"
#include "foundation/stream_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <vector>
#include <vector>

#include "foundation/application_utilities.h"
#include "foundation/digests/hash_hex.h"
#include "foundation/tests/temp_environment.h"
#include "platform/tests/test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Half random, half repetitive text: compressible and incompressible parts, several blocks.
Bytes MixedData(std::size_t size, unsigned seed = 7) {
  Bytes out(size);
  std::mt19937 rng(seed);
  const std::string text = "Quor export of connection 42: 1234 records, Müller & Söhne. ";
  // The fixed seed gives the same bytes on every run. Integer division hands the spare byte of an
  // odd size to the text half: size 5 gives 2 random bytes and 3 of text.
  for (std::size_t i = 0; i < size; ++i)
    out[i] = i < size / 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(text[i % text.size()]);
  return out;
}

// compressBound gives the worst-case size, so compress2 cannot run out of room. len goes in as
// capacity and comes back as the length used, which the resize cuts to.
Bytes ZlibCompress2(const Bytes& in) {
  uLongf len = compressBound(static_cast<uLong>(in.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, in.data(), static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION), Z_OK);
  out.resize(len);
  return out;
}

Bytes Inflate(const Bytes& in, std::size_t size) {
  // The spare byte exposes data that inflates to one byte too many: it still fits, and the
  // caller's comparison then fails on length. Anything longer makes uncompress report an error.
  Bytes out(size + 1);
  uLongf len = static_cast<uLongf>(out.size());
  EXPECT_EQ(uncompress(out.data(), &len, in.data(), static_cast<uLong>(in.size())), Z_OK);
  out.resize(len);
  return out;
}

// Reads from the start whatever the current position, then puts the position back, so a check made
// afterwards still sees where the tested call left it.
Bytes Content(TStream& s) {
  const auto pos = s.Position();
  Bytes out(static_cast<std::size_t>(s.Size()));
  s.SetPosition(0);
  s.ReadBuffer(out.data(), out.size());
  s.SetPosition(pos);
  return out;
}

class StreamTest : public ::testing::Test {
 protected:
  // Runs after both members are constructed, so dir already has its path. Temporary streams
  // created later in a test land in this folder.
  void SetUp() override { SetTempFolder(dir.Path().string()); }
  testing::TempEnvironmentGuard environment;
  std::size_t FilesInFolder() {
    // Counts direct entries only; a symbolic link or a second hard link counts as an entry of its
    // own.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()));
  }
  testing::TempDir dir;
};

// ---- compression ----

TEST_F(StreamTest, CompressionGoldenBytesAndProgress) {
  struct Case {
    std::string input;
    Bytes output;
  } cases[] = {
      {"", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"abc", {0x78, 0x9C, 0x4B, 0x4C, 0x4A, 0x06, 0x00, 0x02, 0x4D, 0x01, 0x27}},
  };
  for (const auto& c : cases) {
    TMemoryStream m;
    // Leaves the position at the end, yet the whole content must be compressed. The empty case
    // writes nothing and must still yield a complete zlib stream.
    m.WriteBuffer(c.input.data(), c.input.size());
    std::vector<double> progress;
    CompressStreamInPlace(m, [&](double f) { progress.push_back(f); });
    EXPECT_EQ(m.Memory(), c.output) << c.input;
    EXPECT_EQ(m.Position(), m.Size());
    // One element of value 0, not an empty list: inputs this small report no fraction in between,
    // just the closing 0.
    EXPECT_EQ(progress, std::vector<double>{0}) << c.input;
  }
}

TEST_F(StreamTest, CompressionEqualsCompress2AndRoundTripsOnMemoryAndFileStreams) {
  const Bytes data = MixedData(5 * 1048576 + 123);
  const Bytes expected = ZlibCompress2(data);
  TMemoryStream memory;
  TFileStreamTemp file("");
  // The casts give both pointers one type, which the braced list needs. The same checks then run
  // on memory and on disk.
  for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
    s->WriteBuffer(data.data(), data.size());
    // A position in the middle must not matter: compressing from byte 17 onwards would not match
    // the expected bytes, which cover all of the data.
    s->SetPosition(17);
    std::vector<double> progress;
    CompressStreamInPlace(*s, [&](double f) { progress.push_back(f); });
    EXPECT_EQ(s->Position(), s->Size());
    const Bytes out = Content(*s);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(Inflate(out, data.size()), data);
    // Stops the test here if it fails, since back() on an empty list is undefined.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.back(), 0.0);
    // Leaves out the closing 0 and checks that the earlier values lie in (0, 1] and never fall.
    // For example 0.4, 0.8, 1.0, 0.0 passes, while 0.8, 0.4, 0.0 does not.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
      EXPECT_GT(progress[i], 0.0);
      EXPECT_LE(progress[i], 1.0);
      if (i > 0) {
        EXPECT_LE(progress[i - 1], progress[i]);
      }
    }
  }
  // The file stream still names its file, and only that file is left in the folder.
  EXPECT_EQ(fs::file_size(file.FileName()), expected.size());
  EXPECT_EQ(FilesInFolder(), 1u);
}

// The stream's own file is rewritten: whatever else names that file sees the compressed form.
TEST_F(StreamTest, FileStreamCompressesIntoItsOwnFile) {
  const Bytes data = MixedData(2 * 1048576 + 9);
  const Bytes expected = ZlibCompress2(data);
  const fs::path target = dir.Path() / "data.bin";
  const fs::path link = dir.Path() / "link.bin";
  const fs::path second = dir.Path() / "second-name.bin";
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before it is linked and examined.
  std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
  // The link stores the bare file name, which is resolved relative to the link's own folder.
  fs::create_symlink(target.filename(), link);
  fs::create_hard_link(target, second);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  const auto FileBytes = [](const fs::path& p) {
    const std::string s = testing::ReadWholeFile(p);
    return Bytes(s.begin(), s.end());
  };

  {
    TFileStream through(link.string(), TFileMode::fmOpenReadWrite);  // opened by the link's name
    CompressStreamInPlace(through, nullptr);
    EXPECT_EQ(through.Position(), static_cast<std::int64_t>(expected.size()));
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target.filename());
  EXPECT_EQ(FileBytes(target), expected);
  EXPECT_EQ(FileBytes(second), expected);  // the second hard link still names the same file
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // An unchanged inode shows that the content was rewritten in place. Renaming a new file over the
  // old one would change the inode and leave the second hard link with the uncompressed data.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);

  // A stream opened for reading only is refused, and its file is not touched.
  {
    TFileStream readOnly(second.string(), TFileMode::fmOpenRead);
    EXPECT_THROW(CompressStreamInPlace(readOnly, nullptr), EWriteError);
  }
  EXPECT_EQ(FileBytes(second), expected);
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(FilesInFolder(), 3u);  // no work file left beside them
}

TEST_F(StreamTest, FailedCompressionLeavesTheSourceIntact) {
  const Bytes data = MixedData(4 * 1048576);
  // Throws from inside the progress callback at the first fraction above 0.3, so the exception has
  // to travel out through the compression. The closing 0 would not trigger it.
  auto failing = [](double f) {
    if (f > 0.3) throw std::runtime_error("cancelled");
  };
  // Compression that fails part-way, before anything is written back.
  TMemoryStream memory;
  TFileStreamTemp file(".bin");
  for (TStream* s : {static_cast<TStream*>(&memory), static_cast<TStream*>(&file)}) {
    s->WriteBuffer(data.data(), data.size());
    EXPECT_THROW(CompressStreamInPlace(*s, failing), std::runtime_error);
    EXPECT_EQ(Content(*s), data);
  }
  EXPECT_EQ(FilesInFolder(), 1u);
}

TEST_F(StreamTest, FailedWriteBackIsRaised) {
  const Bytes data = MixedData(4 * 1048576);
  // The file size limit stands for a full disk: the compressed form cannot be written back.
  TFileStreamTemp file(".bin");
  // Must come before the limit is lowered, because these 4 MiB would themselves exceed it.
  file.WriteBuffer(data.data(), data.size());
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write fail with an error that the stream can raise.
  const auto old = ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // Only the soft limit drops, so the saved value can be set again without privileges. The 2 MiB
  // of random bytes do not shrink, so the compressed form is certain to exceed 1 MiB.
  limited.rlim_cur = 1048576;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  EXPECT_THROW(CompressStreamInPlace(file, nullptr), EWriteError);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old);
  EXPECT_EQ(FilesInFolder(), 1u);  // no work file beside it
}

// ---- temporary file streams ----

TEST_F(StreamTest, TempFileStreamExtensions) {
  struct Case {
    // Surrounding blanks are trimmed and a missing dot is added; if nothing but a dot or nothing
    // at all remains, the default extension applies.
    std::string ext, expected;
  } cases[] = {{"", ".quortmp"}, {".", ".quortmp"}, {" . ", ".quortmp"}, {"jpg", ".jpg"}, {" .txt ", ".txt"}};
  // Taken before any stream exists and compared at the end, so a name that stayed listed after its
  // file was deleted would show up.
  const auto listed = TFileTemp_AutoDelete::ListedFiles();
  for (const auto& c : cases) {
    std::string name;
    {
      TFileStreamTemp t(c.ext);
      name = t.FileName();
      EXPECT_EQ(fs::path(name).extension(), c.expected) << "'" << c.ext << "'";
      EXPECT_EQ(fs::path(name).parent_path(), dir.Path());
      struct stat st {};
      ASSERT_EQ(::stat(name.c_str(), &st), 0);
      // The mask keeps the set-id and sticky bits too, so the file must be readable and writable
      // by its owner and carry no other bit.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(t.Size(), 0);
      EXPECT_EQ(t.Position(), 0);
      EXPECT_EQ(t.Write("x", 1), 1u);
    }
    EXPECT_FALSE(fs::exists(name)) << name;
  }
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles(), listed);
}

TEST_F(StreamTest, DeletingStreamsToleratesAFileAlreadyGone) {
  auto t = std::make_unique<TFileStreamTemp>("tmp");
  // Removes the file while the stream still has it open, so the destructor finds nothing to delete
  // and must not throw.
  fs::remove(t->FileName());
  EXPECT_NO_THROW(t.reset());
  const std::string name = (dir.Path() / "plain.bin").string();
  { TFileStreamDelete d(name, TFileMode::fmCreate); }
  EXPECT_FALSE(fs::exists(name));
  EXPECT_THROW(TFileStream((dir.Path() / "missing").string(), TFileMode::fmOpenRead), EFOpenError);
}

// ---- typed values and text ----

TEST_F(StreamTest, TypedValuesAreLittleEndian) {
  TMemoryStream m;
  EXPECT_EQ(WriteWord(m, 0x1234), 2u);
  EXPECT_EQ(WriteInteger(m, -2), 4u);
  // Values too wide for their type lose the high bits: 0x1FF is stored as FF, and 0x12345 below as
  // 45 23.
  EXPECT_EQ(WriteByte(m, 0x1FF), 1u);
  EXPECT_EQ(WriteWord(m, 0x12345), 2u);
  EXPECT_EQ(m.Memory(), (Bytes{0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x45, 0x23}));
  m.SetPosition(0);
  EXPECT_EQ(ReadWord(m), 0x1234);
  EXPECT_EQ(ReadInteger(m), -2);
  EXPECT_EQ(ReadByte(m), 0xFF);
  EXPECT_EQ(ReadWord(m), 0x2345);
  // The nine bytes written are used up here, so even one more byte is an error.
  EXPECT_THROW(ReadByte(m), EReadError);

  TMemoryStream shortStream;
  shortStream.WriteBuffer("abc", 3);
  shortStream.SetPosition(0);
  // Three bytes cannot fill a four-byte integer; the read must throw rather than return a partly
  // filled value.
  EXPECT_THROW(ReadInteger(shortStream), EReadError);
}

TEST_F(StreamTest, TextInTheAnsiCodePage) {
  TMemoryStream m;
  LoadFromText(m, "Müller €");
  // Each character takes one byte here, ü as FC and € as 80, so eight characters end at position
  // 8.
  EXPECT_EQ(m.Memory(), (Bytes{0x4D, 0xFC, 0x6C, 0x6C, 0x65, 0x72, 0x20, 0x80}));
  EXPECT_EQ(m.Position(), 8);
  // Saving returns the whole text from either position, the middle or the end, and leaves that
  // position as it was.
  for (std::int64_t pos : {3, 8}) {
    m.SetPosition(pos);
    EXPECT_EQ(SaveToText(m), "Müller €");
    EXPECT_EQ(m.Position(), pos);
  }
  // Not cut: a shorter text overwrites the start only.
  LoadFromText(m, "AB");
  EXPECT_EQ(SaveToText(m), "ABller €");
  // The position was 8 before this load, so loading goes back to the start by itself and stops
  // after the two bytes written.
  EXPECT_EQ(m.Position(), 2);
  TMemoryStream big;
  const std::string text(3 * 1048576 + 5, 'x');
  LoadFromText(big, text);
  EXPECT_EQ(big.Size(), static_cast<std::int64_t>(text.size()));
}

// ---- hashes ----

// A stream that claims more bytes than it can give.
class TruncatedStream : public TMemoryStream {
 public:
  explicit TruncatedStream(std::int64_t claimed) : claimed_(claimed) {}
  // Only the reported size is replaced; reads still come from the bytes really held in memory.
  std::int64_t Size() const override { return claimed_; }

 private:
  std::int64_t claimed_;
};

TEST_F(StreamTest, StreamHashKnownAnswersAndPosition) {
  TMemoryStream m;
  LoadFromText(m, "abc");
  m.SetPosition(1);
  // The SHA-256 of all of "abc", although the position was 1: hashing starts at the beginning and
  // then restores the position.
  EXPECT_EQ(StreamHashHex(m, 6), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  EXPECT_EQ(m.Position(), 1);
  EXPECT_EQ(StreamHashHex(m, 2), "900150983CD24FB0D6963F7D28E17F72");
  try {
    StreamHashHex(m, 10);
    // Reached only if the unknown hash type was accepted without an exception.
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Ungültiger HashTyp");
  }
  // The rejected call leaves the position at 0 instead of the earlier 1, unlike the successful
  // calls above.
  EXPECT_EQ(m.Position(), 0);
  EXPECT_EQ(StreamHashHex(m, 9), "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93");  // Tiger
}

TEST_F(StreamTest, LargeStreamHashEqualsOneCallHash) {
  const Bytes data = MixedData(17 * 1048576 + 3);
  TFileStreamTemp file("");
  file.WriteBuffer(data.data(), data.size());
  file.SetPosition(12345);
  // The reference hash takes the same bytes in a single call through a view, so any gap or overlap
  // in reading the stream would change the digest.
  EXPECT_EQ(StreamHashHex(file, 6), HashHex(6, std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  EXPECT_EQ(file.Position(), 12345);
}

TEST_F(StreamTest, StreamEndingBeforeItsSizeIsAnErrorNotAPartialHash) {
  // Both claims exceed the three bytes present, one slightly and one by many megabytes; neither
  // may end in the digest of "abc".
  for (std::int64_t claimed : {std::int64_t{100}, std::int64_t{17 * 1048576}}) {
    TruncatedStream s(claimed);
    s.WriteBuffer("abc", 3);
    EXPECT_THROW(StreamHashHex(s, 6), EReadError) << claimed;
  }
}

}  // namespace
}  // namespace quor
