#include "foundation/toolbox.h"

namespace quor {

namespace {
// Byte length and UTF-16 width of the UTF-8 sequence at `i`; an invalid byte stands alone.
void SequenceAt(std::string_view s, std::size_t i, std::size_t& bytes, std::size_t& units) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (i + need > s.size()) need = 1;
  for (std::size_t k = 1; k < need; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      need = 1;
      break;
    }
  bytes = need;
  units = need == 4 ? 2 : 1;
}
}  // namespace

std::size_t TToolbox::Utf16Length(std::string_view aText) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < aText.size();) {
    std::size_t b, u;
    SequenceAt(aText, i, b, u);
    i += b;
    units += u;
  }
  return units;
}

std::string TToolbox::TrimText(const std::string& aText, std::int32_t aMaxSize,
                               const std::string& aEndEllipsisText) {
  if (aMaxSize < 0) aMaxSize = 0;
  if (Utf16Length(aText) <= static_cast<std::size_t>(aMaxSize)) return aText;
  const auto ellipsis = static_cast<std::int64_t>(Utf16Length(aEndEllipsisText));
  const std::int64_t keep = aMaxSize - ellipsis;
  if (keep <= 0) return aEndEllipsisText;
  std::size_t i = 0;
  std::int64_t units = 0;
  while (i < aText.size()) {
    std::size_t b, u;
    SequenceAt(aText, i, b, u);
    if (units + static_cast<std::int64_t>(u) > keep) break;  // a pair is never split
    i += b;
    units += static_cast<std::int64_t>(u);
  }
  return aText.substr(0, i) + aEndEllipsisText;
}

std::string TToolbox::TrimBlanks(std::string_view aText) {
  std::size_t b = 0, e = aText.size();
  while (b < e && static_cast<unsigned char>(aText[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(aText[e - 1]) <= ' ') --e;
  return std::string(aText.substr(b, e - b));
}

std::string TToolbox::UpperCaseAscii(std::string aText) {
  for (char& c : aText)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return aText;
}

}  // namespace quor
