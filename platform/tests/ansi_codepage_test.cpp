/*
 * Pins the conversion between UTF-8 and Windows-1252 in both directions. Round trips and known
 * pairs cover what converts; the later tests feed text that does not, and expect an empty
 * optional, an exception or an exact position, depending on the function called.
 */
#include "platform/ansi_codepage.h"

#include <gtest/gtest.h>

using namespace quor::plat;

TEST(Windows1252, EveryByteRoundTrips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap before 256 and never end the loop.
  // Byte 0 is included, so both conversions must go by length.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = Windows1252ToUtf8(all);
  EXPECT_EQ(Utf8ToWindows1252(text), all);
}

// Fixed pairs catch a mapping that is wrong the same way in both directions, which a round trip
// alone would pass.
TEST(Windows1252, KnownCharacters) {
  struct Case {
    const char* utf8;
    const char* bytes;
  } cases[] = {
      {"abc", "abc"},
      {"\u20AC", "\x80"},          // euro sign
      {"Gr\u00FC\u00DFe", "Gr\xFC\xDF" "e"},
      {"\u0160\u017D\u0178", "\x8A\x8E\x9F"},
      {"\u2122\u201C\u201D", "\x99\x93\x94"},
      {"\u0081\u008D\u009D", "\x81\x8D\x9D"},  // the code page's unassigned bytes
      {"\u00A0\u00FF", "\xA0\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWindows1252(c.utf8), c.bytes) << c.utf8;
    EXPECT_EQ(Windows1252ToUtf8(c.bytes), c.utf8);
  }
}

TEST(Windows1252, CharactersOutsideTheCodePageAndBadUtf8AreErrors) {
  const char* bad[] = {
      "\u0080",        // C1 control whose byte is the euro sign
      "\u0100",        // Latin Extended-A not in the page
      "\u4E2D",        // CJK
      "a\U0001F600b",  // outside the BMP
      "\xC3",          // truncated sequence
      "\xC0\xAF",      // overlong
      "\xED\xA0\x80",  // surrogate
      "\xFF",
  };
  for (const char* s : bad) {
    EXPECT_FALSE(TryUtf8ToWindows1252(s).has_value()) << s;
    EXPECT_THROW(Utf8ToWindows1252(s), ECodePageError) << s;
  }
  try {
    Utf8ToWindows1252("ab\u4E2D");
  } catch (const ECodePageError& e) {
    EXPECT_NE(std::string(e.what()).find("U+4E2D"), std::string::npos) << e.what();
  }
}

// Offsets at and end count bytes, index counts characters. In the fifth row two two-byte letters
// precede a four-byte character, giving at 4, end 8, index 2. Malformed input has end equal to at
// and no character.
TEST(Windows1252, TheFirstMissNamesItsCharacterAndPlace) {
  struct Case {
    const char* utf8;
    bool converts;
    std::size_t at, end, index;
    std::optional<char32_t> character;
  } cases[] = {
      {"Gr\u00FC\u00DFe \u20AC", true, 0, 0, 0, std::nullopt},
      {"", true, 0, 0, 0, std::nullopt},
      {"\u0141ukasz", false, 0, 2, 0, U'\u0141'},
      {"abc\u03A9d\u4E2D", false, 3, 5, 3, U'\u03A9'},
      {"\u00E4\u00F6\U0001F600", false, 4, 8, 2, U'\U0001F600'},
      {"ab\xC3", false, 2, 2, 2, std::nullopt},  // not UTF-8 there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    const auto miss = FindWindows1252Miss(c.utf8);
    // Stops the test on a mismatch, before an empty result could be dereferenced below.
    ASSERT_EQ(!miss, c.converts);
    if (!miss) continue;
    EXPECT_EQ(miss->at, c.at);
    EXPECT_EQ(miss->end, c.end);
    EXPECT_EQ(miss->index, c.index);
    EXPECT_EQ(miss->character, c.character);
  }
}
