// UTF-8 <-> UTF-16: the registry's strings, the event log's records, .reg files and version
// records hold UTF-16; the programs work in UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quor::plat {

// Invalid UTF-8 yields false; unpaired surrogates decode to U+FFFD.
bool Utf8ToUtf16(std::string_view utf8, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view utf16);
// As Utf8ToUtf16, but never fails: each byte that starts no valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16Lossy(std::string_view utf8);

}  // namespace quor::plat
