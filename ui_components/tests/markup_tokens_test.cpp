/*
 * Checks the two text stages ahead of the layout, without fonts or a window. PrepareMarkup
 * normalises entities, line breaks and known tags, and TokenizeMarkup cuts its result into tag and
 * text pieces; FontTagParts splits the attributes of one font tag.
 */
#include "ui_components/markup_tokens.h"

#include <gtest/gtest.h>

namespace quor::ui {
namespace {

std::vector<TMarkupToken> Tokens(const std::u16string& s) { return TokenizeMarkup(PrepareMarkup(s)); }

TEST(MarkupTokensTest, Preparation) {
  EXPECT_EQ(PrepareMarkup(u"Fish &&&& Chips"), u"Fish & Chips");
  EXPECT_EQ(PrepareMarkup(u"Fish && Chips"), u"Fish & Chips");
  EXPECT_EQ(PrepareMarkup(u"a\r\nb"), u"a<BR>b");
  EXPECT_EQ(PrepareMarkup(u"a<br>b<Br>"), u"a<BR>b<BR>");
  EXPECT_EQ(PrepareMarkup(u"Ver&SHY;sion a&nbsp;b"), u"Ver\u00ADsion a\u00A0b");
  // The opening font tag is put in capitals only when a space follows its name, so the bare one
  // stays as written.
  EXPECT_EQ(PrepareMarkup(u"<b>x</b><font color=1>y</font><font>"), u"<B>x</B><FONT color=1>y</FONT><font>");
  EXPECT_EQ(PrepareMarkup(u"\n\n"), u"");
}

TEST(MarkupTokensTest, Pieces) {
  const std::vector<TMarkupToken> want = {
      {u"<B>", true}, {u"Bold", false}, {u"</B>", true}, {u" ", false}, {u"text", false}};
  EXPECT_EQ(Tokens(u"<b>Bold</b> text"), want);
  // A hyphen, space or soft hyphen ends a piece and stays with the text before it.
  EXPECT_EQ(Tokens(u"a-b c\u00ADd"), (std::vector<TMarkupToken>{{u"a-", false}, {u"b ", false}, {u"c\u00AD", false}, {u"d", false}}));
  EXPECT_EQ(Tokens(u"a&nbsp;b"), (std::vector<TMarkupToken>{{u"a\u00A0b", false}}));
  // An unclosed "<" keeps the rest as one piece, spaces included.
  EXPECT_EQ(Tokens(u"x <a b c"), (std::vector<TMarkupToken>{{u"x ", false}, {u"<a b c", false}}));
  // A closing bracket ends a tag piece even when no opening one came before.
  EXPECT_EQ(Tokens(u"a>b"), (std::vector<TMarkupToken>{{u"a>", true}, {u"b", false}}));
  EXPECT_EQ(Tokens(u"<FONT FACE=Deja Vu>"), (std::vector<TMarkupToken>{{u"<FONT FACE=Deja Vu>", true}}));
}

TEST(MarkupTokensTest, FontTagParts) {
  EXPECT_EQ(FontTagParts(u"<FONT COLOR=#FF0000;FACE=Arial>"), (std::vector<std::u16string>{u"COLOR=#FF0000", u"FACE=Arial"}));
  EXPECT_EQ(FontTagParts(u"<FONT COLOR=#FF0000 FACE=Arial>"), (std::vector<std::u16string>{u"COLOR=#FF0000 FACE=Arial"}));
  // The blank after the semicolon is kept, so this name differs from a plain "FACE".
  EXPECT_EQ(FontTagParts(u"<FONT COLOR=#FF0000; FACE=Arial>"), (std::vector<std::u16string>{u"COLOR=#FF0000", u" FACE=Arial"}));
  // Quotes are dropped, runs of spaces shrink to one, and the ends are trimmed.
  EXPECT_EQ(FontTagParts(u"<FONT  FACE=\"Deja   Vu\" >"), (std::vector<std::u16string>{u"FACE=Deja Vu"}));
}

}  // namespace
}  // namespace quor::ui
