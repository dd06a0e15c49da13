/*
 * Converts text between UTF-8 and the character sets of a Firebird connection, and maps names and
 * aliases to the server's spelling. Each public function first looks its name up in one constant
 * table; the two conversions then pass the entry's codec to iconv, in one direction or the other.
 * An entry with an empty codec name skips iconv, so its bytes come back unchecked. No state is
 * kept between calls: a descriptor is opened and closed within each conversion.
 */
#include "foundation/firebird_charset.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "foundation/firebird_client.h"

namespace quor {

namespace {

struct CharsetEntry {
  const char* name;   // the server's name
  const char* iconv;  // the codec's name; empty: bytes pass unchanged
  // Slots left out of an initializer are null, which is why Find tests an alias before comparing
  // it.
  const char* aliases[3];
};

// Firebird 3's character sets that a codec of the C library covers.
constexpr CharsetEntry kCharsets[] = {
    {"NONE", "", {}},
    {"OCTETS", "", {"BINARY"}},
    {"ASCII", "ASCII", {"ASCII7", "USASCII"}},
    {"UNICODE_FSS", "UTF-8", {"UTF_FSS", "SQL_TEXT"}},
    {"UTF8", "UTF-8", {"UTF-8", "UTF_8"}},
    {"ISO8859_1", "ISO-8859-1", {"ISO88591", "LATIN1"}},
    {"ISO8859_2", "ISO-8859-2", {"ISO88592", "LATIN2"}},
    {"ISO8859_3", "ISO-8859-3", {"ISO88593", "LATIN3"}},
    {"ISO8859_4", "ISO-8859-4", {"ISO88594", "LATIN4"}},
    {"ISO8859_5", "ISO-8859-5", {"ISO88595"}},
    {"ISO8859_6", "ISO-8859-6", {"ISO88596"}},
    {"ISO8859_7", "ISO-8859-7", {"ISO88597"}},
    {"ISO8859_8", "ISO-8859-8", {"ISO88598"}},
    {"ISO8859_9", "ISO-8859-9", {"ISO88599", "LATIN5"}},
    {"ISO8859_13", "ISO-8859-13", {"ISO885913", "LATIN7"}},
    {"WIN1250", "CP1250", {"WIN_1250"}},
    {"WIN1251", "CP1251", {"WIN_1251"}},
    {"WIN1252", "CP1252", {"WIN_1252"}},
    {"WIN1253", "CP1253", {"WIN_1253"}},
    {"WIN1254", "CP1254", {"WIN_1254"}},
    {"WIN1255", "CP1255", {"WIN_1255"}},
    {"WIN1256", "CP1256", {"WIN_1256"}},
    {"WIN1257", "CP1257", {"WIN_1257"}},
    {"WIN1258", "CP1258", {"WIN_1258"}},
    {"DOS437", "CP437", {"DOS_437"}},
    {"DOS737", "CP737", {"DOS_737"}},
    {"DOS775", "CP775", {"DOS_775"}},
    {"DOS850", "CP850", {"DOS_850"}},
    {"DOS852", "CP852", {"DOS_852"}},
    {"DOS857", "CP857", {"DOS_857"}},
    {"DOS858", "CP858", {"DOS_858"}},
    {"DOS860", "CP860", {"DOS_860"}},
    {"DOS861", "CP861", {"DOS_861"}},
    {"DOS862", "CP862", {"DOS_862"}},
    {"DOS863", "CP863", {"DOS_863"}},
    {"DOS864", "CP864", {"DOS_864"}},
    {"DOS865", "CP865", {"DOS_865"}},
    {"DOS866", "CP866", {"DOS_866"}},
    {"DOS869", "CP869", {"DOS_869"}},
    {"KOI8R", "KOI8-R", {"KOI8_R"}},
    {"KOI8U", "KOI8-U", {"KOI8_U"}},
    {"TIS620", "TIS-620", {"TIS_620"}},
    {"BIG_5", "BIG5", {"BIG5", "DOS_950"}},
    {"GB_2312", "GB2312", {"GB2312", "DOS_936"}},
    {"GBK", "GBK", {"WIN_936"}},
    {"GB18030", "GB18030", {}},
    {"KSC_5601", "EUC-KR", {"KSC5601", "DOS_949"}},
    {"SJIS_0208", "SHIFT_JIS", {"SJIS", "DOS_932"}},
    {"EUCJ_0208", "EUC-JP", {"EUCJ"}},
    {"CP943C", "CP943C", {}},
};

// Changes the ASCII letters alone, so the result does not depend on the process locale and other
// bytes stay as they are.
std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return result;
}

// Only the key is folded to upper case, so names and aliases in the table must be written in upper
// case to be found. For example "latin1" becomes "LATIN1", misses every name and matches an alias
// of ISO8859_1. Null means unknown.
const CharsetEntry* Find(std::string_view name) {
  const std::string key = Upper(name);
  for (const CharsetEntry& entry : kCharsets) {
    if (key == entry.name) return &entry;
    for (const char* alias : entry.aliases)
      if (alias && key == alias) return &entry;
  }
  return nullptr;
}

const CharsetEntry& Require(std::string_view charset) {
  const CharsetEntry* entry = Find(charset);
  if (!entry) EIBClientError::RaiseException("Character set {} is not supported", charset);
  return *entry;
}

// iconv with no transliteration: an unrepresentable character stops the conversion (EILSEQ).
bool Convert(const char* to, const char* from, std::string_view input, std::string& output) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The first guess is four output bytes per input byte plus 16, so 5 bytes of input get 36.
  output.assign(input.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(input.data());
  size_t inLeft = input.size();
  char* out = output.data();
  size_t outLeft = output.size();
  bool ok = true;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
      // A full buffer is not a failure: iconv has already advanced both positions past what it
      // converted. The buffer doubles and the loop goes on from there. The write pointer is
      // rebuilt from the count of used bytes because resize may move the storage.
      if (errno == E2BIG) {
        const size_t used = output.size() - outLeft;
        output.resize(output.size() * 2);
        out = output.data() + used;
        outLeft = output.size() - used;
        continue;
      }
      // Any other error ends the conversion, including a multibyte character cut off at the end of
      // the input.
      ok = false;
      break;
    }
  }
  // A call without input makes iconv write what a stateful encoding still needs to return to its
  // initial state.
  if (ok && iconv(cd, nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) ok = false;
  iconv_close(cd);
  // Cuts the unused tail; after a failure the output holds partial data that the callers do not
  // return.
  if (ok) output.resize(output.size() - outLeft);
  return ok;
}

}  // namespace

std::optional<std::string> FirebirdCharsetName(std::string_view name) {
  const CharsetEntry* entry = Find(name);
  if (!entry) return std::nullopt;
  return std::string(entry->name);
}

std::string ToFirebirdCharset(std::string_view utf8, std::string_view charset) {
  const CharsetEntry& entry = Require(charset);
  if (!*entry.iconv) return std::string(utf8);
  std::string output;
  if (!Convert(entry.iconv, "UTF-8", utf8, output))
    EIBClientError::RaiseException(
        "The text holds a character that character set {} cannot represent", entry.name);
  return output;
}

std::string FromFirebirdCharset(std::string_view bytes, std::string_view charset) {
  const CharsetEntry& entry = Require(charset);
  if (!*entry.iconv) return std::string(bytes);
  std::string output;
  if (!Convert("UTF-8", entry.iconv, bytes, output))
    EIBClientError::RaiseException("The text does not decode in character set {}", entry.name);
  return output;
}

}  // namespace quor
