#include "platform/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace quor::plat {
namespace {

TEST(Guid, TextRoundTripUpperCase) {
  const TGUID g = StringToGUID("{0e922c6c-4276-4a8c-b8ac-f54ff92a04e4}");
  EXPECT_EQ(g.D1, 0x0E922C6Cu);
  EXPECT_EQ(g.D2, 0x4276);
  EXPECT_EQ(g.D4[7], 0xE4);
  EXPECT_EQ(GUIDToString(g), "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}");
}

TEST(Guid, NotAGuidIsAConversionError) {
  for (const char* text : {"", "0E922C6C-4276-4A8C-B8AC-F54FF92A04E4", "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E}",
                           "{0E922C6C-4276-4A8C-B8AC-F54FF92A04EG}", " {0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}",
                           "{0E922C6C+4276-4A8C-B8AC-F54FF92A04E4}", "Connection1"}) {
    EXPECT_FALSE(IsGUIDText(text)) << text;
    try {
      StringToGUID(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), fmt::format("'{}' ist kein gültiger GUID-Wert", text));
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
  }
}

TEST(Guid, CreatedGuidsDifferAndAreVersion4) {
  std::set<TGUID> seen;
  for (int i = 0; i < 1000; ++i) {
    TGUID g = CreateGUID();
    EXPECT_EQ(g.D3 >> 12, 4);
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(g).second);
    EXPECT_EQ(StringToGUID(GUIDToString(g)), g);
  }
}

}  // namespace
}  // namespace quor::plat
