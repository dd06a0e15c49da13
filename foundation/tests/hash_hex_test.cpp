/*
 * Compares the hex text from the one-call HashHex and the piecewise THashHex with known digests
 * and with each other, and checks that an unknown type number or data after the final digest
 * raises an exception.
 */
#include "foundation/hash_hex.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exception.h"

namespace quor {
namespace {

TEST(HashHex, KnownDigestsUpperCase) {
  struct Case {
    // The digest lengths follow the type: 64 digits for SHA-256, 40 for SHA-1 and 32 for MD5.
    int type;
    std::string data;
    std::string hex;
  } cases[] = {
      {6, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {6, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {5, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {2, "abc", "900150983CD24FB0D6963F7D28E17F72"},
  };
  for (const auto& c : cases) EXPECT_EQ(HashHex(c.type, c.data), c.hex) << c.type << " " << c.data;
}

TEST(HashHex, PiecesGiveTheSameDigestAsOneCall) {
  // The size gives three full pieces of 1048576 bytes and a last one of 17, so a short final piece
  // is covered too.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  THashHex h(kHashTypeSHA256);
  for (std::size_t pos = 0; pos < data.size(); pos += 1048576)
    h.Update(std::string_view(data).substr(pos, 1048576));
  EXPECT_EQ(h.FinalHex(), HashHex(kHashTypeSHA256, data));
}

TEST(HashHex, UnknownNumberIsRefused) {
  for (int type : {-1, 10, 255}) {
    try {
      HashHex(type, "abc");
      ADD_FAILURE() << type;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Ungültiger HashTyp");
    }
  }
}

TEST(HashHex, FinishedHashCannotBeFedAgain) {
  THashHex h(kHashTypeSHA256);
  h.FinalHex();
  EXPECT_THROW(h.Update("x"), Exception);
}

}  // namespace
}  // namespace quor
