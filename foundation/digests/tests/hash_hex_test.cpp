/*
 * Checks the hash numbers against known digests, then that the way data is cut into pieces does
 * not matter, and last that wrong use throws. The known digests go through HashHex, which itself
 * feeds a THashHex, so they cover the incremental class as well. The comparison of pieces with one
 * call relies on them, because it shows agreement and not correctness.
 */
#include "foundation/digests/hash_hex.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/exception.h"

namespace quor {
namespace {

TEST(HashHex, KnownDigestsUpperCase) {
  struct Case {
    int type;
    std::string data;
    std::string hex;
  } cases[] = {
      {6, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
      {6, "", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {5, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {2, "abc", "900150983CD24FB0D6963F7D28E17F72"},
  };
  // The number and text are printed because all cases fail at the same source line.
  for (const auto& c : cases) EXPECT_EQ(HashHex(c.type, c.data), c.hex) << c.type << " " << c.data;
}

// The published test vectors of each algorithm: HAVAL from its authors' reference suite (5
// passes, 256 bits), MD4 from RFC 1320, RIPEMD-128 from the RIPEMD designers' page, Tiger from
// its designers' page (the digest bytes as serialised; the page also prints the three 64-bit
// words, e.g. 24F0130C63AC9332 for the first word of the empty text).
TEST(HashHex, PublishedVectorsOfHavalMd4RipemdAndTiger) {
  // 62 characters no longer leave room for the padding in a 64-byte block, and the 80 of digits8
  // exceed one, so MD4 and RIPEMD-128 must carry their state into a second block.
  const std::string alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string digits8;
  for (int i = 0; i < 8; ++i) digits8 += "1234567890";
  struct Case {
    int type;
    std::string data;
    std::string hex;
  } cases[] = {
      {0, "", "BE417BB4DD5CFB76C7126F4F8EEB1553A449039307B1A3CD451DBFDC0FBBE330"},
      {0, "a", "DE8FD5EE72A5E4265AF0A756F4E1A1F65C9B2B2F47CF17ECF0D1B88679A3E22F"},
      {0, "HAVAL", "153D2C81CD3C24249AB7CD476934287AF845AF37F53F51F5C7E2BE99BA28443F"},
      {0, "0123456789", "357E2032774ABBF5F04D5F1DEC665112EA03B23E6E00425D0DF75EA155813126"},
      {0, "abcdefghijklmnopqrstuvwxyz", "C9C7D8AFA159FD9E965CB83FF5EE6F58AEDA352C0EFF005548153A61551C38EE"},
      {0, alnum, "B45CB6E62F2B1320E4F8F1B0B273D45ADD47C321FD23999DCF403AC37636D963"},
      {1, "", "31D6CFE0D16AE931B73C59D7E0C089C0"},
      {1, "a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
      {1, "abc", "A448017AAF21D8525FC10AE87AA6729D"},
      {1, "message digest", "D9130A8164549FE818874806E1C7014B"},
      {1, "abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
      {1, alnum, "043F8582F241DB351CE627E153E7F0E4"},
      {1, digits8, "E33B4DDC9C38F2199C3E7B164FCC0536"},
      {3, "", "CDF26213A150DC3ECB610F18F6B38B46"},
      {3, "a", "86BE7AFA339D0FC7CFC785E72F578D33"},
      {3, "abc", "C14A12199C66E4BA84636B0F69144C77"},
      {3, "message digest", "9E327B3D6E523062AFC1132D7DF9D1B8"},
      {3, "abcdefghijklmnopqrstuvwxyz", "FD2AA607F71DC8F510714922B371834E"},
      {3, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "A1AA0689D0FAFA2DDC22E88B49133A06"},
      {3, alnum, "D1E959EB179C911FAEA4624C60C5C702"},
      {3, digits8, "3F45EF194732C2DBB2C4A2C769795FA3"},
      {3, std::string(1000000, 'a'), "4A7F5723F954EBA1216C9D8F6320431F"},
      {9, "", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
      {9, "a", "77BEFBEF2E7EF8AB2EC8F93BF587A7FC613E247F5F247809"},
      {9, "abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
      {9, "message digest", "D981F8CB78201A950DCF3048751E441C517FCA1AA55A29F6"},
      {9, "abcdefghijklmnopqrstuvwxyz", "1714A472EEE57D30040412BFCC55032A0B11602FF37BEEE9"},
      {9, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "0F7BF9A19B9C58F2B7610DF7E84F0AC3A71C631E7B53F78E"},
      {9, alnum, "8DCEA680A17583EE502BA38A3C368651890FFBCCDC49A8CC"},
  };
  // The text in the message is cut to 64 characters because one case is a million letters long.
  for (const auto& c : cases)
    EXPECT_EQ(HashHex(c.type, c.data), c.hex) << c.type << " " << c.data.substr(0, 64);
}

TEST(HashHex, PiecesGiveTheSameDigestAsOneCall) {
  // 3145745 bytes: three pieces of 1048573 and a last one of 26, which substr shortens by itself.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The factor is odd, so the bytes run through all 256 values before they repeat: 7, 138, 13 and
  // so on. A piece lost or shifted by a few bytes would alter the data.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  // Number 1 needs OpenSSL's legacy provider; where it cannot be loaded, the constructor throws
  // and this test fails.
  for (int type = 0; type <= 9; ++type) {
    THashHex h(type);
    // Pieces that do not fall on any block boundary.
    for (std::size_t pos = 0; pos < data.size(); pos += 1048573)
      h.Update(std::string_view(data).substr(pos, 1048573));
    EXPECT_EQ(h.FinalHex(), HashHex(type, data)) << type;
  }
}

TEST(HashHex, UnknownNumberIsRefused) {
  // -1 and 10 are the nearest numbers outside the range on either side.
  for (int type : {-1, 10, 255}) {
    try {
      HashHex(type, "abc");
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining numbers are still tried.
      ADD_FAILURE() << type;
    } catch (const Exception& e) {
      // Compares bytes, so this file and hash_hex.cpp must store the umlaut in the same encoding.
      EXPECT_STREQ(e.what(), "Ungültiger HashTyp");
    }
  }
}

TEST(HashHex, FinishedHashCannotBeFedAgain) {
  THashHex h(kHashTypeSHA256);
  // Finishing without any data is allowed; the digest of the empty text is dropped here.
  h.FinalHex();
  EXPECT_THROW(h.Update("x"), Exception);
}

}  // namespace
}  // namespace quor
