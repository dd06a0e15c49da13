/*
 * Compresses streams with zlib, and converts integers and text to and from stream bytes. Both
 * public compression calls end in Compress, which reads the source in 1 MiB blocks, feeds them to
 * a Deflater and lets it pass output of up to 64 KiB at a time to a sink. The in-place forms
 * collect that output in memory and touch the stream's content only after Compress has returned.
 * The integer functions share one little-endian reader and one writer.
 */
#include "foundation/stream_helpers.h"

#include "platform/ansi_codepage.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quor {

namespace {

constexpr std::size_t kBlock = 1048576;          // source blocks and text blocks
constexpr std::size_t kOutputBlock = 65536;      // compressed output handed on at a time

using TSink = TCompressedSink;

class Deflater {
 public:
  Deflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      EStreamError::RaiseException("zlib: {}", z_.msg ? z_.msg : "deflateInit2");
  }
  ~Deflater() { deflateEnd(&z_); }
  // A copy would share zlib's internal state, and both destructors would then free it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Feeds the bytes; aOnFullBlock runs after each full output block went to the sink.
  void Feed(const std::uint8_t* aData, std::size_t aSize, const TSink& aSink,
            const std::function<void()>& aOnFullBlock) {
    z_.next_in = const_cast<std::uint8_t*>(aData);
    z_.avail_in = static_cast<uInt>(aSize);
    // Ends when zlib has taken all the input, not when all output is out: zlib may hold bytes
    // back, which a later Step or Finish delivers. aData therefore need not outlive the call.
    while (z_.avail_in > 0) {
      if (Step(Z_NO_FLUSH, aSink) == kOutputBlock && aOnFullBlock) aOnFullBlock();
    }
  }
  void Finish(const TSink& aSink) {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    // A full block may mean that more is waiting, a shorter one ends the stream. With 150000 bytes
    // left, the steps give 65536, 65536 and 18928. If the output ends exactly on a block border,
    // one more step yields 0 bytes.
    while (Step(Z_FINISH, aSink) == kOutputBlock) {
    }
  }

 private:
  // One deflate call into the output block; returns the bytes it produced.
  std::size_t Step(int aFlush, const TSink& aSink) {
    z_.next_out = out_;
    z_.avail_out = kOutputBlock;
    const int rc = deflate(&z_, aFlush);
    // Z_BUF_ERROR only says that this call could make no progress; zlib does not treat it as
    // fatal.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      EStreamError::RaiseException("zlib: {}", z_.msg ? z_.msg : std::to_string(rc));
    const std::size_t produced = kOutputBlock - z_.avail_out;
    if (produced) aSink(out_, produced);
    return produced;
  }

  z_stream z_{};
  std::uint8_t out_[kOutputBlock];
};

// Compresses aSource from position 0 into aSink, with the progress points of the design.
void Compress(TStream& aSource, const TSink& aSink, const TZipProgressEvent& aProgress) {
  aSource.SetPosition(0);
  const std::int64_t size = aSource.Size();
  // On the heap because the object holds its 64 KiB output block.
  auto deflater = std::make_unique<Deflater>();
  std::vector<std::uint8_t> block(kBlock);
  std::int64_t read = 0;
  std::function<void()> onBlock;
  // The count already includes the block being fed: during the second block of a 4 MiB source this
  // gives 0.5. An empty source never reaches Feed, so there is no division by zero.
  if (aProgress) onBlock = [&] { aProgress(static_cast<double>(read) / static_cast<double>(size)); };
  for (;;) {
    const std::size_t n = aSource.Read(block.data(), block.size());
    if (n == 0) break;
    read += static_cast<std::int64_t>(n);
    deflater->Feed(block.data(), n, aSink, onBlock);
  }
  if (aProgress) aProgress(0);
  deflater->Finish(aSink);
}

void CompressMemoryStream(TMemoryStream& aStream, const TZipProgressEvent& aProgress) {
  std::vector<std::uint8_t> out;
  // deflateBound without a stream gives a cautious upper limit, so the appends below need not
  // reallocate.
  out.reserve(deflateBound(nullptr, static_cast<uLong>(aStream.Size())));
  Compress(aStream, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); },
           aProgress);
  aStream.SwapContent(out);
  aStream.Seek(0, TSeekOrigin::soEnd);
}

// Through the stream itself, so a file stays the file it is (its links, its other names, its
// owner and mode): the compressed form is written back from the start and the rest cut off.
void CompressOtherStream(TStream& aStream, const TZipProgressEvent& aProgress) {
  if (auto* file = dynamic_cast<TFileStream*>(&aStream); file && !file->Writable())
    EWriteError::RaiseException("Stream-Schreibfehler: {} ist nur zum Lesen geöffnet", file->FileName());
  // The output cannot go straight into aStream, which is still being read and would lose source
  // bytes not yet compressed.
  TMemoryStream compressed;
  Compress(aStream, [&](const std::uint8_t* p, std::size_t n) { compressed.WriteBuffer(p, n); }, aProgress);
  const auto& bytes = compressed.Memory();
  aStream.SetPosition(0);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kBlock)
    aStream.WriteBuffer(bytes.data() + pos, std::min(kBlock, bytes.size() - pos));
  // Needed when the result is shorter: 1000 bytes compressed to 300 would otherwise keep 700 old
  // bytes behind them. A longer result has already grown the stream.
  aStream.SetSize(static_cast<std::int64_t>(bytes.size()));
  aStream.Seek(0, TSeekOrigin::soEnd);
}

// The lowest byte comes first: 34 12 in hex gives 0x1234. The value is gathered in 32 bits, so T
// may have at most four bytes; four FF bytes read as int32 give -1.
template <typename T>
T ReadLittleEndian(TStream& aStream) {
  std::uint8_t b[sizeof(T)];
  aStream.ReadBuffer(b, sizeof b);
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < sizeof b; ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
  return static_cast<T>(v);
}

// aBytes may be at most 4, the size of the buffer. Higher bits are dropped without an error: 300
// written as one byte becomes 44.
std::size_t WriteLittleEndian(TStream& aStream, std::uint32_t aValue, std::size_t aBytes) {
  std::uint8_t b[4];
  for (std::size_t i = 0; i < aBytes; ++i) b[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
  return aStream.Write(b, aBytes);
}

}  // namespace

void CompressStreamTo(TStream& aSource, const TCompressedSink& aSink) { Compress(aSource, aSink, nullptr); }

void CompressStreamInPlace(TStream& aStream, const TZipProgressEvent& aProgress) {
  // A memory stream can take over the finished buffer by a swap, which saves writing the result
  // back.
  if (auto* m = dynamic_cast<TMemoryStream*>(&aStream)) return CompressMemoryStream(*m, aProgress);
  CompressOtherStream(aStream, aProgress);
}

int ReadByte(TStream& aStream) { return ReadLittleEndian<std::uint8_t>(aStream); }
std::uint16_t ReadWord(TStream& aStream) { return ReadLittleEndian<std::uint16_t>(aStream); }
std::int32_t ReadInteger(TStream& aStream) { return ReadLittleEndian<std::int32_t>(aStream); }

std::size_t WriteByte(TStream& aStream, int aValue) {
  return WriteLittleEndian(aStream, static_cast<std::uint32_t>(aValue), 1);
}
std::size_t WriteWord(TStream& aStream, int aValue) {
  return WriteLittleEndian(aStream, static_cast<std::uint32_t>(aValue), 2);
}
std::size_t WriteInteger(TStream& aStream, std::int32_t aValue) {
  return WriteLittleEndian(aStream, static_cast<std::uint32_t>(aValue), 4);
}

void LoadFromText(TMemoryStream& aStream, const std::string& aText) {
  // Converted before the stream is touched, so a character that raises leaves stream and position
  // as they were.
  const std::string bytes = plat::Utf8ToWindows1252(aText);
  aStream.SetPosition(0);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kBlock)
    aStream.WriteBuffer(bytes.data() + pos, std::min(kBlock, bytes.size() - pos));
}

std::string SaveToText(TMemoryStream& aStream) {
  const auto& m = aStream.Memory();
  return plat::Windows1252ToUtf8(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
}

}  // namespace quor
