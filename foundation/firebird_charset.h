// Firebird character-set names and conversion of our UTF-8 text into them.
//
// A connection's lc_ctype decides how the server reads the bytes of a statement; UTF-8 bytes on
// an ISO8859_1 connection would arrive garbled. Names match without regard to case and accept
// the server's usual aliases. A character that the target set cannot hold is an error, never a
// silent '?'.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor {

// The server's canonical name for a character-set name or alias ("iSO8859_1" -> "ISO8859_1",
// "latin1" -> "ISO8859_1", "utf-8" -> "UTF8"); nothing for a name the layer cannot convert to.
std::optional<std::string> FirebirdCharsetName(std::string_view name);

// UTF-8 to the character set; raises EIBClientError naming the set (never the text) when a
// character has no representation there or the input is not UTF-8. NONE and OCTETS pass bytes on.
std::string ToFirebirdCharset(std::string_view utf8, std::string_view charset);

// The character set's bytes to UTF-8; bytes that do not decode raise EIBClientError.
std::string FromFirebirdCharset(std::string_view bytes, std::string_view charset);

}  // namespace quor
