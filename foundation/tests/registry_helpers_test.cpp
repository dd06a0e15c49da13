/*
 * Checks 64-bit registry values and key renames against a registry kept in a temporary store, down
 * to the stored bytes and the exact German error texts. The fixture opens a writable key before a
 * test and closes it afterwards. Tests plant raw bytes through Put where the reader has to refuse
 * a value, and MessageOf turns the raised exception into text that can be compared.
 */
#include "foundation/registry_helpers.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quor {
namespace {

using namespace quor::plat;

class RegistryHelpersTest : public ::testing::Test {
 protected:
  // Declared first because members are built in this order: root_ takes its path from it, and reg_
  // is destroyed before the store goes away.
  quor::testing::TempStoreRoot store_{"quor-reghelpers"};
  const std::string root_ = store_.Path();

  void SetUp() override {
    reg_.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg_.OpenKey("Software\\Quor Software\\Dorvane\\Common", true));
  }
  void TearDown() override {
    reg_.CloseKey();
  }
  // Type and bytes are passed on without checking that they fit together, which is how a REG_QWORD
  // of 4 or 9 bytes comes about.
  void Put(const std::string& name, std::uint32_t type, std::vector<std::uint8_t> bytes) {
    reg_.PutData(name, type, bytes.data(), bytes.size());
  }
  // A call that returns normally gives "(no exception)", so a missing failure shows as a text
  // mismatch. Exceptions of other types pass through.
  static std::string MessageOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const ERegistryException& e) {
      return e.Message();
    }
    return "(no exception)";
  }

  TRegistry reg_{KEY_READ | KEY_WRITE | KEY_WOW64_64KEY};
};

TEST_F(RegistryHelpersTest, QWordRoundTripsAllBits) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{0x10000}, std::int64_t{-1}, INT64_MIN, INT64_MAX}) {
    WriteQWord(reg_, "State", v);
    EXPECT_EQ(ReadQWord(reg_, "State"), v);
  }
  WriteQWord(reg_, "ExportTriggerEventID", -1);
  // Reading the raw value goes past ReadQWord, so a mistake made alike in writing and reading
  // cannot cancel itself out.
  RegistryValue raw;
  ASSERT_EQ(reg_.CurrentKey().GetValue("ExportTriggerEventID", raw), ERROR_SUCCESS);
  EXPECT_EQ(raw.type, REG_QWORD);
  EXPECT_EQ(raw.data, std::vector<std::uint8_t>(8, 0xFF));
  WriteQWord(reg_, "Small", 0x0102030405060708);
  ASSERT_EQ(reg_.CurrentKey().GetValue("Small", raw), ERROR_SUCCESS);
  EXPECT_EQ(raw.data, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));  // little-endian
}

TEST_F(RegistryHelpersTest, ReadQWordErrors) {
  Put("Dword", REG_DWORD, {1, 0, 0, 0});
  Put("Short", REG_QWORD, {1, 2, 3, 4});           // a QWORD shorter than 8 bytes
  Put("Empty", REG_QWORD, {});
  Put("Long", REG_QWORD, std::vector<std::uint8_t>(9, 1));
  // Text8 and Binary8 are exactly eight bytes long ("abc" and its terminator are 4 * 2), so only
  // the type can be the reason to refuse them.
  Put("Text8", REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0});
  Put("Binary8", REG_BINARY, std::vector<std::uint8_t>(8, 0));
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"Missing", "Fehler beim Holen der Daten für 'Missing'"},
      {"Dword", "Ungültiger Datentyp für 'Dword'"},
      {"Short", "Fehler beim Holen der Daten für 'Short'"},
      {"Empty", "Fehler beim Holen der Daten für 'Empty'"},
      {"Long", "Fehler beim Holen der Daten für 'Long'"},
      {"Text8", "Ungültiger Datentyp für 'Text8'"},
      {"Binary8", "Ungültiger Datentyp für 'Binary8'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MessageOf([&] { ReadQWord(reg_, c.name); }), c.message) << c.name;
}

TEST_F(RegistryHelpersTest, WriteQWordFailsWithTheSetText) {
  TRegistry readOnly(KEY_READ);
  readOnly.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(readOnly.OpenKeyReadOnly("Software\\Quor Software\\Dorvane\\Common"));
  EXPECT_EQ(MessageOf([&] { WriteQWord(readOnly, "State", 1); }), "Fehler beim Setzen der Daten für 'State'");
  TRegistry noKey;
  EXPECT_EQ(MessageOf([&] { WriteQWord(noKey, "State", 1); }), "Fehler beim Setzen der Daten für 'State'");
}

TEST_F(RegistryHelpersTest, RenameRegistryKey) {
  ASSERT_TRUE(reg_.OpenKey("\\Software\\Quor Software\\Dorvane\\Connections", true));
  ASSERT_TRUE(reg_.CreateKey("Connection1\\RestPeriods\\RestPeriod0"));
  ASSERT_TRUE(reg_.CreateKey("{59D5FBCE-2288-4146-9FFD-1C106D1579A0}"));
  const std::string guid2 = "{0A1B2C3D-0000-4000-8000-000000000001}";
  // The target already exists in upper case, so this lower-case spelling collides with it.
  // Connection1 survives the failed rename and is renamed further down.
  EXPECT_EQ(MessageOf([&] { RenameRegistryKey(reg_, "Connection1", "{59d5fbce-2288-4146-9ffd-1c106d1579a0}"); }),
            "Erzeugung von Schlüssel {59d5fbce-2288-4146-9ffd-1c106d1579a0} misslungen");
  EXPECT_EQ(MessageOf([&] { RenameRegistryKey(reg_, "Connection9", guid2); }),
            "Erzeugung von Schlüssel " + guid2 + " misslungen");
  EXPECT_TRUE(RenameRegistryKey(reg_, "connection1", guid2));
  EXPECT_EQ(reg_.GetKeyNames(), (std::vector<std::string>{guid2, "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}"}));
  EXPECT_TRUE(reg_.KeyExists(guid2 + "\\RestPeriods\\RestPeriod0"));

  TRegistry readOnly;
  readOnly.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(readOnly.OpenKeyReadOnly("\\Software\\Quor Software\\Dorvane\\Connections"));
  EXPECT_EQ(MessageOf([&] { RenameRegistryKey(readOnly, guid2, "X"); }), "Erzeugung von Schlüssel X misslungen");
  // The error code of the refused rename can still be read after the exception.
  EXPECT_EQ(readOnly.LastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace quor
