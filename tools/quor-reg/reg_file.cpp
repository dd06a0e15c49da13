/*
 * Turns .reg text into a list of key and value entries, turns registry keys back into such text,
 * and formats names, types and data for display. Reading runs in stages: bytes are decoded to
 * UTF-8, split into lines, and each value's text becomes a type plus raw data bytes. The first
 * problem ends the parse with a line number, and nothing here writes to the registry. Writing
 * walks a key tree recursively and uses a readable form only where a value's type and data fit it,
 * falling back to a hex list otherwise.
 */
#include "tools/quor-reg/reg_file.h"

#include "platform/ansi_codepage.h"
#include "platform/utf16.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace quor::regtool {

using namespace quor::plat;

namespace {

// The cast to unsigned char matters: toupper is undefined for negative values, which bytes of
// non-ASCII UTF-8 text become where char is signed.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Strips spaces and tabs only, so a carriage return has to be removed before a line gets here.
// Text made of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string HexUpper(const std::vector<std::uint8_t>& data) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (auto b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reads from the last byte down, so {0x10, 0x27, 0, 0} gives 0x2710. More than 8 bytes would shift
// the high ones out; callers check for a size of 4 or 8 first.
std::uint64_t LittleEndian(const std::vector<std::uint8_t>& d) {
  std::uint64_t v = 0;
  for (std::size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
  return v;
}

// Pairs bytes low first, so {0x41, 0x00} becomes u'A'. An odd last byte is left out, which is why
// IsPlainString tests for an even size beforehand.
std::u16string Units(const std::vector<std::uint8_t>& b) {
  std::u16string u;
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) u.push_back(static_cast<char16_t>(b[i] | (b[i + 1] << 8)));
  return u;
}

// A REG_SZ that a quoted .reg string reproduces byte for byte.
bool IsPlainString(const RegistryValue& v) {
  if (v.type != REG_SZ || v.data.size() < 2 || v.data.size() % 2) return false;
  std::u16string u = Units(v.data);
  // Data without a terminating NUL must go out as hex, since a quoted string has no way to say
  // that the terminator is absent.
  if (u.back() != 0) return false;
  u.pop_back();
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    // A further NUL would end the string early, and a line break would split the quoted text over
    // two lines of the file.
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate counts only with a low one right after it. Unpaired units have no valid
      // UTF-8 form, so quoting them would change the data.
      if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

// Escapes the same two characters that ReadQuoted unescapes: C:\a is written as "C:\\a".
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// name=hex(..):xx,xx,... with the editor's continuation lines of at most 80 characters.
std::string HexLine(const std::string& head, const std::vector<std::uint8_t>& data) {
  static const char* kDigits = "0123456789abcdef";
  std::string out = head;
  std::size_t lineLen = head.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
      ++lineLen;
      // Asks whether two more digits fit; if not, the line ends after the comma with a backslash.
      // A continuation line starts at length 2 and grows by 3 per byte, so after 25 bytes it
      // stands at 77 and breaks, 78 characters with the backslash. The first byte stays on the
      // head's line however long the head is.
      if (lineLen + 2 > 77) {
        out += "\\\r\n  ";
        lineLen = 2;
      }
    }
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
    lineLen += 2;
  }
  return out;
}

// Chooses the most readable form that fits the data. A REG_DWORD of 4 bytes such as 1f 00 00 00
// becomes dword:0000001f, but one of any other length is written as hex(4). A REG_SZ that fails
// IsPlainString becomes hex(1). The type in the parentheses is itself hexadecimal, so type 11
// appears as hex(b).
std::string ValueLine(const RegistryValue& v) {
  std::string name = v.name.empty() ? "@" : Quote(v.name);
  if (IsPlainString(v)) return name + "=" + Quote(DecodeRegString(v.data));
  if (v.type == REG_DWORD && v.data.size() == 4)
    return name + "=" + fmt::format("dword:{:08x}", static_cast<std::uint32_t>(LittleEndian(v.data)));
  if (v.type == REG_BINARY) return HexLine(name + "=hex:", v.data);
  return HexLine(name + fmt::format("=hex({:x}):", v.type), v.data);
}

// ------------------------------------------------------------------------------------------
// Parsing.

struct Cursor {
  // Held by reference, so the string must outlive the cursor and stay unchanged while it is in
  // use.
  const std::string& s;
  std::size_t pos = 0;
  bool AtEnd() const { return pos >= s.size(); }
  void SkipBlanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
};

// A quoted string with \\ and \" escapes; pos at the opening quote.
std::optional<std::string> ReadQuoted(Cursor& c) {
  // Failure is nullopt, which keeps it apart from a valid empty string "". On success pos stands
  // just after the closing quote, so the caller can check what follows.
  if (c.AtEnd() || c.s[c.pos] != '"') return std::nullopt;
  ++c.pos;
  std::string out;
  while (!c.AtEnd()) {
    char ch = c.s[c.pos++];
    if (ch == '"') return out;
    if (ch == '\\' && !c.AtEnd()) {
      char next = c.s[c.pos];
      if (next == '\\' || next == '"') {
        out.push_back(next);
        ++c.pos;
        continue;
      }
      // A NUL cannot stand in a quoted string: it would cut the string short.
      if (next == '0') return std::nullopt;
    }
    // A backslash before any other character is kept as it is: \t in the file stays two
    // characters.
    out.push_back(ch);
  }
  return std::nullopt;
}

// What a line holds: "" for a comment line ("#" or ";" first), else the text before a ";" that
// stands outside quotes, trimmed.
std::string LineContent(const std::string& line) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == '#') return "";
  bool quoted = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // Skips the escaped character, so that \" does not end the quoted part and a ';' after it
    // still counts as data.
    if (quoted && t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      quoted = !quoted;
    } else if (t[i] == ';' && !quoted) {
      return Trim(t.substr(0, i));
    }
  }
  return t;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads comma-separated pairs of exactly two digits, with blanks allowed around each pair. An
// empty list is valid and gives no bytes; "1,2" fails because each byte needs both digits. On
// failure, out may hold the bytes read so far.
bool ParseHexList(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  std::string t = Trim(text);
  if (t.empty()) return true;
  std::size_t pos = 0;
  while (true) {
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos + 2 > t.size()) return false;
    int hi = HexDigit(t[pos]), lo = HexDigit(t[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    pos += 2;
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    if (pos == t.size()) return true;
    if (t[pos] != ',') return false;
    ++pos;
    while (pos < t.size() && (t[pos] == ' ' || t[pos] == '\t')) ++pos;
    // Accepting this lets a list cut off after "01,02,\" at the end of the file still give its two
    // bytes.
    if (pos == t.size()) return true;  // a trailing comma
  }
}

// ANSI bytes of a REGEDIT4 hex(2)/hex(7) value as the UTF-16LE the registry keeps.
std::vector<std::uint8_t> AnsiToUtf16Bytes(const std::vector<std::uint8_t>& ansi) {
  std::vector<std::uint8_t> out;
  for (auto b : ansi) {
    char32_t cp = Windows1252ToUnicode(b);  // always in the BMP
    out.push_back(static_cast<std::uint8_t>(cp & 0xFF));
    out.push_back(static_cast<std::uint8_t>(cp >> 8));
  }
  return out;
}

bool ParseValueData(const std::string& text, bool regedit4, RegFileValue& v, std::string& why) {
  std::string t = Trim(text);
  // A bare minus marks the value for deletion; type and data keep their defaults.
  if (t == "-") {
    v.remove = true;
    return true;
  }
  if (!t.empty() && t[0] == '"') {
    Cursor c{t};
    auto s = ReadQuoted(c);
    c.SkipBlanks();
    // Nothing but blanks may follow the closing quote. Comments were already cut off by
    // LineContent.
    if (!s || !c.AtEnd()) {
      why = "malformed string data";
      return false;
    }
    v.type = REG_SZ;
    v.data = EncodeRegString(*s);
    return true;
  }
  // Lowercasing works byte by byte and keeps the length, so an offset found in t is valid in lower
  // too.
  std::string lower = t;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.rfind("dword:", 0) == 0) {
    std::string digits = Trim(t.substr(6));
    // One to eight hex digits always fit in 32 bits, so the stoul below cannot throw and the cast
    // loses nothing.
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char ch) { return HexDigit(ch) >= 0; })) {
      why = "malformed dword data";
      return false;
    }
    v.type = REG_DWORD;
    v.data = EncodeRegDword(static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16)));
    return true;
  }
  if (lower.rfind("hex", 0) == 0) {
    std::size_t colon = t.find(':');
    if (colon == std::string::npos) {
      why = "malformed hex data";
      return false;
    }
    std::string head = lower.substr(0, colon);
    std::uint32_t type = REG_BINARY;
    if (head != "hex") {
      // Six characters is the shortest form with a type, as in hex(2). For that head the substr
      // below starts at 4 and takes 6 - 5 = 1 character, "2".
      if (head.size() < 6 || head.rfind("hex(", 0) != 0 || head.back() != ')') {
        why = "malformed hex type";
        return false;
      }
      std::string num = head.substr(4, head.size() - 5);
      if (num.empty() || num.size() > 8 ||
          !std::all_of(num.begin(), num.end(), [](char ch) { return HexDigit(ch) >= 0; })) {
        why = "malformed hex type";
        return false;
      }
      type = static_cast<std::uint32_t>(std::stoul(num, nullptr, 16));
    }
    if (!ParseHexList(t.substr(colon + 1), v.data)) {
      why = "malformed hex bytes";
      return false;
    }
    // REGEDIT4 strings are ANSI; the registry keeps them as UTF-16 with their terminating NUL,
    // which a hand-written list of bytes often leaves out.
    if (regedit4 && (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
      v.data = AnsiToUtf16Bytes(v.data);
      if (v.data.size() >= 2 && (v.data[v.data.size() - 2] != 0 || v.data.back() != 0)) v.data.insert(v.data.end(), {0, 0});
    }
    // The type is stored as given, with no check that the data's length suits it: hex(4) with
    // three bytes is accepted and kept.
    v.type = type;
    return true;
  }
  why = "unknown value data";
  return false;
}

// The first unpaired surrogate, as "line N: ..."; "" when the units are valid UTF-16. Decoding one
// to U+FFFD would let two distinct names collapse into one, and one value overwrite another.
std::string UnpairedSurrogate(const std::u16string& u) {
  // Counts from 1 by line feeds, which matches the numbers ParseRegFile reports for its own
  // errors.
  std::size_t line = 1;
  for (std::size_t i = 0; i < u.size(); ++i) {
    char16_t c = u[i];
    if (c == u'\n') ++line;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return fmt::format("line {}: not valid UTF-16 (unpaired surrogate 0x{:04X})", line, static_cast<unsigned>(c));
    }
  }
  return "";
}

// False with "line N: reason" in error when the text cannot be decoded without loss.
bool DecodeFileText(const std::vector<std::uint8_t>& bytes, std::string& text, bool& regedit4, std::string& error) {
  regedit4 = false;
  // The FF FE byte order mark selects UTF-16LE. The loop starts at 2 so that the mark does not end
  // up in front of the header and spoil its comparison.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    std::u16string u;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      u.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    error = UnpairedSurrogate(u);
    if (!error.empty()) return false;
    text = Utf16ToUtf8(u);
    return true;
  }
  std::string raw(bytes.begin(), bytes.end());
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0) raw.erase(0, 3);
  std::string first = raw.substr(0, raw.find('\n'));
  if (!first.empty() && first.back() == '\r') first.pop_back();
  // The header has to be looked at before decoding, because it decides the code page: REGEDIT4
  // text is read as Windows-1252 even if its bytes would also be valid UTF-8.
  if (Trim(first) == "REGEDIT4") {
    regedit4 = true;
    text = Windows1252ToUtf8(raw);
    return true;
  }
  std::u16string probe;
  // probe is only a validity test. Text that is not valid UTF-8 is taken as Windows-1252 instead
  // of being refused.
  text = Utf8ToUtf16(raw, probe) ? raw : Windows1252ToUtf8(raw);
  return true;
}

// What the registry would refuse in a name, said before anything is applied.
std::string NameProblem(const std::string& name, std::size_t maxUnits, const char* what) {
  if (name.find('\0') != std::string::npos) return fmt::format("NUL character in a {} name", what);
  // The limit is in UTF-16 units, not UTF-8 bytes: é is two bytes but counts as 1, and a character
  // outside the BMP counts as 2.
  if (Utf8ToUtf16Lossy(name).size() > maxUnits) return fmt::format("{} name longer than {} characters", what, maxUnits);
  return "";
}

// Empty components are skipped, as the registry skips them.
std::string KeyPathProblem(const std::string& path) {
  std::size_t depth = 0, pos = 0;
  while (pos <= path.size()) {
    std::size_t end = std::min(path.find('\\', pos), path.size());
    // Only components with text count towards the depth, so A\\B with a doubled separator is two
    // levels deep.
    if (end > pos) {
      if (std::string why = NameProblem(path.substr(pos, end - pos), kMaxKeyNameUnits, "key"); !why.empty()) return why;
      ++depth;
    }
    pos = end + 1;
  }
  if (depth > kMaxKeyDepth) return fmt::format("key nested deeper than {} levels", kMaxKeyDepth);
  return "";
}

}  // namespace

// Takes only the two roots below, by short or long name. "hklm\Software\X\" gives
// HKEY_LOCAL_MACHINE and "Software\X". On failure hive is untouched, but path has already been
// overwritten.
bool ParseKeyName(const std::string& text, Hive& hive, std::string& path) {
  std::string s = text;
  while (!s.empty() && s.back() == '\\') s.pop_back();
  auto slash = s.find('\\');
  std::string root = Upper(s.substr(0, slash));
  path = slash == std::string::npos ? "" : s.substr(slash + 1);
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") {
    hive = HKEY_LOCAL_MACHINE;
  } else if (root == "HKCU" || root == "HKEY_CURRENT_USER") {
    hive = HKEY_CURRENT_USER;
  } else {
    return false;
  }
  return true;
}

std::string FullKeyName(Hive hive, const std::string& path) {
  return path.empty() ? HiveLongName(hive) : std::string(HiveLongName(hive)) + "\\" + path;
}

std::string TypeName(std::uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return "REG_LINK";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case 8: return "REG_RESOURCE_LIST";
    case 9: return "REG_FULL_RESOURCE_DESCRIPTOR";
    case 10: return "REG_RESOURCE_REQUIREMENTS_LIST";
    case REG_QWORD: return "REG_QWORD";
    default: return fmt::format("0x{:x}", type);
  }
}

// Ignores case by comparing against TypeName, and knows only the types listed here. The result for
// no match is 0xFFFFFFFF, which stays distinct from REG_NONE, whose value is 0.
std::uint32_t TypeFromName(const std::string& name) {
  std::string u = Upper(name);
  for (std::uint32_t t : {REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ, REG_QWORD, REG_NONE})
    if (u == TypeName(t)) return t;
  return 0xFFFFFFFFu;
}

// Numbers are shown in hex without leading zeros, so a REG_DWORD of 0a 00 00 00 prints as 0xa. A
// number with the wrong size leaves the switch and is shown as plain hex bytes, like the types
// without a case of their own.
std::string FormatQueryData(const RegistryValue& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return DecodeRegString(v.data);
    case REG_MULTI_SZ: {
      std::string out;
      for (const auto& s : DecodeRegMultiString(v.data)) {
        if (!out.empty()) out += "\\0";
        out += s;
      }
      return out;
    }
    case REG_DWORD:
      if (v.data.size() == 4) return fmt::format("0x{:x}", LittleEndian(v.data));
      break;
    case REG_QWORD:
      if (v.data.size() == 8) return fmt::format("0x{:x}", LittleEndian(v.data));
      break;
    default:
      break;
  }
  return HexUpper(v.data);
}

// Entries are kept in file order, and a key named twice gives two entries. On failure keys still
// holds what was read before the bad line, so the result must be checked before keys is used.
bool ParseRegFile(const std::vector<std::uint8_t>& bytes, std::vector<RegFileKey>& keys, std::string& error) {
  keys.clear();
  std::string text;
  bool regedit4 = false;
  if (!DecodeFileText(bytes, text, regedit4, error)) return false;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // The comparison is <= so that text after the last line feed, even if empty, becomes a line;
  // empty text therefore gives one empty line.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  auto fail = [&](std::size_t index, const std::string& why) {
    error = fmt::format("line {}: {}", index + 1, why);
    return false;
  };
  if (lines.empty()) return fail(0, "empty file");
  // The header must be the very first line; a blank line or comment before it makes the file fail.
  std::string header = Trim(lines[0]);
  if (header != "Windows Registry Editor Version 5.00" && header != "REGEDIT4")
    return fail(0, "not a registry file (no \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\" header)");

  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = Trim(lines[i]);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A key name may hold ';': its line is taken whole.
    if (line[0] == '[') {
      if (line.back() != ']') return fail(i, "key name without closing ']'");
      std::string name = line.substr(1, line.size() - 2);
      RegFileKey k;
      // A minus right after the bracket, as in [-HKCU\Software\X], asks for the key to be deleted.
      // It has to go before ParseKeyName, which would otherwise see "-HKCU" as the root.
      if (!name.empty() && name[0] == '-') {
        k.remove = true;
        name.erase(0, 1);
      }
      if (!ParseKeyName(name, k.hive, k.path))
        return fail(i, "unsupported root key in [" + name + "]");
      if (std::string why = KeyPathProblem(k.path); !why.empty()) return fail(i, why);
      if (k.remove && k.path.empty()) return fail(i, "a root key cannot be deleted");
      keys.push_back(std::move(k));
      continue;
    }
    line = LineContent(line);
    if (line.empty() || (line[0] != '"' && line[0] != '@')) return fail(i, "unexpected text");
    // Remembers where the value began, since reading continuation lines moves i; errors in the
    // joined data are reported at this line.
    const std::size_t first = i;
    // Values belong to the latest key line, and a key marked for deletion cannot take any.
    if (keys.empty() || keys.back().remove) return fail(first, "value outside a key");
    RegFileValue v;
    Cursor c{line};
    if (line[0] == '@') {
      ++c.pos;
    } else {
      auto name = ReadQuoted(c);
      if (!name) return fail(first, "malformed value name");
      // An empty quoted name is accepted and means the same as '@', the default value.
      v.name = *name;
      if (std::string why = NameProblem(v.name, kMaxValueNameUnits, "value"); !why.empty()) return fail(first, why);
    }
    c.SkipBlanks();
    if (c.AtEnd() || line[c.pos] != '=') return fail(first, "'=' expected");
    std::string data = Trim(line.substr(c.pos + 1));
    // Only hex data may continue. In other data a final backslash stays part of the text and is
    // left for ParseValueData to judge.
    if (Upper(data.substr(0, 3)) == "HEX") {
      // Hex data continues over lines ending in '\'; blank and comment lines between them are
      // skipped, and a file that ends after a '\' keeps what was read.
      while (!data.empty() && data.back() == '\\') {
        data.pop_back();
        std::string next;
        while (i + 1 < lines.size() && (next = LineContent(lines[i + 1])).empty()) ++i;
        if (i + 1 >= lines.size()) break;
        ++i;
        // Without this check "01\" followed by ",02" would join into the valid list 01,02. The
        // error names the continuation line, not the value's first line.
        if (next[0] == ',') return fail(i, "continuation line begins with ','");
        if (next == "\\") return fail(i, "continuation line holds only '\\'");
        data += next;
      }
    }
    std::string why;
    if (!ParseValueData(data, regedit4, v, why)) return fail(first, why);
    keys.back().values.push_back(std::move(v));
  }
  return true;
}

// A depth equal to kMaxKeyDepth still passes. Going beyond it throws instead of returning an error
// code, so callers of ExportTree have to expect both.
void CheckWalkDepth(Hive hive, std::size_t depthBelowKey) {
  if (depthBelowKey > kMaxKeyDepth)
    throw std::runtime_error(fmt::format("registry hive {} is damaged: keys nested deeper than {} levels",
                                         HiveFilePath(hive).string(), kMaxKeyDepth));
}

namespace {

long ExportTreeFrom(const RegistryKey& key, Hive hive, std::string& text, std::size_t depth) {
  CheckWalkDepth(hive, depth);
  std::string path;
  // The path comes from the key itself, so the exported name does not depend on how the caller
  // spelled it.
  if (long rc = key.QueryPath(path)) return rc;
  text += "[" + FullKeyName(hive, path) + "]\r\n";
  std::vector<RegistryValue> values;
  if (long rc = key.GetValues(values)) return rc;
  // The default value comes first, as the editor writes it.
  std::stable_partition(values.begin(), values.end(), [](const RegistryValue& v) { return v.name.empty(); });
  for (const auto& v : values) text += ValueLine(v) + "\r\n";
  text += "\r\n";
  std::vector<std::string> subKeys;
  if (long rc = key.GetSubKeyNames(subKeys)) return rc;
  for (const auto& name : subKeys) {
    RegistryKey sub;
    if (long rc = key.OpenSubKey(name, KEY_READ, sub)) return rc;
    // Depth first: a subkey's whole tree is written before its next sibling. An error passes
    // straight up through all levels, and text keeps what was appended until then.
    if (long rc = ExportTreeFrom(sub, hive, text, depth + 1)) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace

// Appends to text without clearing it and adds no header line, although ParseRegFile requires one
// at the start of a file.
long ExportTree(const RegistryKey& key, Hive hive, std::string& text) { return ExportTreeFrom(key, hive, text, 0); }

// The mark FF FE goes first, which is what DecodeFileText looks for. Each unit follows low byte
// first, so 'A' becomes 41 00. Line ends are not converted; the text must already have CR LF.
std::vector<std::uint8_t> EncodeUtf16File(const std::string& utf8) {
  std::vector<std::uint8_t> out{0xFF, 0xFE};
  std::u16string u;
  if (!Utf8ToUtf16(utf8, u)) {
    auto bytes = EncodeRegString(utf8);  // lossy path; drop the terminator
    bytes.resize(bytes.size() - 2);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  }
  for (char16_t c : u) {
    out.push_back(static_cast<std::uint8_t>(c & 0xFF));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

}  // namespace quor::regtool
