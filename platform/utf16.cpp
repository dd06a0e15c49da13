/*
 * Converts text between UTF-8 and UTF-16, one code point per loop pass. The strict decoder rejects
 * malformed input, and the encoder replaces a surrogate it cannot pair. The lossy decoder is built
 * on the strict one: it tries the whole text first and works through short slices only when that
 * fails.
 */
#include "platform/utf16.h"

#include <cstdint>

namespace quor::plat {

// On false, out still holds what was decoded before the bad sequence, so it is no result.
bool Utf8ToUtf16(std::string_view s, std::u16string& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    std::uint32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      len = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      len = 3;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each sequence length, indexed by len. Overlong forms fail here: C0
    // 80 decodes to 0, below 0x80.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which gives the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

std::string Utf16ToUtf8(std::u16string_view u) {
  std::string out;
  out.reserve(u.size());
  for (std::size_t i = 0; i < u.size(); ++i) {
    std::uint32_t cp = u[i];
    // The i + 1 test keeps a high surrogate at the very end from reading past the view; it becomes
    // U+FFFD below.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string Utf8ToUtf16Lossy(std::string_view s) {
  std::u16string u;
  if (Utf8ToUtf16(s, u)) return u;
  // Invalid bytes become U+FFFD one by one, valid runs are kept.
  u.clear();
  std::size_t i = 0;
  while (i < s.size()) {
    // The slice grows from one to four bytes until it decodes, so a success is exactly one code
    // point. A truncated E2 82 at the end fails at both lengths and yields two U+FFFD.
    std::size_t j = i + 1;
    std::u16string part;
    while (j <= s.size() && j - i <= 4 && !Utf8ToUtf16(s.substr(i, j - i), part)) ++j;
    if (j <= s.size() && j - i <= 4) {
      u += part;
      i = j;
    } else {
      u.push_back(0xFFFD);
      ++i;
    }
  }
  return u;
}

}  // namespace quor::plat
