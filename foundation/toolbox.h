// Small text utilities shared by the service units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

class TToolbox {
 public:
  // Cuts `aText` to `aMaxSize` characters counted in UTF-16 code units: an over-long text
  // becomes its first (aMaxSize - length of the ellipsis) units followed by `aEndEllipsisText`;
  // when aMaxSize is not larger than the ellipsis, the ellipsis alone. A surrogate pair at the
  // cut is dropped whole (the result is then one unit shorter), never split.
  static std::string TrimText(const std::string& aText, std::int32_t aMaxSize,
                              const std::string& aEndEllipsisText);

  // Length in UTF-16 code units (a 4-byte UTF-8 sequence counts 2; an invalid byte counts 1).
  static std::size_t Utf16Length(std::string_view aText);

  // Without the characters up to the blank (controls and spaces) at both ends.
  static std::string TrimBlanks(std::string_view aText);
  // Upper case of the ASCII letters; every other byte kept, so positions stay valid.
  static std::string UpperCaseAscii(std::string aText);
};

}  // namespace quor
