/*
 * Brings label markup into one spelling and cuts it into tokens, with no state kept between calls.
 * PrepareMarkup resolves entities, line breaks and the case of known tags, TokenizeMarkup splits
 * that result into words and tags, and FontTagParts takes a single font tag apart. Preparation has
 * to come first, because the layout compares tags in exact upper case.
 */
#include "ui_components/markup_tokens.h"

#include <algorithm>

namespace quor::ui {
namespace {

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// Replaces every occurrence of `what` (ASCII, compared without case) by `with`.
std::u16string ReplaceText(const std::u16string& s, const std::u16string& what, const std::u16string& with) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool match = i + what.size() <= s.size();
    for (std::size_t k = 0; match && k < what.size(); ++k) match = UpperAscii(s[i + k]) == UpperAscii(what[k]);
    // An empty pattern would match without moving i forward, so it counts as no match and the
    // character is copied.
    if (match && !what.empty()) {
      out += with;
      i += what.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool IsBreak(char16_t c) { return c == u' ' || c == u'-' || c == kSoftHyphen; }

std::u16string Trim(const std::u16string& s) {
  const auto b = s.find_first_not_of(u' ');
  if (b == std::u16string::npos) return {};
  return s.substr(b, s.find_last_not_of(u' ') - b + 1);
}

}  // namespace

std::u16string PrepareMarkup(std::u16string text) {
  while (text.find(u"&&") != std::u16string::npos) text = ReplaceText(text, u"&&", u"&");
  text.erase(std::remove(text.begin(), text.end(), u'\n'), text.end());
  // Replacing a tag by itself changes only its case, since the search ignores case.
  text = ReplaceText(text, u"<BR>", u"<BR>");
  text = ReplaceText(text, u"\r", u"<BR>");
  text = ReplaceText(text, u"&shy;", std::u16string(1, kSoftHyphen));
  text = ReplaceText(text, u"&nbsp;", std::u16string(1, kNoBreakSpace));
  for (const char16_t* tag : {u"<B>", u"<U>", u"<S>", u"<I>", u"<FONT ", u"</B>", u"</U>", u"</S>", u"</I>", u"</FONT>"})
    text = ReplaceText(text, tag, tag);
  return text;
}

std::vector<TMarkupToken> TokenizeMarkup(const std::u16string& prepared) {
  std::vector<TMarkupToken> out;
  std::u16string cur;
  bool inTag = false;
  for (char16_t c : prepared) {
    // Inside a tag nothing splits, so a font tag stays whole; outside, "a-b c" gives "a-", "b "
    // and "c".
    if (!inTag && IsBreak(c)) {
      cur += c;
      out.push_back({std::move(cur), false});
      cur.clear();
    } else if (c == u'<') {
      if (!cur.empty()) out.push_back({std::move(cur), false});
      cur.assign(1, u'<');
      inTag = true;
    } else if (c == u'>') {
      // "a>" without a '<' is flagged as a tag too; ProcessPiece turns tags it does not know back
      // into text.
      cur += c;
      out.push_back({std::move(cur), true});
      cur.clear();
      inTag = false;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back({std::move(cur), false});
  return out;
}

std::vector<std::u16string> FontTagParts(const std::u16string& tag) {
  std::u16string v = Trim(tag.size() > 5 ? tag.substr(5, 200) : std::u16string());
  if (!v.empty()) v.pop_back();  // the '>'
  v = Trim(v);
  v.erase(std::remove(v.begin(), v.end(), u'"'), v.end());
  while (v.find(u"  ") != std::u16string::npos) v = Trim(ReplaceText(v, u"  ", u" "));
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : v) {
    if (c == u',' || c == u';') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Added even when empty, so the result has at least one part.
  parts.push_back(cur);
  return parts;
}

}  // namespace quor::ui
