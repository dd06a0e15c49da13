/*
 * Packs command, file name and sizes into the fixed record and decodes them again. Make starts
 * from a zeroed record and fills it through Put and PutText; Get and Text reverse them for the
 * accessors. Offsets are not checked here, so callers must pass ones inside the record.
 */
#include "terminal_client/request_record.h"

#include "foundation/toolbox.h"
#include "platform/ansi_codepage.h"

namespace quor {

std::string CutToAnsi(std::string_view aUtf8, std::size_t aMax) {
  // Cutting first bounds the result: each Windows-1252 character is one UTF-16 unit and one byte,
  // so at most aMax bytes come out, which PutText relies on to stay inside its field.
  const std::string cut = TToolbox::TrimText(std::string(aUtf8), static_cast<std::int32_t>(aMax), "");
  return plat::Utf8ToWindows1252(cut);
}

TRequestRecord TRequestRecord::Make(std::string_view aCommand, std::string_view aFileName, std::uint8_t aFlag,
                                    std::int64_t aTotalSize, std::int64_t aChunkSize, std::int64_t aChunkCount) {
  TRequestRecord r;
  r.Put(0, 4, 1);
  r.PutText(4, 50, aCommand);
  r.PutText(55, 255, aFileName);
  r.Bytes[311] = std::byte{aFlag};
  r.Put(312, 8, static_cast<std::uint64_t>(aTotalSize));
  r.Put(320, 8, static_cast<std::uint64_t>(aChunkSize));
  r.Put(328, 8, static_cast<std::uint64_t>(aChunkCount));
  return r;
}

std::uint64_t TRequestRecord::Get(std::size_t aOffset, std::size_t aSize) const {
  std::uint64_t v = 0;
  // Lowest byte first: 0, 0, 4, 0 gives 4 << 16 = 262144.
  for (std::size_t i = 0; i < aSize; ++i) v |= std::uint64_t{static_cast<std::uint8_t>(Bytes[aOffset + i])} << (8 * i);
  return v;
}

void TRequestRecord::Put(std::size_t aOffset, std::size_t aSize, std::uint64_t aValue) {
  for (std::size_t i = 0; i < aSize; ++i) Bytes[aOffset + i] = static_cast<std::byte>(aValue >> (8 * i));
}

std::string TRequestRecord::Text(std::size_t aOffset, std::size_t aMax) const {
  // A length byte of 200 in the 50-character command field reads 50 characters, not the file name
  // behind it.
  const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(Bytes[aOffset]), aMax);
  return plat::Windows1252ToUtf8(
      std::string_view(reinterpret_cast<const char*>(Bytes.data()) + aOffset + 1, n));
}

void TRequestRecord::PutText(std::size_t aOffset, std::size_t aMax, std::string_view aUtf8) {
  const std::string ansi = CutToAnsi(aUtf8, aMax);
  Bytes[aOffset] = static_cast<std::byte>(ansi.size());
  for (std::size_t i = 0; i < ansi.size(); ++i) Bytes[aOffset + 1 + i] = static_cast<std::byte>(ansi[i]);
}

}  // namespace quor
