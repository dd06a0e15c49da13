// The 344-byte request record of the channel protocol; the client's reply header has the same
// layout. Little-endian, every byte zero before the fields are set:
//
//   offset size field
//        0    4 record kind, always 1 (int32)
//        4   51 command: length byte + at most 50 Windows-1252 characters, zero padded
//       55  256 file name or argument: length byte + at most 255 characters, zero padded
//      311    1 flag (LOAD_SERVER_FILE: 1 = run after receiving; CLIENTFILE_EXECUTE: 1 = wait,
//               2 = do not wait; else 0)
//      312    8 total size of the data that follows (int64; 0 in requests that fetch)
//      320    8 chunk size (int64)
//      328    8 chunk count (int64; 0 in requests)
//      336    8 reserved
//
// Texts are cut by characters, then converted; a character Windows-1252 lacks is refused
// (plat::ECodePageError), never replaced: "?" is a wildcard on the client.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quor {

inline constexpr std::size_t kRequestRecordSize = 344;
inline constexpr std::int64_t kDefaultChunkSize = 262144;
inline constexpr std::int64_t kCommandChunkSize = 1024;
inline constexpr const char* kKeepAliveCommand = "(DUMMY)";

class TRequestRecord {
 public:
  TRequestRecord() { Bytes.fill(std::byte{0}); }
  // Kind 1 and the fields; raises plat::ECodePageError for a text outside Windows-1252.
  static TRequestRecord Make(std::string_view aCommand, std::string_view aFileName, std::uint8_t aFlag,
                             std::int64_t aTotalSize, std::int64_t aChunkSize, std::int64_t aChunkCount);

  std::int32_t Kind() const { return static_cast<std::int32_t>(Get(0, 4)); }
  // UTF-8 texts of the length-prefixed fields (the length byte clamped to the field).
  std::string Command() const { return Text(4, 50); }
  std::string FileName() const { return Text(55, 255); }
  std::uint8_t Flag() const { return static_cast<std::uint8_t>(Bytes[311]); }
  std::int64_t TotalSize() const { return static_cast<std::int64_t>(Get(312, 8)); }
  std::int64_t ChunkSize() const { return static_cast<std::int64_t>(Get(320, 8)); }
  std::int64_t ChunkCount() const { return static_cast<std::int64_t>(Get(328, 8)); }
  bool IsKeepAlive() const { return Command() == kKeepAliveCommand; }

  std::span<std::byte> Span() { return Bytes; }
  std::span<const std::byte> Span() const { return Bytes; }

  std::array<std::byte, kRequestRecordSize> Bytes;

 private:
  std::uint64_t Get(std::size_t aOffset, std::size_t aSize) const;
  void Put(std::size_t aOffset, std::size_t aSize, std::uint64_t aValue);
  std::string Text(std::size_t aOffset, std::size_t aMax) const;
  void PutText(std::size_t aOffset, std::size_t aMax, std::string_view aUtf8);
};

// The first aMax characters (UTF-16 units, a pair never split) of a UTF-8 text, in Windows-1252.
std::string CutToAnsi(std::string_view aUtf8, std::size_t aMax);

}  // namespace quor
