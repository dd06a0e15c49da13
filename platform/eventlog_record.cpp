/*
 * Turns an event entry into one self-contained little-endian byte block and back. Building appends
 * the variable parts behind a zeroed fixed header and fills the header in last, once the offsets
 * and total length are known. Decoding trusts no length or offset: it checks the frame first, then
 * walks the strings and data within the bounds that the frame gives. The total length stands at
 * both ends of a record, and both copies must agree.
 */
#include "platform/eventlog_record.h"

#include "platform/utf16.h"

#include <string>
#include <string_view>

namespace quor::plat {
namespace eventlog_detail {

std::uint32_t Get32(const std::uint8_t* p, std::size_t at) {
  // The top byte is widened to unsigned first, since shifting a byte of 0x80 or more by 24 as an
  // int would reach the sign bit.
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
}

namespace {

// Reads a zero-terminated UTF-16LE string at `pos`, not beyond `end`; false when unterminated.
bool ReadUtf16z(const std::uint8_t* p, std::size_t& pos, std::size_t end, std::string& out) {
  std::u16string units;
  while (true) {
    if (pos + 2 > end) return false;
    const auto u = static_cast<char16_t>(p[pos] | (p[pos + 1] << 8));
    // Moves past the terminator too, so that the next call with the same position reads the
    // following string.
    pos += 2;
    if (u == 0) break;
    units.push_back(u);
  }
  out = Utf16ToUtf8(units);  // unpaired surrogates become U+FFFD
  return true;
}

// Overwrites in place: the buffer must already reach at + 4.
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
std::uint16_t Get16(const std::uint8_t* p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}

// A string ends at its first NUL, as a zero-terminated one would: a NUL kept inside would end it
// early on reading and shift every string after it.
void AppendUtf16z(std::vector<std::uint8_t>& b, std::string_view s) {
  s = s.substr(0, s.find('\0'));
  for (char16_t u : Utf8ToUtf16Lossy(s)) {
    b.push_back(static_cast<std::uint8_t>(u));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

void PadTo4(std::vector<std::uint8_t>& b) {
  while (b.size() % 4) b.push_back(0);
}

}  // namespace

std::vector<std::uint8_t> BuildRawRecord(const EventLogRecord& r) {
  std::size_t units = r.source.size() + r.computer.size() + 2;
  for (const auto& s : r.strings) units += s.size() + 1;
  std::vector<std::uint8_t> b;
  // The spare 12 bytes cover two paddings of at most 3 bytes each and the 4-byte closing length.
  b.reserve(EVENTLOG_RECORD_FIXED_SIZE + 2 * units + r.data.size() + 12);  // UTF-16 never takes more
  b.resize(EVENTLOG_RECORD_FIXED_SIZE, 0);
  AppendUtf16z(b, r.source);
  AppendUtf16z(b, r.computer);
  PadTo4(b);
  const std::size_t sidOffset = b.size();  // no user SID: length 0 at the aligned position
  const std::size_t stringOffset = b.size();
  for (const auto& s : r.strings) AppendUtf16z(b, s);
  const std::size_t dataOffset = b.size();
  b.insert(b.end(), r.data.begin(), r.data.end());
  PadTo4(b);
  // Counts the closing length word itself. With source "App", computer "pc", no strings and no
  // data: 56 + 8 + 6 = 70, padded to 72, so the length is 76.
  const std::uint32_t length = static_cast<std::uint32_t>(b.size() + 4);
  b.resize(length);
  Put32(b, 0, length);
  Put32(b, 4, EVENTLOG_RECORD_SIGNATURE);
  Put32(b, 8, r.number);
  Put32(b, 12, r.time_generated);
  Put32(b, 16, r.time_written);
  Put32(b, 20, r.event_id);
  Put16(b, 24, r.event_type);
  // The count field has 16 bits, so it is capped rather than wrapped; strings past the cap still
  // take up space before the data.
  Put16(b, 26, static_cast<std::uint16_t>(std::min<std::size_t>(r.strings.size(), 0xFFFF)));
  Put16(b, 28, r.category);
  Put16(b, 30, 0);
  Put32(b, 32, 0);
  Put32(b, 36, static_cast<std::uint32_t>(stringOffset));
  Put32(b, 40, 0);
  Put32(b, 44, static_cast<std::uint32_t>(sidOffset));
  Put32(b, 48, static_cast<std::uint32_t>(r.data.size()));
  Put32(b, 52, static_cast<std::uint32_t>(dataOffset));
  Put32(b, length - 4, length);
  return b;
}


}  // namespace eventlog_detail

using namespace eventlog_detail;

bool DecodeEventLogRecord(const void* raw, std::size_t size, EventLogRecord& out) {
  auto* p = static_cast<const std::uint8_t*>(raw);
  if (!p || size < EVENTLOG_RECORD_FIXED_SIZE + 4) return false;
  const std::uint32_t length = Get32(p, 0);
  // The buffer may be larger than the record, but the record may not claim more than the buffer
  // holds.
  if (length > size || length < EVENTLOG_RECORD_FIXED_SIZE + 4 || length % 4) return false;
  if (Get32(p, 4) != EVENTLOG_RECORD_SIGNATURE || Get32(p, length - 4) != length) return false;
  const std::size_t end = length - 4;
  // Reset only once the frame has passed; a failure further down leaves it partly filled, so its
  // contents count only when the result is true.
  out = {};
  out.number = Get32(p, 8);
  out.time_generated = Get32(p, 12);
  out.time_written = Get32(p, 16);
  out.event_id = Get32(p, 20);
  out.event_type = Get16(p, 24);
  out.category = Get16(p, 28);
  std::size_t pos = EVENTLOG_RECORD_FIXED_SIZE;
  if (!ReadUtf16z(p, pos, end, out.source) || !ReadUtf16z(p, pos, end, out.computer)) return false;
  // Taken from the header, because padding may lie between the computer name and the first string.
  std::size_t stringPos = Get32(p, 36);
  if (stringPos > end) return false;
  const std::uint16_t nStrings = Get16(p, 26);
  for (std::uint16_t i = 0; i < nStrings; ++i) {
    std::string s;
    if (!ReadUtf16z(p, stringPos, end, s)) return false;
    out.strings.push_back(std::move(s));
  }
  // Held in 64 bits so that the sum of two 32-bit values cannot wrap past the bounds check.
  const std::uint64_t dataLen = Get32(p, 48), dataOff = Get32(p, 52);
  if (dataLen) {
    if (dataOff + dataLen > end) return false;
    out.data.assign(p + dataOff, p + dataOff + dataLen);
  }
  return true;
}

}  // namespace quor::plat
