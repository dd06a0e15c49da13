// GUIDs in the Windows layout and text form ("{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}").
//
// The text form is 38 characters: braces, upper-case hexadecimal in groups of 8, 4, 4, 4, 12.
// Parsing accepts either case and nothing else (no missing braces, no blanks); a text that is
// not a GUID raises EConvertError, as the platform's conversion does.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/exception.h"

namespace quor::plat {

QUOR_EXCEPTION_CLASS(EConvertError, Exception);

struct TGUID {
  std::uint32_t D1 = 0;
  std::uint16_t D2 = 0;
  std::uint16_t D3 = 0;
  std::array<std::uint8_t, 8> D4{};

  bool IsEmpty() const { return *this == TGUID{}; }
  friend bool operator==(const TGUID&, const TGUID&) = default;
  friend auto operator<=>(const TGUID&, const TGUID&) = default;
};

// A new random (version 4) GUID; raises std::system_error when the system has no randomness.
TGUID CreateGUID();

std::string GUIDToString(const TGUID& aGUID);

// Raises EConvertError "'%s' ist kein gültiger GUID-Wert" for a text that is not a GUID.
TGUID StringToGUID(std::string_view aText);

// Whether the text is a GUID text as StringToGUID accepts it.
bool IsGUIDText(std::string_view aText);

}  // namespace quor::plat
