// Registry value data in the Windows layouts: REG_SZ and REG_MULTI_SZ as zero-terminated UTF-16LE
// (unpaired surrogates of a stored value read as U+FFFD), REG_DWORD and REG_QWORD little-endian.
#include "platform/registry.h"

#include "platform/utf16.h"

namespace quor::plat {

namespace {
void AppendUnitsLE(std::vector<std::uint8_t>& out, std::u16string_view u) {
  for (char16_t c : u) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
}

// Joins byte pairs with the low byte first; a trailing odd byte has no partner and is dropped, so
// 5 bytes give 2 units.
std::u16string UnitsFromLE(std::span<const std::uint8_t> b) {
  std::u16string u;
  u.reserve(b.size() / 2);
  for (std::size_t i = 0; i + 1 < b.size(); i += 2)
    u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return u;
}
}  // namespace

std::vector<std::uint8_t> EncodeRegString(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  AppendUnitsLE(out, Utf8ToUtf16Lossy(utf8));
  out.push_back(0);
  out.push_back(0);
  return out;
}

// Cuts at the first NUL and ignores what follows it. Data without a terminator is taken whole, and
// empty data gives an empty string.
std::string DecodeRegString(std::span<const std::uint8_t> bytes) {
  std::u16string u = UnitsFromLE(bytes);
  auto z = u.find(u'\0');
  if (z != std::u16string::npos) u.resize(z);
  return Utf16ToUtf8(u);
}

// Ends each item with a NUL unit and the list with one more: {"a", "b"} gives 61 00 00 00 62 00 00
// 00 00 00, and an empty list just 00 00.
std::vector<std::uint8_t> EncodeRegMultiString(const std::vector<std::string>& items) {
  std::vector<std::uint8_t> out;
  for (const auto& s : items) {
    AppendUnitsLE(out, Utf8ToUtf16Lossy(s));
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

std::vector<std::string> DecodeRegMultiString(std::span<const std::uint8_t> bytes) {
  std::u16string u = UnitsFromLE(bytes);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < u.size()) {
    auto z = u.find(u'\0', pos);
    // The last item may lack its terminator: it then runs to the end of the data, and pos passes
    // u.size(), which ends the loop.
    if (z == std::u16string::npos) z = u.size();
    if (z == pos) break;  // the empty string ends the list
    out.push_back(Utf16ToUtf8(std::u16string_view(u).substr(pos, z - pos)));
    pos = z + 1;
  }
  return out;
}

// Each cast keeps the low byte of the shifted value, so 0x12345678 gives 78 56 34 12 whatever the
// machine's byte order.
std::vector<std::uint8_t> EncodeRegDword(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> EncodeRegQword(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace quor::plat
