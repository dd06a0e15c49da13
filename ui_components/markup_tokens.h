// The markup texts of the window labels, prepared and cut into pieces (Qt-free): words with
// their trailing break character, and tags with their angle brackets.
//
// Preparation, each step over every occurrence and without regard to case: "&&" -> "&" until
// none is left; line feeds removed; "<BR>" upper-cased; carriage returns -> "<BR>"; "&shy;" ->
// U+00AD, "&nbsp;" -> U+00A0; the tags B, U, S, I, "FONT " (with the space) and their closing
// forms upper-cased. Break characters: space, '-' and U+00AD (not U+00A0).
#pragma once

#include <string>
#include <vector>

namespace quor::ui {

inline constexpr char16_t kSoftHyphen = u'\u00AD';
inline constexpr char16_t kNoBreakSpace = u'\u00A0';

struct TMarkupToken {
  std::u16string text;
  bool tag = false;
  bool operator==(const TMarkupToken&) const = default;
};

std::u16string PrepareMarkup(std::u16string text);
// An unclosed "<" makes the rest one text piece; a ">" outside a tag ends a text piece.
std::vector<TMarkupToken> TokenizeMarkup(const std::u16string& prepared);

// The parts of a font tag's attribute list ("<FONT COLOR=#FF0000;FACE=Arial>"): split at ','
// and ';' only, after trimming, dropping the '>', removing '"' and collapsing double spaces.
std::vector<std::u16string> FontTagParts(const std::u16string& tag);

}  // namespace quor::ui
