/*
 * Converts text between UTF-8 and Windows-1252 one character at a time, with a small table for
 * 0x80..0x9F and equal numbers elsewhere. Towards Windows-1252, Convert does the work: it decodes
 * a sequence, looks up its byte and, at the first failure, leaves the position in a
 * TWindows1252Miss. The public functions on top of it differ in what they make of that miss: drop
 * it, raise it as an error or return it. The opposite direction looks up each byte and encodes the
 * result as UTF-8.
 */
#include "platform/ansi_codepage.h"

#include <array>

namespace quor::plat {
namespace {

// 0x80..0x9F; the rest of the code page is Latin-1.
constexpr std::array<char16_t, 32> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  //
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  //
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  //
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::optional<unsigned char> ByteOf(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<unsigned char>(c);
  // U+20AC is found at index 0 and gives 0x80. U+0081 finds itself at index 1, while U+0080 is
  // nowhere in the table and has no byte.
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == c) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

// Decodes one UTF-8 sequence at `i`; nullopt for a malformed one (overlong, surrogate, too big).
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // The smallest value that needs each length, indexed by length: 0xC0 0x80 decodes to 0, below
  // 0x80, and is refused.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  // Moved only on success, so after a failure the caller's index still marks the start of the bad
  // sequence.
  i += len;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Converts, or reports where it stopped.
std::optional<std::string> Convert(std::string_view utf8, TWindows1252Miss& miss) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++miss.index) {
    // For "a" followed by U+0100 (two bytes) the miss ends as at 1, end 3, index 1.
    miss.at = miss.end = i;
    auto c = NextCodePoint(utf8, i);
    if (!c) return std::nullopt;
    auto b = ByteOf(*c);
    if (!b) {
      miss.end = i;
      miss.character = c;
      return std::nullopt;
    }
    out += static_cast<char>(*b);
  }
  return out;
}

}  // namespace

std::optional<std::string> TryUtf8ToWindows1252(std::string_view utf8) {
  TWindows1252Miss miss;
  return Convert(utf8, miss);
}

std::string Utf8ToWindows1252(std::string_view utf8) {
  TWindows1252Miss miss;
  auto out = Convert(utf8, miss);
  if (out) return *out;
  if (miss.character)
    ECodePageError::RaiseException("The character U+{:04X} at byte {} has no Windows-1252 code",
                                   static_cast<std::uint32_t>(*miss.character), miss.at);
  ECodePageError::RaiseException("The text is not valid UTF-8 at byte {}", miss.at);
}

std::optional<TWindows1252Miss> FindWindows1252Miss(std::string_view utf8) {
  TWindows1252Miss miss;
  if (Convert(utf8, miss)) return std::nullopt;
  return miss;
}

char32_t Windows1252ToUnicode(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : byte;
}

std::string Windows1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) AppendUtf8(out, Windows1252ToUnicode(static_cast<unsigned char>(b)));
  return out;
}

}  // namespace quor::plat
