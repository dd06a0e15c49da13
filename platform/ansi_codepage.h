// The ANSI code page: Windows-1252, the 8-bit code page in which stored values were made.
//
// Every one of the 256 bytes maps to one Unicode character and back: the five bytes the code
// page leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same
// number, as Windows converts them. So bytes -> text -> bytes is the identity, while a text
// with a character outside the code page cannot be converted and is an error, never silently
// replaced (a replaced character would store a different secret than the one typed).
#pragma once

#include "platform/exception.h"

#include <optional>
#include <string>
#include <string_view>

namespace quor::plat {

QUOR_EXCEPTION_CLASS(ECodePageError, Exception);

// UTF-8 text to Windows-1252 bytes; nullopt when the text holds a character the code page
// lacks or is not valid UTF-8.
std::optional<std::string> TryUtf8ToWindows1252(std::string_view utf8);

// As above; raises ECodePageError naming the first character that does not fit.
std::string Utf8ToWindows1252(std::string_view utf8);

// Where a text stops converting: the character's bytes [at, end) and its position among the
// text's characters (from 0); no character where the text is not valid UTF-8 (then end == at).
struct TWindows1252Miss {
  std::size_t at = 0;
  std::size_t end = 0;
  std::size_t index = 0;
  std::optional<char32_t> character;
};

// The first character that does not convert; nullopt when the whole text converts.
std::optional<TWindows1252Miss> FindWindows1252Miss(std::string_view utf8);

// Windows-1252 bytes to UTF-8 text; never fails.
std::string Windows1252ToUtf8(std::string_view bytes);

// The Unicode character of one Windows-1252 byte.
char32_t Windows1252ToUnicode(unsigned char byte);

}  // namespace quor::plat
