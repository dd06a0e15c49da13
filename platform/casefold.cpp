#include "platform/casefold.h"

#include <array>

#include "platform/casefold_table.h"
#include "platform/utf16.h"

namespace quor::plat {

namespace {
// A full 64K map: one indexed load per unit on the hot path of every name comparison. Built by
// the compiler: it lies in the program's read-only data, where only the pages a process reads
// take memory (shared by every process of the program), and nothing destroys it at exit while
// threads may still compare names.
constexpr std::array<char16_t, 0x10000> MakeUpperMap() {
  std::array<char16_t, 0x10000> m{};
  for (unsigned u = 0; u < 0x10000; ++u) m[u] = static_cast<char16_t>(u);
  for (unsigned i = 0; i < casefold_detail::kUpperPairCount; ++i)
    m[casefold_detail::kUpperPairs[i][0]] = casefold_detail::kUpperPairs[i][1];
  return m;
}
constexpr std::array<char16_t, 0x10000> kUpperMap = MakeUpperMap();

const std::array<char16_t, 0x10000>& UpperMap() { return kUpperMap; }
}  // namespace

char16_t FoldUpper(char16_t unit) { return UpperMap()[unit]; }

std::u16string FoldUpper(std::u16string_view units) {
  const auto& map = UpperMap();
  std::u16string out(units.size(), u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) out[i] = map[units[i]];
  return out;
}

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  std::u16string ua, ub;
  if (!Utf8ToUtf16(a, ua) || !Utf8ToUtf16(b, ub) || ua.size() != ub.size()) return false;
  const auto& map = UpperMap();
  for (std::size_t i = 0; i < ua.size(); ++i)
    if (map[ua[i]] != map[ub[i]]) return false;
  return true;
}

}  // namespace quor::plat
