// The watchdog's list of monitored services on a real registry: loading, change flags, saving
// only what changed or is missing, entries removed or changed by another writer, malformed
// entries, and the service helper's registration on top.
#include "foundation/common_settings.h"

#include "foundation/interfaced_collections.h"
#include "foundation/password_tools.h"
#include "foundation/service_helper.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

using namespace quor;
using namespace quor::plat;

namespace {

const std::string kDorvane = "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
// The order of these names matters where skipped entries are compared in sequence: "{0E" sorts
// before "{59", and both before "{BAD}".
const std::string kOther = "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}";
const std::string kList = "Software\\Quor Software\\QuorWardmoor\\MonitoredServices";

class CommonSettingsTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_;
  std::vector<std::string> problems_;

  void SetUp() override {
    // The callback holds this fixture by pointer, so TearDown must remove it before the object
    // goes. The read-only switch is likewise reset there, even after a failed ASSERT, or later
    // tests could not write.
    SetCommonSettingsProblemReporter([this](const std::string& p) { problems_.push_back(p); });
  }
  void TearDown() override {
    SetCommonSettingsProblemReporter(nullptr);
    SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  }

  // Creates the key when it is absent and opens it otherwise. To find out whether an entry is
  // there, use Exists, Dword or Text, which open without creating; calling Key would bring the
  // entry into being.
  static RegistryKey Key(const std::string& sub) {
    RegistryKey root, key;
    EXPECT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
    EXPECT_EQ(root.CreateSubKey(kList + (sub.empty() ? "" : "\\" + sub), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    return key;
  }
  // An ASSERT inside a helper ends only the helper, not the calling test; the failure is still
  // recorded.
  static void PutText(const RegistryKey& k, const char* name, const std::string& v) {
    ASSERT_EQ(k.SetValue(name, REG_SZ, EncodeRegString(v)), ERROR_SUCCESS);
  }
  static void PutDword(const RegistryKey& k, const char* name, std::uint32_t v) {
    ASSERT_EQ(k.SetValue(name, REG_DWORD, EncodeRegDword(v)), ERROR_SUCCESS);
  }
  // No result means that the key or value is missing or that the data is not four bytes long; the
  // type is not looked at.
  static std::optional<std::uint32_t> Dword(const std::string& sub, const char* name) {
    RegistryKey k;
    if (RegistryKey::Open(HKEY_LOCAL_MACHINE, kList + "\\" + sub, KEY_READ, k) != ERROR_SUCCESS) return std::nullopt;
    RegistryValue v;
    if (k.GetValue(name, v) != ERROR_SUCCESS || v.data.size() != 4) return std::nullopt;
    // The lowest byte comes first: 07 00 00 00 gives 7. The last byte is cast before the shift
    // because it would otherwise be promoted to a signed int, and 0x80 or more would reach the
    // sign bit.
    return v.data[0] | v.data[1] << 8 | v.data[2] << 16 | static_cast<std::uint32_t>(v.data[3]) << 24;
  }
  // Decodes the bytes whatever the type says, so a value stored as a number also gives some text,
  // just not the expected one.
  static std::optional<std::string> Text(const std::string& sub, const char* name) {
    RegistryKey k;
    if (RegistryKey::Open(HKEY_LOCAL_MACHINE, kList + "\\" + sub, KEY_READ, k) != ERROR_SUCCESS) return std::nullopt;
    RegistryValue v;
    if (k.GetValue(name, v) != ERROR_SUCCESS) return std::nullopt;
    return DecodeRegString(v.data);
  }
  // Every value of an entry: name, type and bytes.
  static std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> AllValues(const std::string& sub) {
    RegistryKey k;
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, kList + "\\" + sub, KEY_READ, k), ERROR_SUCCESS);
    std::vector<RegistryValue> values;
    k.GetValues(values);
    std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> r;
    for (const auto& v : values) r.emplace_back(v.name, v.type, v.data);
    return r;
  }
  static bool Exists(const std::string& sub) {
    RegistryKey k;
    return RegistryKey::Open(HKEY_LOCAL_MACHINE, kList + (sub.empty() ? "" : "\\" + sub), KEY_READ, k) == ERROR_SUCCESS;
  }
  // A complete entry as the export service writes it.
  void WriteEntry(const std::string& guid, const std::string& name, std::uint32_t state, std::uint32_t props) {
    RegistryKey k = Key(guid);
    PutText(k, "", guid);
    PutText(k, "ServiceToken", TPasswordTools::EncodeString(name, NewStoredSecretEncoder()));
    PutText(k, "ServiceName", name);
    PutDword(k, "State", state);
    PutDword(k, "Properties", props);
  }
};

TEST_F(CommonSettingsTest, EmptyRegistryGivesEmptyListAndWritableSnapshotCreatesTheKeys) {
  // A read-only snapshot must leave no trace, not even the empty list key. The writable one is
  // released before the second check, so the key exists at the latest when the snapshot has gone.
  CreateCommonSettings(true).reset();
  EXPECT_FALSE(Exists(""));
  auto s = CreateCommonSettings(false);
  EXPECT_EQ(s->GetServiceItems()->Count(), 0);
  s.reset();
  EXPECT_TRUE(Exists(""));
}

TEST_F(CommonSettingsTest, LoadsEntriesAndDeciphersNames) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  auto s = CreateCommonSettings(true);
  auto items = s->GetServiceItems();
  ASSERT_EQ(items->Count(), 1);
  auto item = items->GetItem(0);
  EXPECT_EQ(GUIDToString(item->GetServiceGUID()), kDorvane);
  EXPECT_EQ(item->GetServiceName(), "Quor_Dorvane");
  EXPECT_EQ(item->GetState(), 1);
  EXPECT_EQ(item->GetProperties(), 2);
  // Loading uses the same fields as the setters but must leave no change flag, or each save would
  // write back values that nobody changed.
  EXPECT_EQ(item->GetChangedProperties(), 0u);
  EXPECT_EQ(items->IndexOfGUID(StringToGUID(kDorvane)), 0);
  EXPECT_EQ(items->IndexOfGUID(StringToGUID(kOther)), -1);
  EXPECT_EQ(item->GetList(), items);
  // Version and executable are asked of the installed service, not read from the entry. With no
  // such service they fall back to "N/A" and an empty text.
  EXPECT_EQ(item->GetVersion(), "N/A");  // not an installed service
  EXPECT_EQ(item->GetServiceExecutable(), "");
}

TEST_F(CommonSettingsTest, MissingValuesAreWrittenOnSave) {
  // State, Properties and ServiceName are left out on purpose; only the GUID and the encoded name
  // are there.
  RegistryKey k = Key(kDorvane);
  PutText(k, "", kDorvane);
  PutText(k, "ServiceToken", TPasswordTools::EncodeString("Svc", NewStoredSecretEncoder()));
  {
    // There is no call to Save here: releasing the writable snapshot at the end of the block
    // writes the values.
    auto s = CreateCommonSettings(false);
    auto item = s->GetServiceItems()->GetItem(0);
    EXPECT_EQ(item->GetState(), 0);
    EXPECT_EQ(item->GetProperties(), 0);
    // Only the missing State raises a flag, yet Properties and ServiceName are written as well.
    // Missing values are therefore filled in without depending on the flags alone.
    EXPECT_EQ(item->GetChangedProperties(), static_cast<std::uint32_t>(TQuorServices_ServiceItem_ChangedProperty::cpState));
  }
  EXPECT_EQ(Dword(kDorvane, "State"), 0u);
  EXPECT_EQ(Dword(kDorvane, "Properties"), 0u);
  EXPECT_EQ(Text(kDorvane, "ServiceName"), "Svc");
}

TEST_F(CommonSettingsTest, SaveWritesOnlyWhatThisSnapshotChanged) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  WriteEntry(kOther, "Other", 1, 0);
  auto s = CreateCommonSettings(false);
  auto items = s->GetServiceItems();
  // The change is made before the other writer comes in, so the snapshot is out of date when
  // saved. For the first entry it holds State 0, flagged, and Properties 2, not flagged; the
  // registry then has Properties 3. The save must give 0 and 3. For the second entry it still
  // holds State 1 without a flag and must not write it over the 0.
  items->GetItem(items->IndexOfGUID(StringToGUID(kDorvane)))->SetState(0);
  // Another writer changes both entries after this snapshot was read.
  PutDword(Key(kDorvane), "Properties", 3);
  PutDword(Key(kOther), "State", 0);
  s->Save();
  EXPECT_EQ(Dword(kDorvane, "State"), 0u);       // flagged here
  EXPECT_EQ(Dword(kDorvane, "Properties"), 3u);  // not undone
  EXPECT_EQ(Dword(kOther, "State"), 0u);         // not undone
  // Setting the same value again flags nothing.
  auto item = items->GetItem(items->IndexOfGUID(StringToGUID(kDorvane)));
  // Save has cleared the flag set earlier, and a setter raises one only when the value differs.
  // Both calls pass the current values, so the result stays 0.
  item->SetState(0);
  item->SetServiceName("Quor_Dorvane");
  EXPECT_EQ(item->GetChangedProperties(), 0u);
}

TEST_F(CommonSettingsTest, EntryRemovedElsewhereIsNotBroughtBack) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  WriteEntry(kOther, "Other", 1, 0);
  auto s = CreateCommonSettings(false);
  // The entry needs a pending change. Without one the save would have nothing to write for it, and
  // the test would pass even if saving recreated removed keys.
  s->GetServiceItems()->GetItem(s->GetServiceItems()->IndexOfGUID(StringToGUID(kOther)))->SetState(0);
  RegistryKey list = Key("");
  ASSERT_EQ(list.DeleteSubKeyTree(kOther), ERROR_SUCCESS);
  s->Save();
  EXPECT_FALSE(Exists(kOther));
  EXPECT_TRUE(Exists(kDorvane));
}

TEST_F(CommonSettingsTest, DeleteAndReAddInOneSnapshot) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  // This value is unknown to the settings, so only deleting the whole key can make it disappear.
  // It tells a real deletion from an overwrite.
  PutText(Key(kDorvane), "Extra", "stale");
  auto s = CreateCommonSettings(false);
  auto items = s->GetServiceItems();
  // Deleting only notes the GUID; the registry is touched by Save. That has to delete the noted
  // keys before it writes new items, because the reverse order would destroy the entry just added
  // under the same GUID.
  items->DeleteByGUID(StringToGUID(kDorvane));
  EXPECT_EQ(items->Count(), 0);
  EXPECT_EQ(items->GetDeletedServices(), std::vector<std::string>{kDorvane});
  auto item = items->NewItem();
  item->SetServiceGUID(StringToGUID(kDorvane));
  item->SetServiceName("Quor_Dorvane");
  item->SetState(1);
  s->Save();
  EXPECT_TRUE(items->GetDeletedServices().empty());
  EXPECT_EQ(Text(kDorvane, "Extra"), std::nullopt);  // the key was deleted first
  EXPECT_EQ(Dword(kDorvane, "State"), 1u);
  EXPECT_THROW(items->DeleteItem(5), EArgumentOutOfRangeException);
  // -1 is what IndexOfGUID returns for an unknown GUID, so passing its result straight on does
  // nothing. Other indexes outside the list, such as 5 here, raise an exception.
  items->DeleteItem(-1);
  EXPECT_EQ(items->Count(), 1);
}

TEST_F(CommonSettingsTest, MalformedEntryIsSkippedAndReportedOnce) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  PutText(Key("{BAD}"), "", "not a guid");
  RegistryKey wrong = Key(kOther);
  PutText(wrong, "", kOther);
  PutText(wrong, "State", "1");  // text where a number belongs
  // Three snapshots tell two records apart: each snapshot lists its own skipped entries in full,
  // while the reporter hears of each problem once over all of them.
  for (int i = 0; i < 3; ++i) {
    auto s = CreateCommonSettings(true);
    ASSERT_EQ(s->GetServiceItems()->Count(), 1);
    EXPECT_EQ(GUIDToString(s->GetServiceItems()->GetItem(0)->GetServiceGUID()), kDorvane);
    // Every snapshot names what it skipped, in German, for the overview.
    EXPECT_EQ(s->GetSkippedEntries(),
              (std::vector<TSkippedServiceEntry>{{kOther, "der Wert „State“ ist keine Zahl", {kOther}},
                                                 {"{BAD}", "der Standardwert „not a guid“ ist keine GUID", {}}}));
  }
  ASSERT_EQ(problems_, (std::vector<std::string>{
                           "Entry " + kOther + " of the monitored services skipped: value \"State\" is not a 32-bit number",
                           "Entry {BAD} of the monitored services skipped: default value 'not a guid' is not a GUID"}));
  // A writable snapshot skips them too, and its save leaves them as they are.
  auto s = CreateCommonSettings(false);
  EXPECT_EQ(s->GetServiceItems()->Count(), 1);
  // A real change makes the save write something, so the checks below show that it passed over the
  // malformed entries while writing beside them.
  s->GetServiceItems()->GetItem(0)->SetState(0);
  s->Save();
  EXPECT_EQ(Dword(kDorvane, "State"), 0u);
  EXPECT_EQ(Text("{BAD}", ""), "not a guid");
  EXPECT_EQ(Text(kOther, "State"), "1");
}

// A malformed entry beside the service's own blocks nothing and is never written: registering,
// switching monitoring and unregistering work, and the entry keeps every byte. Only a change of
// the malformed entry itself is refused, with one error naming it and the value.
TEST_F(CommonSettingsTest, AMalformedEntryBlocksNoChangeOfAnotherAndIsNeverWritten) {
  const std::string kForeign = "{11111111-1111-1111-1111-111111111111}";
  struct Case {
    const char* what;
    std::function<void(const RegistryKey&)> spoil;
    const char* problem;
  };
  // Each case breaks one value of a sound entry. The problem text is the part shared by the report
  // of a skipped entry and the exception for a refused change.
  const std::vector<Case> cases = {
      {"token not Base64", [](const RegistryKey& k) { PutText(k, "ServiceToken", "Other service"); },
       "value \"ServiceToken\" is not Base64"},
      {"State a text", [](const RegistryKey& k) { PutText(k, "State", "1"); },
       "value \"State\" is not a 32-bit number"},
      {"Properties a text", [](const RegistryKey& k) { PutText(k, "Properties", "2"); },
       "value \"Properties\" is not a 32-bit number"},
      {"default value no GUID", [](const RegistryKey& k) { PutText(k, "", "Other service"); },
       "default value 'Other service' is not a GUID"},
      {"token a number", [](const RegistryKey& k) { PutDword(k, "ServiceToken", 7); },
       "value \"ServiceToken\" is not a text"},
      {"default value a number", [](const RegistryKey& k) { PutDword(k, "", 7); }, "default value is not a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left behind. In the first round the key does not exist yet, so
    // the result is ignored.
    Key("").DeleteSubKeyTree(kForeign);
    WriteEntry(kForeign, "Other", 1, 0);
    c.spoil(Key(kForeign));
    // Taken after the spoiling, since the malformed state is the one that must survive.
    const auto foreign = AllValues(kForeign);

    TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 2);
    EXPECT_EQ(Dword(kDorvane, "State"), 1u);
    {
      auto s = CreateCommonSettings(false);
      auto items = s->GetServiceItems();
      // The foreign entry exists in the registry but is not among the items, so index 0 is the
      // service's own entry.
      ASSERT_EQ(items->Count(), 1);
      items->GetItem(0)->SetState(0);
      s->Save();
    }
    EXPECT_EQ(Dword(kDorvane, "State"), 0u);
    // Registering again passes State 1, but an existing entry keeps its State: it was switched to
    // 0 and stays 0, while Properties goes from 2 to 3.
    TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 3);
    EXPECT_EQ(Dword(kDorvane, "State"), 0u);
    EXPECT_EQ(Dword(kDorvane, "Properties"), 3u);
    TQuor_Services_ServiceHelper::UnregisterMonitoredService(kDorvane);
    EXPECT_FALSE(Exists(kDorvane));
    EXPECT_EQ(AllValues(kForeign), foreign);

    // The malformed entry as the one a registration would write.
    try {
      // Here the malformed entry is the target itself. Treating it as absent would overwrite it
      // and lose the State it may hold, so the registration must fail before it writes anything.
      TQuor_Services_ServiceHelper::RegisterMonitoredService("Other", kForeign, 1, 2);
      ADD_FAILURE() << "registered over a malformed entry";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "Entry " + kForeign + " of the monitored services: " + c.problem);
    }
    EXPECT_EQ(AllValues(kForeign), foreign);
  }
}

// Unregistering a service removes its entry spoilt by hand as well (the key whose default value
// or, when that is unreadable, its name gives the service's GUID); other malformed entries
// stay as they are. The skipped entries name the GUIDs they stand for.
TEST_F(CommonSettingsTest, UnregisteringRemovesTheServicesOwnEntrySpoiltByHand) {
  const std::string kForeign = "{11111111-1111-1111-1111-111111111111}";
  // The same GUID as kDorvane in lower case. The skipped entry must still report it in the usual
  // upper-case form, and unregistering by that form must find this key.
  const std::string kLowerKey = "{59d5fbce-2288-4146-9ffd-1c106d1579a0}";
  struct Case {
    const char* what;
    std::string key;
    std::function<void(const RegistryKey&)> spoil;
  };
  // In the second and third case the default value gives no GUID, so the key name is all that ties
  // the entry to the service.
  const std::vector<Case> cases = {
      {"Properties a text", kDorvane, [](const RegistryKey& k) { PutText(k, "Properties", "2"); }},
      {"default value no GUID", kDorvane, [](const RegistryKey& k) { PutText(k, "", "Quor_Dorvane"); }},
      {"default value a number, key in lower case", kLowerKey,
       [](const RegistryKey& k) { PutDword(k, "", 1); }},
  };
  // Set up once outside the loop: this malformed entry must survive the unregistering in all three
  // cases.
  WriteEntry(kForeign, "Other", 1, 0);
  PutText(Key(kForeign), "State", "1");
  const auto foreign = AllValues(kForeign);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteEntry(c.key, "Quor_Dorvane", 1, 2);
    c.spoil(Key(c.key));
    const auto settings = CreateCommonSettings(true);
    // Both entries are malformed, so there are no items. Unregistering therefore cannot rely on
    // the list of items and has to use the GUIDs of the skipped entries.
    ASSERT_EQ(settings->GetServiceItems()->Count(), 0);
    std::vector<std::string> guids;
    for (const auto& skipped : settings->GetSkippedEntries())
      guids.insert(guids.end(), skipped.guids.begin(), skipped.guids.end());
    // Sorted so that the comparison does not depend on the order in which the keys are listed:
    // "{1" comes before "{5".
    std::sort(guids.begin(), guids.end());
    EXPECT_EQ(guids, (std::vector<std::string>{kForeign, kDorvane}));

    TQuor_Services_ServiceHelper::UnregisterMonitoredService(kDorvane);
    EXPECT_FALSE(Exists(c.key));
    EXPECT_EQ(AllValues(kForeign), foreign);
  }
}

// An entry spoilt by hand whose key and default value name two GUIDs may be either service's:
// unregistering neither removes it (the key may be another product's entry).
TEST_F(CommonSettingsTest, UnregisteringLeavesAMalformedEntryThatNamesTwoGUIDs) {
  struct Case {
    const char* what;
    std::string key, defaultValue;
  };
  // The two cases swap the GUIDs, so neither the key name nor the default value may be enough by
  // itself to claim the entry.
  const std::vector<Case> cases = {
      {"another's key naming this service", kOther, kDorvane},
      {"this service's key naming another", kDorvane, kOther},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteEntry(c.key, "Quor_Dorvane", 1, 2);
    PutText(Key(c.key), "", c.defaultValue);
    PutText(Key(c.key), "State", "1");
    const auto before = AllValues(c.key);
    const auto skipped = CreateCommonSettings(true)->GetSkippedEntries();
    ASSERT_EQ(skipped.size(), 1u);
    // The GUID from the default value comes first, then the one from the key name. When both
    // agree, as in the tests above, the GUID is listed once.
    EXPECT_EQ(skipped[0].guids, (std::vector<std::string>{c.defaultValue, c.key}));
    TQuor_Services_ServiceHelper::UnregisterMonitoredService(kDorvane);
    TQuor_Services_ServiceHelper::UnregisterMonitoredService(kOther);
    ASSERT_TRUE(Exists(c.key));
    EXPECT_EQ(AllValues(c.key), before);
    // Since the entry is meant to survive, it has to be removed by hand, or the next case would
    // find two skipped entries instead of one.
    Key("").DeleteSubKeyTree(c.key);
  }
}

// "ServiceName" follows the token: written when missing and when it differs, also by a save
// that changes nothing else.
TEST_F(CommonSettingsTest, ADriftedServiceNameIsRepaired) {
  // The three ways to drift are another text, a value of the wrong type and no value at all. None
  // of them makes the entry malformed, because the token remains the source of the name.
  for (const auto& spoil : std::vector<std::function<void(const RegistryKey&)>>{
           [](const RegistryKey& k) { PutText(k, "ServiceName", "Drifted"); },
           [](const RegistryKey& k) { PutDword(k, "ServiceName", 1); },
           [](const RegistryKey& k) { ASSERT_EQ(k.DeleteValue("ServiceName"), ERROR_SUCCESS); },
       }) {
    WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
    spoil(Key(kDorvane));
    // A read-only snapshot reads the drifted entry but must not repair it. The check after it
    // accepts a missing value as well as a different one.
    CreateCommonSettings(true).reset();
    EXPECT_NE(Text(kDorvane, "ServiceName"), "Quor_Dorvane");
    // No setter is called, so no change flag is involved: the save itself has to compare the plain
    // name with the token.
    CreateCommonSettings(false)->Save();
    EXPECT_EQ(Text(kDorvane, "ServiceName"), "Quor_Dorvane");
    EXPECT_EQ(Dword(kDorvane, "State"), 1u);
  }
}

// A token that is not Base64 deciphers to no name at all: the entry is malformed.
TEST_F(CommonSettingsTest, ServiceTokenThatIsNotBase64MakesTheEntryMalformed) {
  struct Case {
    std::string token;
    bool malformed;
  };
  // Valid text consists of whole groups of four characters with padding at the end only.
  // "QUJDRA==" has eight and passes; with a third '=' it has nine and fails. Line ends are not
  // skipped, so "QUJD\r\n" fails too. An empty token is valid.
  const std::vector<Case> cases = {
      {"garbage token!", true},
      {"QUJD\r\n", true},
      {"QUJ", true},           // not a whole group
      {"Q=JD", true},          // padding inside
      {"QUJDRA===", true},
      {"", false},
      {"QUJDRA==", false},
      {TPasswordTools::EncodeString("Quor_Dorvane", NewStoredSecretEncoder()), false},
  };
  for (const Case& c : cases) {
    RegistryKey k = Key(kOther);
    PutText(k, "", kOther);
    PutText(k, "ServiceToken", c.token);
    PutDword(k, "State", 1);
    auto s = CreateCommonSettings(true);
    // Read-only and writable snapshots must agree on what is malformed; otherwise an entry could
    // be visible in one and missing in the other.
    EXPECT_EQ(s->GetServiceItems()->Count(), c.malformed ? 0 : 1) << c.token;
    EXPECT_EQ(CreateCommonSettings(false)->GetServiceItems()->Count(), c.malformed ? 0 : 1) << c.token;
  }
  // Reported once per entry and problem.
  EXPECT_EQ(problems_, std::vector<std::string>{"Entry " + kOther +
                                                " of the monitored services skipped: value \"ServiceToken\" is not Base64"});
}

TEST_F(CommonSettingsTest, SaveWithoutRightsRaisesAndReleaseDoesNotThrow) {
  WriteEntry(kDorvane, "Quor_Dorvane", 1, 2);
  // Rights are withdrawn before the snapshot is made. Creating a writable one must still work, and
  // the failure appears only when something is saved.
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  auto s = CreateCommonSettings(false);
  s->GetServiceItems()->GetItem(0)->SetState(0);
  EXPECT_THROW(s->Save(), EQuorServicesSettingsError);
  // Leaves a further change pending, so that releasing the snapshot tries to save again. An
  // exception must not leave a destructor, so this failure goes to the problem reporter instead.
  s->GetServiceItems()->GetItem(0)->SetProperties(0);
  EXPECT_NO_THROW(s.reset());
  EXPECT_EQ(problems_,
            std::vector<std::string>{
                "The list of monitored services was not saved: The list of monitored services cannot be written: "
                "Access is denied."});
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  EXPECT_EQ(Dword(kDorvane, "State"), 1u);
}

// ---- The service helper on top ----

TEST_F(CommonSettingsTest, RegisterAddsOrRenewsKeepingState) {
  TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 2);
  EXPECT_EQ(Text(kDorvane, ""), kDorvane);
  EXPECT_EQ(Text(kDorvane, "ServiceName"), "Quor_Dorvane");
  // Comparing with a second encoding works because the same name gives the same text each time.
  EXPECT_EQ(Text(kDorvane, "ServiceToken"), TPasswordTools::EncodeString("Quor_Dorvane", NewStoredSecretEncoder()));
  EXPECT_EQ(Dword(kDorvane, "State"), 1u);
  EXPECT_EQ(Dword(kDorvane, "Properties"), 2u);

  // Written directly to the registry, as another program would do it. The next registration passes
  // State 1 and must not switch monitoring on again.
  PutDword(Key(kDorvane), "State", 0);  // monitoring switched off by the user
  TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 3);
  EXPECT_EQ(Dword(kDorvane, "State"), 0u);
  EXPECT_EQ(Dword(kDorvane, "Properties"), 3u);

  // The own entry with a value of the wrong type: an error naming it, and nothing written, so
  // monitoring switched off stays off.
  PutText(Key(kDorvane), "Properties", "3");
  try {
    TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 2);
    ADD_FAILURE() << "registered over a malformed entry";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), ("Entry " + kDorvane + " of the monitored services: value \"Properties\" is not a 32-bit number").c_str());
  }
  EXPECT_EQ(Dword(kDorvane, "State"), 0u);
  EXPECT_EQ(Text(kDorvane, "Properties"), "3");
  // Puts the number back so that the steps below start from a sound entry again.
  PutDword(Key(kDorvane), "Properties", 3);

  // Unregistering a GUID without an entry is no error and leaves the others alone. A text that is
  // not a complete GUID, as in the last check, is refused.
  TQuor_Services_ServiceHelper::UnregisterMonitoredService(kOther);
  EXPECT_TRUE(Exists(kDorvane));
  TQuor_Services_ServiceHelper::UnregisterMonitoredService(kDorvane);
  EXPECT_FALSE(Exists(kDorvane));
  EXPECT_THROW(TQuor_Services_ServiceHelper::UnregisterMonitoredService("59D5FBCE"), EConvertError);
}

TEST_F(CommonSettingsTest, EventSourceAndDescription) {
  TQuor_Services_ServiceHelper helper("Quor_Dorvane");
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quor_Dorvane";
  RegistryKey root;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  RegistryKey pre;
  ASSERT_EQ(root.CreateSubKey(path, KEY_ALL_ACCESS, pre), ERROR_SUCCESS);
  // Stands for a value set earlier by someone else. The call with an empty file name and 0 must
  // leave it at 5 and add nothing but TypesSupported.
  ASSERT_EQ(pre.SetValue("CategoryCount", REG_DWORD, EncodeRegDword(5)), ERROR_SUCCESS);
  EXPECT_TRUE(helper.SetEventSource("Quor_Dorvane", "", 0, 7));
  std::vector<RegistryValue> values;
  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, key), ERROR_SUCCESS);
  key.GetValues(values);
  // An ASSERT, because the lines below index into the list. The count of 2 also shows that no
  // EventMessageFile was written for the empty name.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].name, "CategoryCount");
  EXPECT_EQ(values[0].data, EncodeRegDword(5));
  EXPECT_EQ(values[1].name, "TypesSupported");
  EXPECT_EQ(values[1].data, EncodeRegDword(7));

  struct Case {
    std::string file;
    std::uint32_t type;
  };
  // A path with a percent variable is stored as REG_EXPAND_SZ, which tells readers to expand it; a
  // plain path is stored as REG_SZ. The text itself is kept unexpanded in both cases.
  for (const Case& c : {Case{"%SystemRoot%\\msg.dll", REG_EXPAND_SZ}, Case{"/opt/quor/msg", REG_SZ}}) {
    helper.SetEventSource("Quor_Dorvane", c.file, 1, 7);
    // The handle was opened before these writes and still sees them, since it refers to the key
    // and not to a copy of its values.
    RegistryValue v;
    ASSERT_EQ(key.GetValue("EventMessageFile", v), ERROR_SUCCESS);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(DecodeRegString(v.data), c.file);
  }
  helper.DeleteEventSource();
  EXPECT_NE(RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, key), ERROR_SUCCESS);
  // Deleting a second time must be harmless, so that an uninstallation can be repeated.
  EXPECT_NO_THROW(helper.DeleteEventSource());

  // Without rights: the export service's form raises, the watchdog's form skips.
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  try {
    helper.SetEventSource("Quor_Dorvane", "", 0, 7);
    ADD_FAILURE();
  } catch (const EQuor_ServicesHelperException& e) {
    EXPECT_STREQ(e.what(), "Error updating the registry. Administrative rights needed.");
    EXPECT_STREQ(e.ClassName(), "EQuor_ServicesHelperException");
  }
  // The last argument chooses between the two forms: false turns missing rights into a false
  // result, while the call above, which leaves it out, raises an exception.
  EXPECT_FALSE(helper.SetEventSource("Quor_Wardmoor", "", 1, 7, false));
  EXPECT_THROW(TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 2),
               EQuorServicesSettingsError);
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  EXPECT_FALSE(Exists(kDorvane));

  // The description goes to the installed service; an unknown one is silently skipped.
  auto svc = ServiceControlManager::Open().CreateService("Quor_Dorvane", "Quor_Dorvane", "/bin/true");
  helper.SetDescription("Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");
  EXPECT_EQ(svc.QueryDescription(), "Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");
  EXPECT_NO_THROW(TQuor_Services_ServiceHelper("Unknown").SetDescription("x"));
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  // Missing rights are passed over in silence for the description, unlike for the event source.
  // The check after it shows that the former text is still there.
  EXPECT_NO_THROW(helper.SetDescription("other"));
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  EXPECT_EQ(svc.QueryDescription(), "Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");

  // The list's view of the installed service.
  TQuor_Services_ServiceHelper::RegisterMonitoredService("Quor_Dorvane", kDorvane, 1, 2);
  auto s = CreateCommonSettings(true);
  auto item = s->GetServiceItems()->GetItem(0);
  EXPECT_EQ(item->GetServiceExecutable(), "/bin/true");
  EXPECT_EQ(item->GetDescription(), "Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");
}

}  // namespace
