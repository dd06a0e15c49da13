/*
 * Tests the two inspect objects, which sit between a property grid and the settings behind it: a
 * setter buffers its value and raises a flag, and Apply() writes the flagged values to the target
 * and clears the flags. For connections, a recording wrapper around a real item shows which
 * setters Apply() reaches and in what order, and a table with one row per flag drives the general
 * checks. Further tests cover refused credentials, an Apply() that fails before writing, the role
 * behind the admin tick, and grid rows that bypass the buffer. The extended settings get a smaller
 * set on a store key deleted before each test. Both kinds of object also apply from their
 * destructor, so a test's edits still reach the target when the object goes out of scope.
 */
#include "export_settings/inspect_objects.h"

#include <gtest/gtest.h>

#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"
#include "foundation/password_tools.h"
#include "platform/store.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quor {
namespace {

using CV = TConnectionInspectObject::TConObjChangedValue;

// A real connection item that records which setters were called, in order.
class RecordingItem : public IConnectionItem {
 public:
  explicit RecordingItem(IConnectionItemPtr inner) : in_(std::move(inner)) {}
  // Holds one entry per recorded call, repeats included, so comparing the whole vector checks
  // number and order as well as names. It only grows: a test that applies twice has to clear it in
  // between.
  std::vector<std::string> calls;

  TGUID GetGUID() const override { return in_->GetGUID(); }
  // The comma operator evaluates Rec() before the forwarded call, so a setter that throws inside
  // the real item still leaves its name in the list. The recorded setters below follow the same
  // pattern.
  void SetGUID(const TGUID& v) override { Rec("GUID"), in_->SetGUID(v); }
  std::string GetDatabaseFileName() const override { return in_->GetDatabaseFileName(); }
  void SetDatabaseFileName(const std::string& v) override { Rec("DatabaseFileName"), in_->SetDatabaseFileName(v); }
  std::string GetServerName() const override { return in_->GetServerName(); }
  void SetServerName(const std::string& v) override { Rec("ServerName"), in_->SetServerName(v); }
  std::string GetUserName() const override { return in_->GetUserName(); }
  void SetUserName(const std::string& v) override { Rec("UserName"), in_->SetUserName(v); }
  std::string GetPassword() const override { return in_->GetPassword(); }
  void SetPassword(const std::string& v) override { Rec("Password"), in_->SetPassword(v); }
  std::string GetRole() const override { return in_->GetRole(); }
  void SetRole(const std::string& v) override { Rec("Role"), in_->SetRole(v); }
  std::string GetCharacterSet() const override { return in_->GetCharacterSet(); }
  void SetCharacterSet(const std::string& v) override { Rec("CharacterSet"), in_->SetCharacterSet(v); }
  std::string GetEncodedUserName() const override { return in_->GetEncodedUserName(); }
  void SetEncodedUserName(const std::string& v) override { Rec("EncodedUserName"), in_->SetEncodedUserName(v); }
  std::string GetEncodedPassword() const override { return in_->GetEncodedPassword(); }
  void SetEncodedPassword(const std::string& v) override { Rec("EncodedPassword"), in_->SetEncodedPassword(v); }
  std::string GetEncodedRole() const override { return in_->GetEncodedRole(); }
  void SetEncodedRole(const std::string& v) override { Rec("EncodedRole"), in_->SetEncodedRole(v); }
  bool GetNoDBTriggers() const override { return in_->GetNoDBTriggers(); }
  void SetNoDBTriggers(bool v) override { Rec("NoDBTriggers"), in_->SetNoDBTriggers(v); }
  std::int32_t GetLockCount() const override { return in_->GetLockCount(); }
  void SetLockCount(std::int32_t v) override { Rec("LockCount"), in_->SetLockCount(v); }
  std::int64_t GetState() const override { return in_->GetState(); }
  void SetState(std::int64_t v) override { Rec("State"), in_->SetState(v); }
  std::string GetName() const override { return in_->GetName(); }
  void SetName(const std::string& v) override { Rec("Name"), in_->SetName(v); }
  std::shared_ptr<TConnectionsList> GetList() const override { return in_->GetList(); }
  // Forwarded without a record, like the setters for changed properties, XML and the two encoded
  // export credentials, and like the load methods. A write by one of these routes does not show up
  // in calls.
  void SetList(const std::shared_ptr<TConnectionsList>& v) override { in_->SetList(v); }
  int GetIndex() const override { return in_->GetIndex(); }
  TConnectionItemChangedProperties GetChangedProperties() const override { return in_->GetChangedProperties(); }
  void SetChangedProperties(TConnectionItemChangedProperties v) override { in_->SetChangedProperties(v); }
  // The inspect object writes the periods through the list it gets here.
  TRestingTime_List& GetRestPeriods() override { return Rec("RestPeriods"), in_->GetRestPeriods(); }
  const TRestingTime_List& GetRestPeriods() const override {
    // The pointer leads to a non-const item, so a plain in_->GetRestPeriods() would choose the
    // mutable overload even in this const method. The cast selects the read-only one, and nothing
    // is recorded because reading is not a write.
    return static_cast<const IConnectionItem&>(*in_).GetRestPeriods();
  }
  std::string GetConnectionKey() const override { return in_->GetConnectionKey(); }
  std::string GetAsXML() const override { return in_->GetAsXML(); }
  void SetAsXML(const std::string& v) override { in_->SetAsXML(v); }
  std::string GetHash() const override { return in_->GetHash(); }
  ITaskItemPtr GetRunOnStartExport() const override { return in_->GetRunOnStartExport(); }
  ITaskItemPtr GetRunOnSuccess() const override { return in_->GetRunOnSuccess(); }
  ITaskItemPtr GetRunOnFailure() const override { return in_->GetRunOnFailure(); }
  std::string GetDidavaExportPath() const override { return in_->GetDidavaExportPath(); }
  void SetDidavaExportPath(const std::string& v) override { Rec("DidavaExportPath"), in_->SetDidavaExportPath(v); }
  std::string GetDidavaExportUser() const override { return in_->GetDidavaExportUser(); }
  void SetDidavaExportUser(const std::string& v) override { Rec("DidavaExportUser"), in_->SetDidavaExportUser(v); }
  std::string GetDidavaExportEncodedUser() const override { return in_->GetDidavaExportEncodedUser(); }
  void SetDidavaExportEncodedUser(const std::string& v) override { in_->SetDidavaExportEncodedUser(v); }
  std::string GetDidavaExportPassword() const override { return in_->GetDidavaExportPassword(); }
  void SetDidavaExportPassword(const std::string& v) override {
    Rec("DidavaExportPassword"), in_->SetDidavaExportPassword(v);
  }
  std::string GetDidavaExportEncodedPassword() const override { return in_->GetDidavaExportEncodedPassword(); }
  void SetDidavaExportEncodedPassword(const std::string& v) override { in_->SetDidavaExportEncodedPassword(v); }
  std::string GetDidavaExportSubFolder() const override { return in_->GetDidavaExportSubFolder(); }
  void SetDidavaExportSubFolder(const std::string& v) override {
    Rec("DidavaExportSubFolder"), in_->SetDidavaExportSubFolder(v);
  }
  std::string GetDidavaExportDBFileName() const override { return in_->GetDidavaExportDBFileName(); }
  void SetDidavaExportDBFileName(const std::string& v) override {
    Rec("DidavaExportDBFileName"), in_->SetDidavaExportDBFileName(v);
  }
  std::string GetDidavaExportCharacterSet() const override { return in_->GetDidavaExportCharacterSet(); }
  void SetDidavaExportCharacterSet(const std::string& v) override {
    Rec("DidavaExportCharacterSet"), in_->SetDidavaExportCharacterSet(v);
  }
  std::int32_t GetExportIntervalMinutes() const override { return in_->GetExportIntervalMinutes(); }
  void SetExportIntervalMinutes(std::int32_t v) override {
    Rec("ExportIntervalMinutes"), in_->SetExportIntervalMinutes(v);
  }
  std::string GetExportTriggerSource() const override { return in_->GetExportTriggerSource(); }
  void SetExportTriggerSource(const std::string& v) override { Rec("ExportTriggerSource"), in_->SetExportTriggerSource(v); }
  std::int32_t GetExportTriggerEventID() const override { return in_->GetExportTriggerEventID(); }
  void SetExportTriggerEventID(std::int32_t v) override { Rec("ExportTriggerEventID"), in_->SetExportTriggerEventID(v); }
  TEventLogNotificationTypes GetExportTriggerEventTypes() const override { return in_->GetExportTriggerEventTypes(); }
  void SetExportTriggerEventTypes(TEventLogNotificationTypes v) override {
    Rec("ExportTriggerEventTypes"), in_->SetExportTriggerEventTypes(v);
  }
  void SaveToStream(std::ostream& s) const override { in_->SaveToStream(s); }
  void LoadFromStream(std::istream& s) override { in_->LoadFromStream(s); }
  void SaveToFile(const std::string& f) const override { in_->SaveToFile(f); }
  void LoadFromFile(const std::string& f) override { in_->LoadFromFile(f); }
  void BeginUpdate() override { in_->BeginUpdate(); }
  void EndUpdate() override { in_->EndUpdate(); }
  std::vector<std::string> GetDidavaExportContextVarsScript() const override {
    return in_->GetDidavaExportContextVarsScript();
  }
  std::vector<std::string> GetRunExportScript() const override { return in_->GetRunExportScript(); }
  std::string GetRunExportScriptText() const override { return in_->GetRunExportScriptText(); }
  std::vector<std::string> GetConnectionInfo() const override { return in_->GetConnectionInfo(); }

  // Lets a test look at the real item directly, without going through the recording overloads.
  const IConnectionItemPtr& Inner() const { return in_; }

 private:
  // Takes the bare property name, which has to match the text in FlagCase::written exactly. The
  // returned 0 carries no meaning and is dropped by the comma operator at the call sites.
  int Rec(const char* what) {
    calls.emplace_back(what);
    return 0;
  }
  IConnectionItemPtr in_;
};

// Builds a connection with known values and wraps it last. The set-up writes go to the bare item,
// so calls is still empty when a test starts.
struct Fixture {
  std::shared_ptr<TConnectionsList> list = TConnectionsList::Create();
  std::shared_ptr<RecordingItem> item;
  // The default role is the one an unticked admin box writes, so setting that box to false on a
  // default fixture counts as no change.
  Fixture(const std::string& role = "VTR") {
    IConnectionItemPtr c = list->AddItem();
    c->SetName("Nord");
    c->SetDatabaseFileName("/db/nord.fdb");
    c->SetUserName("SYSDBA");
    c->SetPassword("geheim");
    c->SetRole(role);
    // Days is a bit mask starting with Monday as 1, so 3 is 1 + 2, Monday and Tuesday. Having
    // exactly one period here is what the later Count() checks build on.
    c->GetRestPeriods().AddItem()->SetDays(3);
    item = std::make_shared<RecordingItem>(c);
  }
};

// Turns a byte into a set of event types, one bit each: 6 is 4 + 2 and gives two types, 0 gives
// the empty set.
TEventLogNotificationTypes Types(std::uint8_t b) { return TEventLogNotificationTypes::FromByte(b); }

// One row per flag: the setter with a new value, with the value it already holds, and the item
// setter Apply() must call.
struct FlagCase {
  // The ordinal of this enumerator is also its bit position in ChangedValues().Bits().
  CV flag;
  std::function<void(TConnectionInspectObject&)> change;
  // Null for the rest periods, whose setter raises the flag even when the content is equal. Code
  // that walks the table has to test for this before calling it.
  std::function<void(TConnectionInspectObject&)> same;
  // The name as RecordingItem records it. It can differ from the flag's name: cvLoginAsDBAdmin,
  // for instance, arrives at the item as a call to "Role".
  const char* written;
};

const std::vector<FlagCase>& FlagCases() {
  using O = TConnectionInspectObject;
  // Built once and shared by the tests, so the lambdas keep no state and work only on the object
  // passed in. Where the fixture sets no value, the "same" lambda reads the current one back
  // through the getter instead of assuming a default.
  static const std::vector<FlagCase> cases = {
      {CV::cvDatabaseName, [](O& o) { o.SetDatabaseFileName("/db/süd.fdb"); },
       [](O& o) { o.SetDatabaseFileName("/db/nord.fdb"); }, "DatabaseFileName"},
      {CV::cvServerName, [](O& o) { o.SetDatabaseServerName("db2"); },
       [](O& o) { o.SetDatabaseServerName(o.GetDatabaseServerName()); }, "ServerName"},
      {CV::cvUserName, [](O& o) { o.SetDatabaseUserName("sysdba"); },  // case counts
       [](O& o) { o.SetDatabaseUserName("SYSDBA"); }, "UserName"},
      {CV::cvPassword, [](O& o) { o.SetDatabasePassword("Geheim"); }, [](O& o) { o.SetDatabasePassword("geheim"); },
       "Password"},
      {CV::cvCharacterSet, [](O& o) { o.SetDatabaseCharacterSet("UTF8"); },
       [](O& o) { o.SetDatabaseCharacterSet(o.GetDatabaseCharacterSet()); }, "CharacterSet"},
      {CV::cvLoginAsDBAdmin, [](O& o) { o.SetDatabaseLoginAsDBAdmin(true); },
       [](O& o) { o.SetDatabaseLoginAsDBAdmin(false); }, "Role"},
      {CV::cvNoDBTriggers, [](O& o) { o.SetDatabaseNoDBTriggers(!o.GetDatabaseNoDBTriggers()); },
       [](O& o) { o.SetDatabaseNoDBTriggers(o.GetDatabaseNoDBTriggers()); }, "NoDBTriggers"},
      {CV::cvRestPeriods, [](O& o) { o.SetRestPeriods(TRestingTime_List()); }, nullptr, "RestPeriods"},
      {CV::cvName, [](O& o) { o.SetConnectionName("Süd"); }, [](O& o) { o.SetConnectionName("Nord"); }, "Name"},
      {CV::cvExportIntervalMinutes, [](O& o) { o.SetExportIntervalMinutes(5); },
       [](O& o) { o.SetExportIntervalMinutes(o.GetExportIntervalMinutes()); }, "ExportIntervalMinutes"},
      {CV::cvExportTriggerSource, [](O& o) { o.SetExportTriggerEventSource("Kasse"); },
       [](O& o) { o.SetExportTriggerEventSource(""); }, "ExportTriggerSource"},
      {CV::cvExportTriggerEventID, [](O& o) { o.SetExportTriggerEventID(42); },
       [](O& o) { o.SetExportTriggerEventID(-1); }, "ExportTriggerEventID"},
      {CV::cvExportTriggerEventTypes, [](O& o) { o.SetExportTriggerEventTypes(Types(6)); },
       [](O& o) { o.SetExportTriggerEventTypes(Types(0)); }, "ExportTriggerEventTypes"},
      {CV::cvDidavaExportPath, [](O& o) { o.SetDidavaExportPath("/export"); },
       [](O& o) { o.SetDidavaExportPath(o.GetDidavaExportPath()); }, "DidavaExportPath"},
      {CV::cvDidavaExportUserName, [](O& o) { o.SetDidavaExportUserName("ADMIN"); },
       [](O& o) { o.SetDidavaExportUserName(o.GetDidavaExportUserName()); }, "DidavaExportUser"},
      {CV::cvDidavaExportUserPassword, [](O& o) { o.SetDidavaExportUserPassword("pw2"); },
       [](O& o) { o.SetDidavaExportUserPassword(o.GetDidavaExportUserPassword()); }, "DidavaExportPassword"},
      {CV::cvDidavaExportSubFolder, [](O& o) { o.SetDidavaExportSubfolder("sub"); },
       [](O& o) { o.SetDidavaExportSubfolder(o.GetDidavaExportSubfolder()); }, "DidavaExportSubFolder"},
      {CV::cvDidavaExportDbFileName, [](O& o) { o.SetDidavaExportDbFileName("x.didava"); },
       [](O& o) { o.SetDidavaExportDbFileName(o.GetDidavaExportDbFileName()); }, "DidavaExportDBFileName"},
      {CV::cvDidavaExportCharacterSet, [](O& o) { o.SetDidavaExportCharacterSet("UTF8"); },
       [](O& o) { o.SetDidavaExportCharacterSet(o.GetDidavaExportCharacterSet()); }, "DidavaExportCharacterSet"},
  };
  return cases;
}

TEST(ConnectionInspectObjectTest, EachValueSetsOnlyItsFlagAndFiresOnce) {
  // A reminder for whoever adds a flag: the table needs a row for it, and both this count and the
  // expected order in the Apply() test have to follow.
  ASSERT_EQ(FlagCases().size(), 19u);
  for (const FlagCase& c : FlagCases()) {
    SCOPED_TRACE(c.written);
    // Each row gets a fresh item and object, so no flag or recorded call carries over. The fixture
    // is declared first and therefore outlives the object, whose destructor may still write to the
    // item.
    Fixture f;
    TConnectionInspectObject o(f.item);
    int fired = 0;
    o.OnChanged = [&](TConnectionInspectObject& sender) {
      EXPECT_EQ(&sender, &o);
      ++fired;
    };
    if (c.same) {
      // Has to run before the real change: only while no flag is set does an empty set prove that
      // assigning an equal value raised none.
      c.same(o);
      EXPECT_TRUE(o.ChangedValues().Empty());
      EXPECT_EQ(fired, 0);
    }
    c.change(o);
    // Compares the whole mask, not just one bit, so a setter that raises a second flag fails here.
    // A flag with ordinal 3 would have to give exactly 1 << 3 = 8.
    EXPECT_EQ(o.ChangedValues().Bits(), 1u << static_cast<unsigned>(c.flag));
    EXPECT_EQ(fired, 1);
    o.Apply();
    // Equality with a one-element list also rules out a second call to the same setter and a write
    // of any unflagged value.
    EXPECT_EQ(f.item->calls, std::vector<std::string>{c.written});
    EXPECT_TRUE(o.ChangedValues().Empty());
    f.item->calls.clear();
    o.Apply();  // nothing left
    EXPECT_TRUE(f.item->calls.empty());
  }
}

TEST(ConnectionInspectObjectTest, RestPeriodsAlwaysFlagAndCopy) {
  Fixture f;
  TConnectionInspectObject o(f.item);
  int fired = 0;
  o.OnChanged = [&](TConnectionInspectObject&) { ++fired; };
  TRestingTime_List same;
  // The item pointer is non-const, so this read takes the mutable overload and records
  // "RestPeriods". That does no harm here, because this test does not look at calls.
  same.Assign(f.item->GetRestPeriods());
  o.SetRestPeriods(same);
  EXPECT_TRUE(o.ChangedValues().Contains(CV::cvRestPeriods));
  EXPECT_EQ(fired, 1);
  // The caller's list now holds two periods. If the object had kept a reference to it, the count
  // below would be 2 instead of 1.
  same.AddItem()->SetDays(64);
  EXPECT_EQ(o.GetRestPeriods().Count(), 1);  // a copy, not the caller's list
}

TEST(ConnectionInspectObjectTest, ApplyWritesEveryFlaggedValueInItsOrder) {
  Fixture f;
  TConnectionInspectObject o(f.item);
  // Changed in reverse of the written order.
  for (auto it = FlagCases().rbegin(); it != FlagCases().rend(); ++it) it->change(o);
  o.Apply();
  // Name is the ninth row of the table yet is written first, so the sequence comes from Apply()
  // and not from the order of the edits. A change to the write order in Apply() has to be repeated
  // here.
  EXPECT_EQ(f.item->calls,
            (std::vector<std::string>{"Name", "DatabaseFileName", "ServerName", "UserName", "Password", "CharacterSet",
                                      "Role", "NoDBTriggers", "RestPeriods", "DidavaExportPath", "DidavaExportUser",
                                      "DidavaExportPassword", "DidavaExportSubFolder", "DidavaExportDBFileName",
                                      "DidavaExportCharacterSet", "ExportIntervalMinutes", "ExportTriggerSource",
                                      "ExportTriggerEventID", "ExportTriggerEventTypes"}));
  // Reading through a const reference picks the const GetRestPeriods() and looks at what actually
  // arrived in the real item.
  const IConnectionItem& c = *f.item->Inner();
  EXPECT_EQ(c.GetName(), "Süd");
  EXPECT_EQ(c.GetPassword(), "Geheim");
  EXPECT_NE(c.GetEncodedPassword(), "Geheim");  // held enciphered
  // The object keeps only a tick, and Apply() translates it into a role name: ticked gives this
  // one, unticked gives "VTR".
  EXPECT_EQ(c.GetRole(), "RDB$ADMIN");
  // The fixture's single period is gone, because an empty list replaces the old periods and is not
  // merged with them.
  EXPECT_EQ(c.GetRestPeriods().Count(), 0);
  EXPECT_EQ(c.GetExportTriggerEventTypes(), Types(6));
}

// Credentials are stored enciphered from their Windows-1252 bytes: a character outside the code
// page is refused by the setter, in German, naming the row; nothing is flagged or fired.
TEST(ConnectionInspectObjectTest, CredentialsOutsideWindows1252AreRefusedAsTheyAreSet) {
  using O = TConnectionInspectObject;
  struct Case {
    // The property name as it appears in the error text. IsPasswordProperty() judges the same
    // name, which decides the wording expected below.
    const char* row;
    std::function<void(O&, const std::string&)> set;
    std::function<std::string(const O&)> get;
  };
  const Case cases[] = {
      {"UserName", &O::SetDatabaseUserName, &O::GetDatabaseUserName},
      {"Password", &O::SetDatabasePassword, &O::GetDatabasePassword},
      {"DidavaExportUserName", &O::SetDidavaExportUserName, &O::GetDidavaExportUserName},
      {"DidavaExportUserPassword", &O::SetDidavaExportUserPassword, &O::GetDidavaExportUserPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    Fixture f;
    TConnectionInspectObject o(f.item);
    int fired = 0;
    o.OnChanged = [&](TConnectionInspectObject&) { ++fired; };
    const std::string before = c.get(o);
    // For a password the message may give only the position of the bad character, since quoting it
    // would reveal part of the secret. Other rows name the character and its code point.
    const bool secret = IsPasswordProperty(c.row);
    try {
      // U+0141 has no place in Windows-1252. It stands between two plain letters, so the position
      // reported for a password is 2.
      c.set(o, "x\u0141y");
      ADD_FAILURE() << "taken";
    } catch (const EQuorDorvaneException& e) {
      const std::string told = secret ? fmt::format("„{}“: Das 2. Zeichen kann nicht gespeichert werden.", c.row)
                                      : fmt::format("„{}“: Das Zeichen „\u0141“ (U+0141) kann nicht gespeichert werden.", c.row);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test: the
      // message may go on after the expected sentence.
      EXPECT_EQ(std::string(e.what()).rfind(told, 0), 0u) << e.what();
      // Checks both directions at once: the character must be absent from a password message and
      // present in the others.
      EXPECT_EQ(std::string(e.what()).find("\u0141") == std::string::npos, secret) << e.what();
    }
    // The refused value must not be left in the buffer either, or a later Apply() could still try
    // to store it.
    EXPECT_EQ(c.get(o), before);
    EXPECT_TRUE(o.ChangedValues().Empty());
    EXPECT_EQ(fired, 0);
    // The whole code page is taken, its top half included.
    c.set(o, "J\u00FCrgen \u20AC\u0160\u00FF");
    EXPECT_EQ(c.get(o), "J\u00FCrgen \u20AC\u0160\u00FF");
    o.Apply();
    // A new object has an empty buffer and reads from the item, so this compares what went through
    // enciphering and back, not the text still held by o.
    EXPECT_EQ(c.get(TConnectionInspectObject(f.item)), "J\u00FCrgen \u20AC\u0160\u00FF");
  }
}

// The key is read before the first write: when it cannot be read, the item keeps every old
// value (not the name without the interval) and the edits stay flagged for the next try.
TEST(ConnectionInspectObjectTest, ApplyWritesAllOrNothing) {
  Fixture f;
  TConnectionInspectObject o(f.item);
  o.SetConnectionName("Ost");
  o.SetDatabasePassword("neu");
  const std::int32_t interval = f.item->GetExportIntervalMinutes();
  o.SetExportIntervalMinutes(77);
  // Kept as a mask so that the state after the failed call can be compared flag for flag.
  const auto flags = o.ChangedValues().Bits();
  const std::filesystem::path key = plat::MachineStoreRoot() / kStoredSecretKeyFileName;
  { std::ofstream(key) << "kein Schl\u00FCssel"; }
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file now holds text that is no key. The pending password needs the key, so Apply() has to
  // fail although the name and the interval could be written without it.
  EXPECT_THROW(o.Apply(), std::exception);
  // Has to come before the second Apply(), which would otherwise fail the same way. The check
  // above is an EXPECT, so the file is removed even if that check fails.
  std::filesystem::remove(key);
  // No setter may have been reached at all. Checking values alone would miss a write that was made
  // and then undone.
  EXPECT_TRUE(f.item->calls.empty());
  EXPECT_EQ(f.item->GetName(), "Nord");
  EXPECT_EQ(f.item->GetExportIntervalMinutes(), interval);
  EXPECT_EQ(o.ChangedValues().Bits(), flags);
  // The same object is used again without setting anything anew, so the three edits must have
  // survived in its buffer.
  o.Apply();
  EXPECT_EQ(f.item->GetName(), "Ost");
  EXPECT_EQ(f.item->GetPassword(), "neu");
  EXPECT_EQ(f.item->GetExportIntervalMinutes(), 77);
}

TEST(ConnectionInspectObjectTest, RoleRule) {
  struct Case {
    std::string role;
    // Values given to the admin tick one after another; an empty list means the user never touched
    // it.
    std::vector<bool> clicks;
    // The tick as read from the role before any click, not the state after the clicks.
    bool shownTicked;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"XYZ", {}, false, "XYZ"},               // a custom role survives while untouched
      {"XYZ", {true, false}, false, "VTR"},    // tick, untick
      {"XYZ", {true}, false, "RDB$ADMIN"},
      {"RDB$ADMIN", {}, true, "RDB$ADMIN"},
      {"RDB$ADMIN", {false}, true, "VTR"},
      {"rdb$admin", {}, false, "rdb$admin"},  // compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Fixture f(c.role);
    {
      TConnectionInspectObject o(f.item);
      EXPECT_EQ(o.GetDatabaseLoginAsDBAdmin(), c.shownTicked);
      // With role "XYZ" and the clicks true, false, the tick ends where it began, yet the result
      // is "VTR": the first click gives up the custom role and the object does not bring it back.
      for (bool b : c.clicks) o.SetDatabaseLoginAsDBAdmin(b);
    }  // the destructor applies what is left
    // Must be read after the inner scope has closed, because no Apply() is called here and the
    // role is written only by the destructor.
    EXPECT_EQ(f.item->GetRole(), c.after);
  }
}

// Finds a row by its exact name and returns a reference into the given list. The list has to
// outlive the result, so the callers keep Children() in a named variable before searching it.
const ui::TInspectorProperty& Row(const ui::TInspectorProperties& list, const std::string& name) {
  for (const auto& p : list)
    if (p.Name == name) return p;
  // Ends the test with the missing name in the message, where a null result would crash at the
  // next member call.
  throw std::runtime_error("no row " + name);
}

TEST(ConnectionInspectObjectTest, ActionRowsWriteAtOnceAndGroupsReachTheOwner) {
  Fixture f;
  TConnectionInspectObject o(f.item);
  const ui::TInspectorProperties rows = o.Properties();
  const auto action = Row(rows, "OnFailureAction").Children();
  // The rows of an action group write straight to the item's task, without buffer or flag. The
  // values are therefore visible at once, and a later Apply() has nothing to do for them.
  Row(action, "RunProgramOrScript").Set(std::string("/usr/bin/true"));
  Row(action, "EventID").Set(std::int64_t{2001});
  EXPECT_EQ(f.item->GetRunOnFailure()->GetFileName(), "/usr/bin/true");
  EXPECT_EQ(f.item->GetRunOnFailure()->GetEventID(), 2001);
  EXPECT_TRUE(o.ChangedValues().Empty());

  const auto db = Row(rows, "Database").Children();
  // Read-only applies to the grid row alone: the object's own SetDatabaseServerName() does accept
  // a new value.
  EXPECT_TRUE(Row(db, "ServerName").ReadOnly());
  Row(db, "FileName").Set(std::string("/db/x.fdb"));
  EXPECT_EQ(o.GetDatabaseFileName(), "/db/x.fdb");
  EXPECT_EQ(f.item->GetDatabaseFileName(), "/db/nord.fdb");  // buffered
  EXPECT_EQ(ui::InspectorString(Row(db, "Password").Get()), "geheim");
  const auto ctx = Row(rows, "DidavaExportContextVariables").Children();
  // The row's name is spelled with a small n in "Filename", unlike the getter on the next line,
  // and Row() compares exactly.
  Row(ctx, "DidavaExportDBFilename").Set(std::string("y.didava"));
  EXPECT_EQ(o.GetDidavaExportDbFileName(), "y.didava");
  EXPECT_TRUE(Row(rows, "ConnectionKey").ReadOnly());
  EXPECT_EQ(ui::InspectorString(Row(rows, "ConnectionKey").Get()), f.item->GetConnectionKey());
  EXPECT_EQ(o.GUID(), f.item->GetConnectionKey());
}

TEST(ConnectionInspectObjectTest, PasswordRowsByName) {
  // Upper case and a leading word make no difference. The answer also decides whether a refused
  // character may be quoted in an error message.
  for (const char* n : {"Password", "PASSWORD", "DatabasePassword", "DidavaExportUserPassword"})
    EXPECT_TRUE(IsPasswordProperty(n)) << n;
  // The German spelling does not count, so a row named that way would be treated as ordinary text.
  for (const char* n : {"UserName", "Passwort", "DidavaExportUserName", ""}) EXPECT_FALSE(IsPasswordProperty(n)) << n;
}

class ExtendedSettingsInspectObjectTest : public ::testing::Test {
 protected:
  // Runs before each test of this group, so values stored by an earlier test cannot decide the
  // outcome of the next.
  void SetUp() override { testing_support::DeleteKey(testing_support::kBase); }
};

TEST_F(ExtendedSettingsInspectObjectTest, IntervalRangeFlagsAndApply) {
  IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
  const std::int32_t before = s->GetMainThreadIntervalMSec();
  TExtendedSettingsInspectObject o(s);
  o.SetMainThreadIntervalMSec(before);
  EXPECT_TRUE(o.ChangedValues().Empty());
  // Zero, the nearest negative and the lowest possible value: the smallest interval accepted is 1.
  for (std::int32_t bad : {0, -1, std::numeric_limits<std::int32_t>::min()}) {
    try {
      o.SetMainThreadIntervalMSec(bad);
      ADD_FAILURE() << bad;
    } catch (const EQuorDorvaneException& e) {
      EXPECT_STREQ(e.what(), kMainThreadIntervalRange);
    }
  }
  EXPECT_TRUE(o.ChangedValues().Empty());
  // Both ends of the range are accepted, 2147483647 and then 1. The second call replaces the first
  // in the buffer, so 1 is what Apply() writes.
  o.SetMainThreadIntervalMSec(std::numeric_limits<std::int32_t>::max());
  o.SetMainThreadIntervalMSec(1);
  EXPECT_EQ(s->GetMainThreadIntervalMSec(), before);  // buffered
  o.Apply();
  EXPECT_EQ(s->GetMainThreadIntervalMSec(), 1);
  // Apply() must mark only what was edited; writing the untouched logging value along with the
  // interval would raise this flag too.
  EXPECT_FALSE(s->GetChangedProperties().Contains(TCommonSettingsChangedProperty::cpExtendedLogging));
  EXPECT_TRUE(s->GetChangedProperties().Contains(TCommonSettingsChangedProperty::cpMainThreadIntervalMSec));

  const auto rows = o.Properties();
  // Stops the test if the count is wrong, since rows[0] is read next. ExtendedLogging has a setter
  // but no row of its own.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "MainThreadIntervalMSec");
  EXPECT_THROW(rows[0].Set(std::int64_t{0}), EQuorDorvaneException);
  // 2147483648, one more than a 32-bit integer holds. The row takes 64-bit values and has to check
  // the range before narrowing, or the number would wrap to a negative one. The shift is done in
  // 64 bits because a plain int would overflow.
  EXPECT_THROW(rows[0].Set(std::int64_t{1} << 31), EQuorDorvaneException);
}

TEST_F(ExtendedSettingsInspectObjectTest, DestructorAppliesWhatIsLeft) {
  IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
  // Clears marks left from loading or earlier writes, so the last check sees only what this object
  // changed.
  s->SetChangedProperties({});
  const bool logging = s->GetExtendedLogging();
  { TExtendedSettingsInspectObject(s).SetExtendedLogging(!logging); }
  // The object above is an unnamed temporary that dies at the end of its statement, so its
  // destructor has already written the value by now.
  EXPECT_EQ(s->GetExtendedLogging(), !logging);
  EXPECT_FALSE(s->GetChangedProperties().Contains(TCommonSettingsChangedProperty::cpMainThreadIntervalMSec));
}

}  // namespace
}  // namespace quor
