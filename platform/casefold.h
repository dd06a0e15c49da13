// Case folding of registry names: Unicode simple upper case, one UTF-16 unit at a time.
//
// The table is generated once (casefold_generate.sh) and committed, so that every process folds
// alike whatever its locale (services and CI run in the C locale). Units whose upper case lies
// outside the BMP, and surrogate units, stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace quor::plat {

char16_t FoldUpper(char16_t unit);
std::u16string FoldUpper(std::u16string_view units);

// Whether two UTF-8 names are the same without regard to case, as registry names compare. A
// text that is not valid UTF-8 has no folded form: it is the same only as itself, byte for byte.
bool SameTextIgnoringCase(std::string_view a, std::string_view b);

}  // namespace quor::plat
