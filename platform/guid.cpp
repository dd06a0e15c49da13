#include "platform/guid.h"

#include <pthread.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

namespace quor::plat {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Positions of the 32 hex digits in the 38-character text.
bool ParseGUID(std::string_view t, TGUID& g) {
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' ||
      t[19] != '-' || t[24] != '-')
    return false;
  std::uint8_t bytes[16];
  int n = 0;
  for (std::size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    int hi = HexValue(t[i]), lo = HexValue(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    ++i;
  }
  g.D1 = std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 | bytes[3];
  g.D2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  g.D3 = static_cast<std::uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.D4[static_cast<std::size_t>(i)] = bytes[8 + i];
  return true;
}

}  // namespace

namespace {

// Randomness fetched ahead, a kilobyte at a time: a load of a thousand connections made a
// thousand system calls for the GUIDs of its new items alone. Each thread has its own (taken
// on its first GUID); a forked child drops what it inherited, so that it never hands out the
// GUIDs its parent hands out next.
struct RandomAhead {
  std::uint8_t bytes[1024];
  std::size_t used = sizeof bytes;
};
thread_local std::unique_ptr<RandomAhead> tlsRandom;

void Fill(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t r = getrandom(out + got, size - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(r);
  }
}

void TakeRandom(std::uint8_t* out, std::size_t size) {
  static const bool dropInChild =
      ::pthread_atfork(nullptr, nullptr, [] { if (tlsRandom) tlsRandom->used = sizeof tlsRandom->bytes; }) == 0;
  if (!dropInChild) return Fill(out, size);
  if (!tlsRandom) tlsRandom = std::make_unique<RandomAhead>();
  RandomAhead& r = *tlsRandom;
  if (sizeof r.bytes - r.used < size) {
    Fill(r.bytes, sizeof r.bytes);
    r.used = 0;
  }
  std::memcpy(out, r.bytes + r.used, size);
  std::memset(r.bytes + r.used, 0, size);  // handed out once
  r.used += size;
}

}  // namespace

TGUID CreateGUID() {
  std::uint8_t b[16];
  TakeRandom(b, sizeof b);
  TGUID g;
  g.D1 = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
  g.D2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  g.D3 = static_cast<std::uint16_t>(((b[6] << 8 | b[7]) & 0x0FFF) | 0x4000);
  for (int i = 0; i < 8; ++i) g.D4[static_cast<std::size_t>(i)] = b[8 + i];
  g.D4[0] = static_cast<std::uint8_t>((g.D4[0] & 0x3F) | 0x80);
  return g;
}

std::string GUIDToString(const TGUID& g) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", g.D1,
                     g.D2, g.D3, g.D4[0], g.D4[1], g.D4[2], g.D4[3], g.D4[4], g.D4[5], g.D4[6], g.D4[7]);
}

TGUID StringToGUID(std::string_view aText) {
  TGUID g;
  if (!ParseGUID(aText, g)) EConvertError::RaiseException("'{}' ist kein gültiger GUID-Wert", aText);
  return g;
}

bool IsGUIDText(std::string_view aText) {
  TGUID g;
  return ParseGUID(aText, g);
}

}  // namespace quor::plat
