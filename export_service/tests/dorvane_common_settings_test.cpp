/*
 * Checks how the export settings are read from and written to the registry. Most tests put a
 * stored state below kBase with the registry helpers, take a snapshot with GetCommonSettings and
 * compare either its text from Describe or the stored tree from Dump. The argument true asks for a
 * read-only snapshot; with false, releasing the last pointer saves, which is why many tests put
 * the snapshot in a block of its own and look at the store after it. The fixture clears the store
 * and collects reported problems in one list shared by the whole process.
 */
#include "export_service/dorvane_common_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "export_service/stored_secret.h"
#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"
#include "foundation/ip_remote.h"

namespace quor {
namespace {

using namespace testing_support;
using CP = TConnectionItemChangedProperty;

const std::string G1 = "{11111111-2222-4333-8444-555555555555}";
const std::string G2 = "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}";
const std::string kCommonKey = kBase + "\\Common";
const std::string kConn = kBase + "\\Connections\\";

// Guarded by gProblemsMu. It sits outside the fixture because the reporter stays installed after a
// test ends and must not refer to a fixture that is gone.
std::vector<std::string> gProblems;
std::mutex gProblemsMu;

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with no settings key at all. The list is cleared last, so whatever was
    // reported before this test does not count towards it.
    DeleteKey(kBase);
    SetDorvaneSettingsProblemReporter([](const std::string& p) {
      std::lock_guard<std::mutex> lock(gProblemsMu);
      gProblems.push_back(p);
    });
    std::lock_guard<std::mutex> lock(gProblemsMu);
    gProblems.clear();
  }
  static std::vector<std::string> Problems() {
    // The list is copied under the lock, so callers can walk through the result while the reporter
    // appends to the original.
    std::lock_guard<std::mutex> lock(gProblemsMu);
    return gProblems;
  }
  // The problems reported after the first `count`.
  static std::vector<std::string> ProblemsSince(std::size_t count) {
    // Needs count to be no larger than the list. That holds for a size taken earlier in the same
    // test, since the list only grows between two runs of SetUp.
    const auto all = Problems();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(count), all.end());
  }
};

// Puts all compared fields of a connection on one line, so a failed comparison shows the whole
// state at once. A name equal to the key prints as <guid>, which lets the same expected tail serve
// for connections with different GUIDs.
std::string Describe(const IConnectionItem& c) {
  std::string s = fmt::format(
      "{} name={} db={} server={} user={} pw={} role={} notrig={} charset={} lock={} state={:#x} int={} src={} id={} "
      "types={}",
      c.GetConnectionKey(), c.GetName() == c.GetConnectionKey() ? "<guid>" : c.GetName(), c.GetDatabaseFileName(),
      c.GetServerName(), c.GetUserName(), c.GetPassword(), c.GetRole(), c.GetNoDBTriggers(), c.GetCharacterSet(),
      c.GetLockCount(), c.GetState(), c.GetExportIntervalMinutes(), c.GetExportTriggerSource(),
      c.GetExportTriggerEventID(), EventTypesToText(c.GetExportTriggerEventTypes()));
  s += fmt::format(" ctx=[{}|{}|{}|{}|{}|{}]", c.GetDidavaExportPath(), c.GetDidavaExportUser(),
                   c.GetDidavaExportPassword(), c.GetDidavaExportSubFolder(), c.GetDidavaExportDBFileName(),
                   c.GetDidavaExportCharacterSet());
  for (const auto& a : {c.GetRunOnStartExport(), c.GetRunOnSuccess(), c.GetRunOnFailure()})
    s += fmt::format(" act=[{}|{}|{}|{}|{}|{}]", a->GetFileName(), a->GetArguments(), a->GetDirectory(), a->GetVerb(),
                     a->GetEventID(), a->GetEventCategory());
  // Times are stored as fractions of a day and printed as whole minutes: 22.0 / 24 gives 1320 and
  // 6.0 / 24 gives 360. Rounding hides the small error of the fractions. Without periods nothing
  // is added, so an expected text without "rest=" also demands an empty list.
  for (const auto& p : c.GetRestPeriods().Items())
    s += fmt::format(" rest=[{}|{}|{}]", p->GetDays(), std::llround(p->GetStartTime() * 1440),
                     std::llround(p->GetEndTime() * 1440));
  return s;
}

std::vector<std::string> Describe(IDorvane_Common_Settings& s) {
  // The common values come first, then one line for each connection in snapshot order. Comparing
  // the vectors therefore checks the number and the order of the connections too.
  std::vector<std::string> lines = {fmt::format("interval={} state={:#x} extlog={}", s.GetMainThreadIntervalMSec(),
                                                s.GetState(), s.GetExtendedLogging())};
  for (const auto& c : s.GetConnections().Items()) lines.push_back(Describe(*c));
  return lines;
}

// A settings problem as the store reports it for a key.
std::string AtKey(const std::string& key, const std::string& problem) {
  return "registry key \"" + key + "\": " + problem;
}

// What a connection gives when only its default value is stored. It starts with a blank because it
// is appended directly to the GUID. The three actions appear in the order start, success, failure,
// with the event ids 3000, 1000 and 2000.
const std::string kDefaultsTail =
    " name=<guid> db= server=127.0.0.1 user= pw= role=VTR notrig=true charset=iSO8859_1 lock=0 state=0x0 int=120 "
    "src= id=-1 types= ctx=[|SYSDBA||didava|*.didava|ISO8859_1 COLLATION ISO8859_1] act=[|||open|3000|0] "
    "act=[|||open|1000|0] act=[|||open|2000|0]";

// A connection with every value stored.
void StoreFullConnection(const std::string& guid) {
  const std::string k = kConn + guid;
  // The unnamed default value must repeat the key's own GUID; a connection without it, or with
  // another GUID, is left out.
  SetSz(k, "", guid);
  SetSz(k, "ConnectionName", "Nord");
  SetSz(k, "DatabaseName", "/db/nord.fdb");
  SetSz(k, "ServerName", "fb1");
  // The three access tokens come back as user, password and role. They are stored enciphered,
  // while kFullTail expects the plain text.
  SetSz(k, "AccessTokenA", EncipherStoredSecret("USR"));
  SetSz(k, "AccessTokenB", EncipherStoredSecret("PWD"));
  SetSz(k, "AccessTokenC", EncipherStoredSecret("ROLE"));
  SetDw(k, "NoDBTriggers", 0);
  SetSz(k, "CharacterSet", "UTF8");
  SetDw(k, "LockCount", 1);
  // The width is part of the format: State and ExportTriggerEventID are QWORDs, the other numbers
  // DWORDs. A connection with the wrong type is left out, as the malformed cases show.
  SetQw(k, "State", 0x10000);
  SetDw(k, "ExportIntervalMinutes", 30);
  SetSz(k, "ExportTriggerSource", "Src");
  SetQw(k, "ExportTriggerEventID", 4711);
  SetSz(k, "ExportTriggerEventTypes", "Error,Warning");
  const std::string cv = k + "\\DidavaExportContextVariables";
  SetSz(cv, "DidavaExportPath", "/exp");
  SetSz(cv, "DidavaExportUserName", EncipherStoredSecret("EU"));
  SetSz(cv, "DidavaExportUserPassword", EncipherStoredSecret("EP"));
  SetSz(cv, "DidavaExportSubfolder", "sub");
  SetSz(cv, "DidavaExportDbFilename", "*.x");
  SetSz(cv, "DidavaExportCharacterSet", "UTF8");
  // The counter gives each action its own program, event id and category, for example /bin/p2, 102
  // and 2 for OnSuccessAction. If two actions were mixed up on loading, the text would differ.
  int n = 0;
  for (const char* a : {"OnStartExportAction", "OnSuccessAction", "OnFailureAction"}) {
    ++n;
    SetSz(k + "\\" + a, "ProgramOrScript", fmt::format("/bin/p{}", n));
    SetSz(k + "\\" + a, "Arguments", "-a");
    SetSz(k + "\\" + a, "Directory", "/tmp");
    SetSz(k + "\\" + a, "Verb", "open");
    SetDw(k + "\\" + a, "EventID", 100 + n);
    SetDw(k + "\\" + a, "EventCategorie", n);
  }
  // The period begins at 22:00 and ends at 06:00, so its end is smaller than its begin. Loading
  // must keep it like that, as minutes 1320 and 360.
  SetDw(k + "\\RestPeriods\\RestPeriod0", "Days", 31);
  SetTime(k + "\\RestPeriods\\RestPeriod0", "Begin", 22.0 / 24);
  SetTime(k + "\\RestPeriods\\RestPeriod0", "End", 6.0 / 24);
}

// Must match StoreFullConnection value by value; a change to either needs the same change in the
// other.
const std::string kFullTail =
    " name=Nord db=/db/nord.fdb server=fb1 user=USR pw=PWD role=ROLE notrig=false charset=UTF8 lock=1 "
    "state=0x10000 int=30 src=Src id=4711 types=Error,Warning ctx=[/exp|EU|EP|sub|*.x|UTF8] "
    "act=[/bin/p1|-a|/tmp|open|101|1] act=[/bin/p2|-a|/tmp|open|102|2] act=[/bin/p3|-a|/tmp|open|103|3] "
    "rest=[31|1320|360]";

// A stored state and what a read-only snapshot of it gives.
struct StoredStateCase {
  const char* title;
  // Runs on an empty store and builds the state with the registry helpers alone, so the loader is
  // tested against data it did not write itself.
  std::function<void()> store;
  // As Describe gives it: the line of common values, then one line per connection that was not
  // left out.
  std::vector<std::string> expected;
  std::vector<std::string> problems;       // reported by the first load, in this order
  const char* renamedLegacyKey = nullptr;  // the one read that writes: this key takes G1 as its name
};

// One row per stored state. Problems are listed in the order they are reported, which for
// connections is the order of the key names, so a new bad key must be placed accordingly.
std::vector<StoredStateCase> StoredStateCases() {
  return {
      {"empty store", [] {}, {"interval=15000 state=0x0 extlog=false"}, {}},
      {"empty Dorvane key", [] { OpenForTest(kBase); }, {"interval=15000 state=0x0 extlog=false"}, {}},
      {"common values",
       [] {
         SetDw(kCommonKey, "MainThreadIntervalMSec", 5000);
         SetQw(kCommonKey, "State", 0x10000);
         SetDw(kCommonKey, "ExtendedLogging", 1);
       },
       {"interval=5000 state=0x10000 extlog=true"},
       {}},
      {"common value of the wrong type keeps its default",
       [] {
         // A bad common value costs only itself: the interval of 5000 still counts while the other
         // two fall back to their defaults. In a connection, a value of the wrong type loses the
         // whole connection.
         SetDw(kCommonKey, "MainThreadIntervalMSec", 5000);
         SetDw(kCommonKey, "State", 0x10000);  // a DWORD, not a QWORD
         SetSz(kCommonKey, "ExtendedLogging", "1");
       },
       {"interval=5000 state=0x0 extlog=false"},
       {AtKey(kCommonKey, "value \"State\" is not a REG_QWORD (type 4, 4 bytes); the default is used"),
        AtKey(kCommonKey, "value \"ExtendedLogging\" is not a REG_DWORD (type 1, 4 bytes); the default is used")}},
      {"connection with only its default value", [] { SetSz(kConn + G1, "", G1); }, {"interval=15000 state=0x0 extlog=false", G1 + kDefaultsTail}, {}},
      {"full connection", [] { StoreFullConnection(G1); }, {"interval=15000 state=0x0 extlog=false", G1 + kFullTail}, {}},
      {"value names in another case",
       [] {
         SetSz(kConn + G1, "", G1);
         SetSz(kConn + G1, "servername", "fb9");
         // Registry names ignore case, so both the key and the value must be found. The result
         // also shows that defaults for these variables apply only when their whole key is
         // missing: here the key exists, and the values not stored in it come back empty.
         SetSz(kConn + G1 + "\\didavaexportcontextvariables", "DIDAVAEXPORTPATH", "/p");
       },
       {"interval=15000 state=0x0 extlog=false",
        G1 + " name=<guid> db= server=fb9 user= pw= role=VTR notrig=true charset=iSO8859_1 lock=0 state=0x0 int=120 "
             "src= id=-1 types= ctx=[/p|||||] act=[|||open|3000|0] act=[|||open|1000|0] act=[|||open|2000|0]"},
       {}},
      {"event id all bits set, unknown type names",
       [] {
         SetSz(kConn + G1, "", G1);
         // All 64 bits set must read as the signed value -1, the same as the default for "no id
         // stored".
         SetQw(kConn + G1, "ExportTriggerEventID", ~0ull);
         // The unknown name is dropped without a report, and the known ones come back in a fixed
         // order, not in the stored one: "Warning,Bogus,Error" gives "Error,Warning".
         SetSz(kConn + G1, "ExportTriggerEventTypes", "Warning,Bogus,Error");
       },
       {"interval=15000 state=0x0 extlog=false",
        G1 + " name=<guid> db= server=127.0.0.1 user= pw= role=VTR notrig=true charset=iSO8859_1 lock=0 state=0x0 "
             "int=120 src= id=-1 types=Error,Warning ctx=[|SYSDBA||didava|*.didava|ISO8859_1 COLLATION ISO8859_1] "
             "act=[|||open|3000|0] act=[|||open|1000|0] act=[|||open|2000|0]"},
       {}},
      {"legacy key renamed to its GUID",
       [] { SetSz(kConn + "Connection1", "", G1); },
       {"interval=15000 state=0x0 extlog=false", G1 + kDefaultsTail},
       {},
       "Connection1"},
      {"legacy key whose GUID key exists is left out",
       [] {
         // The lower-case name still counts as a legacy key: the reported problem is the failed
         // renaming, not a name that differs from its GUID. The existing GUID key wins and the
         // legacy key stays in the store untouched.
         SetSz(kConn + "connection7", "", G1);
         StoreFullConnection(G1);
       },
       {"interval=15000 state=0x0 extlog=false", G1 + kFullTail},
       {"Erzeugung von Schlüssel " + G1 + " misslungen (a key of that name exists); the connection is left out"}},
      {"key whose name is not its GUID is left out, the key of that GUID stays",
       [] {
         SetSz(kConn + "Nord", "", G1);  // sorts before the GUID key
         SetSz(kConn + "Nord", "ServerName", "stale");
         StoreFullConnection(G1);
         // A key name in GUID form is not enough. The default value names G1, so this key is left
         // out, and G1 appears once, with the values of its own key.
         SetSz(kConn + G2, "", G1);
       },
       {"interval=15000 state=0x0 extlog=false", G1 + kFullTail},
       {AtKey(kConn + "Nord", "the default value names the connection " + G1 + ", not this key; the connection is left out"),
        AtKey(kConn + G2, "the default value names the connection " + G1 + ", not this key; the connection is left out")}},
      {"malformed connections are left out, the good one stays",
       [] {
         // Each of the other keys has a single fault, so each message can be tied to its cause.
         // They all sort before G1, which shows that the loader carries on after a bad connection.
         StoreFullConnection(G1);
         SetSz(kConn + "{00000000-0000-4000-8000-000000000001}", "ServerName", "no default");
         SetSz(kConn + "{00000000-0000-4000-8000-000000000002}", "", "not a guid");
         const std::string g3 = "{00000000-0000-4000-8000-000000000003}";
         SetSz(kConn + g3, "", g3);
         // The message says type 1 and 4 bytes because the text "1" is stored as REG_SZ in UTF-16,
         // two bytes for the digit and two for the terminator.
         SetSz(kConn + g3, "LockCount", "1");  // a text, not a DWORD
         const std::string g4 = "{00000000-0000-4000-8000-000000000004}";
         SetSz(kConn + g4, "", g4);
         SetDw(kConn + g4, "State", 1);  // a DWORD, not a QWORD
         const std::string g5 = "{00000000-0000-4000-8000-000000000005}";
         SetSz(kConn + g5, "", g5);
         SetDw(kConn + g5 + "\\RestPeriods\\RestPeriod0", "Days", 1);
         // Times must be exactly 8 bytes. One bad period loses the whole connection, not just that
         // period.
         SetRaw(kConn + g5 + "\\RestPeriods\\RestPeriod0", "Begin", REG_BINARY, {0, 0, 0, 0});  // short time
         SetTime(kConn + g5 + "\\RestPeriods\\RestPeriod0", "End", 0.5);
         const std::string g6 = "{00000000-0000-4000-8000-000000000006}";
         SetSz(kConn + g6, "", g6);
         // A missing action key gives defaults, but once the key exists its EventID is required. A
         // connection's own values, by contrast, may be missing and then take their defaults.
         SetSz(kConn + g6 + "\\OnSuccessAction", "ProgramOrScript", "/bin/x");  // no EventID
       },
       {"interval=15000 state=0x0 extlog=false", G1 + kFullTail},
       {AtKey(kConn + "{00000000-0000-4000-8000-000000000001}",
              "the default value (the connection's GUID) is missing; the connection is left out"),
        AtKey(kConn + "{00000000-0000-4000-8000-000000000002}",
              "'not a guid' ist kein gültiger GUID-Wert; the connection is left out"),
        AtKey(kConn + "{00000000-0000-4000-8000-000000000003}",
              "value \"LockCount\" is not a REG_DWORD (type 1, 4 bytes); the connection is left out"),
        AtKey(kConn + "{00000000-0000-4000-8000-000000000004}",
              "value \"State\" is not a REG_QWORD (type 4, 4 bytes); the connection is left out"),
        AtKey(kConn + "{00000000-0000-4000-8000-000000000005}",
              "value \"Begin\" is not 8 bytes of binary data (type 3, 4 bytes); the connection is left out"),
        AtKey(kConn + "{00000000-0000-4000-8000-000000000006}",
              "value \"OnSuccessAction\\EventID\" is missing; the connection is left out")}},
  };
}

TEST_F(SettingsStore, StoredStatesGiveSnapshots) {
  for (const auto& c : StoredStateCases()) {
    // SetUp runs once for the test, not once per case, so the store must be emptied here. The
    // problem list is not cleared between cases, hence the count taken before the load.
    DeleteKey(kBase);
    c.store();
    // Taken after the state is stored and before the first load, so any write by a read-only
    // snapshot shows as a difference.
    const auto before = Dump();
    const auto problemsBefore = Problems().size();
    auto s = GetCommonSettings(true);
    EXPECT_EQ(Describe(*s), c.expected) << c.title;
    EXPECT_EQ(ProblemsSince(problemsBefore), c.problems) << c.title;
    // Reported once per key and problem, not at every snapshot.
    auto again = GetCommonSettings(true);
    EXPECT_EQ(Describe(*again), c.expected) << c.title;
    EXPECT_EQ(ProblemsSince(problemsBefore), c.problems) << c.title;
    // In the rename case the store is meant to change, so the comparison with the earlier dump
    // cannot be used; the old key must be gone and the GUID key present.
    if (c.renamedLegacyKey) {
      EXPECT_FALSE(KeyExists(kConn + c.renamedLegacyKey)) << c.title;
      EXPECT_TRUE(KeyExists(kConn + G1)) << c.title;
    } else {
      EXPECT_EQ(Dump(), before) << c.title << ": a read-only snapshot changed the store";
    }
  }
}

// What the settings window tells the administrator: every left-out key, in German, also when
// its problem was reported before.
TEST_F(SettingsStore, LeftOutConnectionsAreNamedWithTheirReasonInGerman) {
  const std::string g1 = "{00000000-0000-4000-8000-000000000001}", g2 = "{00000000-0000-4000-8000-000000000002}",
                    g3 = "{00000000-0000-4000-8000-000000000003}";
  StoreFullConnection(G1);
  SetSz(kConn + g1, "", g1);
  SetDw(kConn + g1, "ServerName", 7);  // a number where text belongs
  SetSz(kConn + g2, "", g2);
  SetSz(kConn + g2, "LockCount", "1");  // text where a number belongs
  SetSz(kConn + g3, "", "not a guid");
  const std::vector<TSkippedConnection> expected{
      {g1, "der Wert „ServerName“ ist kein Text"},
      {g2, "der Wert „LockCount“ ist keine Zahl (REG_DWORD)"},
      {g3, "der Standardwert: 'not a guid' ist kein gültiger GUID-Wert"}};
  // Two rounds, because the list of skipped connections must be complete in each snapshot,
  // although the problem reporter speaks only once. The first snapshot also saves on release, and
  // that save must leave the three broken keys where they are.
  for (int i = 0; i < 2; ++i) {
    auto s = GetCommonSettings(false);
    ASSERT_EQ(s->GetConnections().Count(), 1);
    EXPECT_EQ(s->GetSkippedConnections(), expected);
  }
  EXPECT_TRUE(GetCommonSettings(true)->GetSkippedConnections().size() == 3);
}

TEST_F(SettingsStore, LegacyRenameNeedsAWritableHive) {
  SetSz(kConn + "Connection3", "", G2);
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  {
    // The connection is still listed under its GUID although its key could not be renamed, so
    // callers do not depend on the renaming.
    auto s = GetCommonSettings(true);
    ASSERT_EQ(s->GetConnections().Count(), 1);  // read all the same
    EXPECT_EQ(s->GetConnections()[0]->GetConnectionKey(), G2);
  }
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  // The failed attempt leaves the key under its old name. The next load after the hive is writable
  // again makes up for it, even though that snapshot is read-only too.
  EXPECT_TRUE(KeyExists(kConn + "Connection3"));
  { auto s = GetCommonSettings(true); }
  EXPECT_FALSE(KeyExists(kConn + "Connection3"));
  EXPECT_TRUE(KeyExists(kConn + G2));
}

TEST_F(SettingsStore, LoadedValuesClearTheirFlags) {
  SetSz(kConn + G1, "", G1);
  SetSz(kConn + G1, "ServerName", "fb");
  // The stored 0 equals the default, yet the flag must be cleared: what counts is that the value
  // was found, not that it differs.
  SetDw(kConn + G1, "LockCount", 0);
  auto s = GetCommonSettings(true);
  auto flags = s->GetConnections()[0]->GetChangedProperties();
  EXPECT_FALSE(flags.Contains(CP::ciServerName));
  EXPECT_FALSE(flags.Contains(CP::ciLockCount));
  EXPECT_FALSE(flags.Contains(CP::ciGUID));
  EXPECT_TRUE(flags.Contains(CP::ciCharacterSet));  // missing: written with its default at the next save
  // The common values are missing here as well but carry no flag, unlike the connection's missing
  // values. They still reach the store at a save, as EmptyStoreSavesDefaults shows.
  EXPECT_EQ(s->GetChangedProperties(), TCommonSettingsChangedProperties({TCommonSettingsChangedProperty::cpConnections}));
}

TEST_F(SettingsStore, EmptyStoreSavesDefaults) {
  { auto s = GetCommonSettings(false); }
  // Releasing a writable snapshot saves even when nothing was edited. Dump gives paths relative to
  // kBase; a path ending in a backslash stands for the key itself, so empty keys such as
  // Connections can be checked too.
  EXPECT_EQ(Dump(), (std::map<std::string, std::string>{
                        {"Common\\", "KEY"},
                        {"Common\\MainThreadIntervalMSec", "DWORD:15000"},
                        {"Common\\State", "QWORD:0"},
                        {"Common\\ExtendedLogging", "DWORD:0"},
                        {"Connections\\", "KEY"},
                    }));
}

TEST_F(SettingsStore, ConnectionWithOnlyItsDefaultIsCompletedWithDefaults) {
  // The single stored value is enough for a valid connection; the release has to fill in all the
  // rest.
  SetSz(kConn + G1, "", G1);
  { auto s = GetCommonSettings(false); }
  const std::string p = "Connections\\" + G1 + "\\";
  // The whole tree is listed, so an extra value fails the test just like a missing one. Comparing
  // with a fresh EncipherStoredSecret works only as long as the same text enciphers to the same
  // result. Empty secrets are expected as empty text, not enciphered.
  std::map<std::string, std::string> expected = {
      {"Common\\", "KEY"},
      {"Common\\MainThreadIntervalMSec", "DWORD:15000"},
      {"Common\\State", "QWORD:0"},
      {"Common\\ExtendedLogging", "DWORD:0"},
      {"Connections\\", "KEY"},
      {"Connections\\" + G1 + "\\", "KEY"},
      {p + "@", "SZ:" + G1},
      {p + "ConnectionName", "SZ:" + G1},
      {p + "DatabaseName", "SZ:"},
      {p + "ServerName", "SZ:127.0.0.1"},
      {p + "AccessTokenA", "SZ:"},
      {p + "AccessTokenB", "SZ:"},
      {p + "AccessTokenC", "SZ:" + EncipherStoredSecret("VTR")},
      {p + "NoDBTriggers", "DWORD:1"},
      {p + "CharacterSet", "SZ:iSO8859_1"},
      {p + "LockCount", "DWORD:0"},
      {p + "State", "QWORD:0"},
      {p + "ExportIntervalMinutes", "DWORD:120"},
      {p + "ExportTriggerSource", "SZ:"},
      {p + "ExportTriggerEventID", "QWORD:-1"},
      {p + "ExportTriggerEventTypes", "SZ:"},
      {p + "DidavaExportContextVariables\\", "KEY"},
      {p + "DidavaExportContextVariables\\DidavaExportPath", "SZ:"},
      {p + "DidavaExportContextVariables\\DidavaExportUserName", "SZ:" + EncipherStoredSecret("SYSDBA")},
      {p + "DidavaExportContextVariables\\DidavaExportUserPassword", "SZ:"},
      {p + "DidavaExportContextVariables\\DidavaExportSubfolder", "SZ:didava"},
      {p + "DidavaExportContextVariables\\DidavaExportDbFilename", "SZ:*.didava"},
      {p + "DidavaExportContextVariables\\DidavaExportCharacterSet", "SZ:ISO8859_1 COLLATION ISO8859_1"},
      {p + "RestPeriods\\", "KEY"},
  };
  // The position picks the event id, in the order start, success, failure: 3000, 1000, 2000.
  int n = 0;
  for (const char* a : {"OnStartExportAction", "OnSuccessAction", "OnFailureAction"}) {
    const std::string ap = p + a + "\\";
    expected[ap] = "KEY";
    expected[ap + "ProgramOrScript"] = "SZ:";
    expected[ap + "Arguments"] = "SZ:";
    expected[ap + "Directory"] = "SZ:";
    expected[ap + "Verb"] = "SZ:open";
    expected[ap + "EventID"] = std::string("DWORD:") + (n == 0 ? "3000" : n == 1 ? "1000" : "2000");
    expected[ap + "EventCategorie"] = "DWORD:0";
    ++n;
  }
  EXPECT_EQ(Dump(), expected);
  // Read back, nothing is flagged any more.
  auto s = GetCommonSettings(true);
  // The text is the same as before the save, so writing out the defaults does not change what a
  // reader sees. Only the flags differ: each value is now found in the store.
  EXPECT_EQ(Describe(*s->GetConnections()[0]), G1 + kDefaultsTail);
  EXPECT_TRUE(s->GetConnections()[0]->GetChangedProperties().Empty());
}

// The values a save writes: the store is fully populated, the snapshot is loaded and edited,
// then (unless the case says otherwise) every stored value is overwritten with a marker, as by
// a later writer. After the release, exactly the values that are no marker were written.
TEST_F(SettingsStore, EditsAndTheValuesEachSaveWrites) {
  // Paths here are relative to kBase, as Dump gives them, while kConn includes kBase and serves
  // the helpers that write.
  const std::string c1 = "Connections\\" + G1 + "\\";
  struct Case {
    const char* title;
    std::function<void(IDorvane_Common_Settings&)> edit;
    std::set<std::string> written;
    // Runs after the markers are in place and before the snapshot is released, so it can undo part
    // of what the marker loop did.
    std::function<void()> otherWriter = [] {};
  } cases[] = {
      {"nothing changed", [](IDorvane_Common_Settings&) {}, {}},
      {"common interval", [](IDorvane_Common_Settings& s) { s.SetMainThreadIntervalMSec(1000); },
       {"Common\\MainThreadIntervalMSec"}},
      {"running bit of the supervising thread", [](IDorvane_Common_Settings& s) { s.SetState(s.GetState() | 0x10000); },
       {"Common\\State"}},
      {"extended logging", [](IDorvane_Common_Settings& s) { s.SetExtendedLogging(true); }, {"Common\\ExtendedLogging"}},
      {"running bit of a worker",
       [](IDorvane_Common_Settings& s) { s.GetConnections().ItemByGUID(G1)->SetState(0); }, {c1 + "State"}},
      {"character set", [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->SetCharacterSet("WIN1252"); },
       {c1 + "CharacterSet"}},
      {"password", [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->SetPassword("neu"); }, {c1 + "AccessTokenB"}},
      {"event id", [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->SetExportTriggerEventID(-1); },
       {c1 + "ExportTriggerEventID"}},
      {"export path", [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->SetDidavaExportPath("/neu"); },
       {c1 + "DidavaExportContextVariables\\DidavaExportPath"}},
      {"action arguments",
       [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->GetRunOnSuccess()->SetArguments("-b"); },
       {c1 + "OnSuccessAction\\Arguments"}},
      {"action event category",
       [](IDorvane_Common_Settings& s) { s.GetConnections()[0]->GetRunOnFailure()->SetEventCategory(9); },
       {c1 + "OnFailureAction\\EventCategorie"}},
      {"resting period added",
       [](IDorvane_Common_Settings& s) {
         // The whole list is rewritten when a period is added: the expected paths include the
         // unchanged RestPeriod0 as well as the new RestPeriod1.
         auto p = s.GetConnections()[0]->GetRestPeriods().AddItem();
         p->SetDays(96);
         p->SetStartTime(0.5);
         p->SetEndTime(0.75);
       },
       {c1 + "RestPeriods\\RestPeriod0\\Days", c1 + "RestPeriods\\RestPeriod0\\Begin",
        c1 + "RestPeriods\\RestPeriod0\\End", c1 + "RestPeriods\\RestPeriod1\\Days",
        c1 + "RestPeriods\\RestPeriod1\\Begin", c1 + "RestPeriods\\RestPeriod1\\End"}},
      {"a value another writer deleted comes back",
       [](IDorvane_Common_Settings&) {},
       {c1 + "ServerName", c1 + "OnStartExportAction\\Verb"},
       [] {
         // Neither value was edited, but the save must notice that they are missing from the store
         // and write them again.
         DeleteValue(kConn + G1, "ServerName");
         DeleteValue(kConn + G1 + "\\OnStartExportAction", "Verb");
       }},
  };
  for (const auto& c : cases) {
    // Each case needs a complete store. The three common values are set by hand because missing
    // ones would be written at the release and show up in every case.
    DeleteKey(kBase);
    StoreFullConnection(G1);
    SetDw(kCommonKey, "MainThreadIntervalMSec", 15000);
    SetQw(kCommonKey, "State", 0);
    SetDw(kCommonKey, "ExtendedLogging", 0);
    {
      auto s = GetCommonSettings(false);
      c.edit(*s);
      // A later writer changes every stored value.
      auto stored = Dump();
      // Each marker keeps the type of the value it replaces. The path is cut at its last
      // backslash: the part before it is the key, the part after it the value name. Entries for
      // keys have no value to overwrite.
      for (const auto& [path, value] : stored) {
        if (value == "KEY") continue;
        const auto cut = path.rfind('\\');
        const std::string key = kBase + "\\" + (cut == std::string::npos ? "" : path.substr(0, cut));
        std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
        if (name == "@") continue;  // the default value names the connection
        if (value.rfind("SZ:", 0) == 0) SetSz(key, name, "marker");
        else if (value.rfind("DWORD:", 0) == 0) SetDw(key, name, 7777);
        else if (value.rfind("QWORD:", 0) == 0) SetQw(key, name, 7777);
        else SetRaw(key, name, REG_BINARY, {7, 7, 7, 7, 7, 7, 7, 7});
      }
      c.otherWriter();
    }
    std::set<std::string> written;
    // Read after the block has released the snapshot, so the save is done. A value the save left
    // alone still holds its marker; even a value written back unchanged counts as written, because
    // it replaced the marker.
    for (const auto& [path, value] : Dump()) {
      const bool marker = value == "SZ:marker" || value == "DWORD:7777" || value == "QWORD:7777" ||
                          value == "T3:0707070707070707" || path.back() == '@';
      if (!marker && value != "KEY") written.insert(path);
    }
    EXPECT_EQ(written, c.written) << c.title;
  }
}

// Without another writer the save knows the store from its own read; the result must be the same.
TEST_F(SettingsStore, SaveWithoutOtherWritersChangesOnlyTheEditedValue) {
  StoreFullConnection(G1);
  StoreFullConnection(G2);
  { auto s = GetCommonSettings(false); }  // completes the common values
  // Taken after a first writable snapshot has stored the common values. Otherwise their completion
  // would appear as a change of the save under test.
  const auto before = Dump();
  const auto counter = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  {
    auto s = GetCommonSettings(false);
    s->GetConnections().ItemByGUID(G2)->SetCharacterSet("NONE");
    // The edit to G2 is written by this call, which must clear its flags; the later edit to G1 is
    // left to the release. Both have to arrive, so a snapshot stays usable after Save.
    s->Save();
    EXPECT_TRUE(s->GetConnections().ItemByGUID(G2)->GetChangedProperties().Empty());
    s->GetConnections().ItemByGUID(G1)->GetRunOnStartExport()->SetDirectory("/neu");
  }
  auto expected = before;
  expected["Connections\\" + G2 + "\\CharacterSet"] = "SZ:NONE";
  expected["Connections\\" + G1 + "\\OnStartExportAction\\Directory"] = "SZ:/neu";
  EXPECT_EQ(Dump(), expected);
  // Each of the two connections holds 42 values. The limit is meant to fail a save that rewrites
  // everything, which comparing the dumps cannot reveal because equal values leave no trace there.
  EXPECT_LT(RegistryChangeCounter(HKEY_LOCAL_MACHINE) - counter, 20u);
}

TEST_F(SettingsStore, DeletedConnectionGoesAndAGoneOneIsNotBroughtBack) {
  StoreFullConnection(G1);
  StoreFullConnection(G2);
  {
    auto s = GetCommonSettings(false);
    // DeleteConnection takes an index, so the GUID has to be looked up first. The key itself
    // disappears at the release.
    s->GetConnections().DeleteConnection(s->GetConnections().IndexOfConnection(plat::StringToGUID(G1)));
    s->GetConnections().ItemByGUID(G2)->SetState(0);
    // G2 has a pending edit at this moment. The save must not recreate the key for it, or a
    // connection deleted elsewhere would return with part of its values.
    DeleteKey(kConn + G2);  // another writer deletes G2 meanwhile
  }
  EXPECT_FALSE(KeyExists(kConn + G1));
  EXPECT_FALSE(KeyExists(kConn + G2));
  // The parent key stays even when its last connection is gone.
  EXPECT_TRUE(KeyExists(kBase + "\\Connections"));
}

TEST_F(SettingsStore, NewConnectionIsWrittenCompletely) {
  std::string key;
  {
    auto s = GetCommonSettings(false);
    auto c = s->GetConnections().AddItem();
    c->SetName("Neu");
    c->GetRestPeriods().AddItem()->SetDays(127);
    // The key is created by AddItem and has to be copied out here, before the snapshot that holds
    // the connection is released.
    key = c->GetConnectionKey();
  }
  auto s = GetCommonSettings(true);
  ASSERT_EQ(s->GetConnections().Count(), 1);
  EXPECT_EQ(s->GetConnections()[0]->GetName(), "Neu");
  EXPECT_EQ(s->GetConnections()[0]->GetRestPeriods().Count(), 1);
  // This value was never set and lies in a subkey, so its presence shows that a new connection is
  // stored with its defaults, not just with the edited fields.
  EXPECT_EQ(Dump().count("Connections\\" + key + "\\OnFailureAction\\EventCategorie"), 1u);
}

TEST_F(SettingsStore, RunningBitsRoundTrip) {
  StoreFullConnection(G1);
  {
    auto s = GetCommonSettings(false);
    // 0x10000 is 65536 in decimal, the form in which Dump shows it.
    s->SetState(0x10000);
    s->GetConnections()[0]->SetState(0);
    s->GetConnections()[0]->SetExportTriggerEventID(-1);
  }
  EXPECT_EQ(Dump()["Common\\State"], "QWORD:65536");
  EXPECT_EQ(Dump()["Connections\\" + G1 + "\\ExportTriggerEventID"], "QWORD:-1");
  auto s = GetCommonSettings(true);
  EXPECT_TRUE(s->GetMainThreadRunning());
  EXPECT_EQ(s->GetConnections()[0]->GetState(), 0);
  EXPECT_EQ(s->GetConnections()[0]->GetExportTriggerEventID(), -1);
  {
    auto w = GetCommonSettings(false);
    // Reads the state back and clears only the running bit, so other bits would survive. Here it
    // was the only bit set, which leaves 0.
    w->SetState(w->GetState() & ~kStateRunningBit);
  }
  EXPECT_EQ(Dump()["Common\\State"], "QWORD:0");
}

TEST_F(SettingsStore, ElevenPeriodsComeBackInListedOrder) {
  SetSz(kConn + G1, "", G1);
  for (int i = 0; i < 11; ++i) {
    // The number is appended without leading zeros, so sorting by name puts RestPeriod10 between
    // RestPeriod1 and RestPeriod2. The days equal the index and thereby reveal the order.
    const std::string k = kConn + G1 + "\\RestPeriods\\RestPeriod" + std::to_string(i);
    SetDw(k, "Days", static_cast<std::uint32_t>(i));
    SetTime(k, "Begin", i / 24.0);
    SetTime(k, "End", (i + 1) / 24.0);
  }
  auto s = GetCommonSettings(true);
  const auto& periods = s->GetConnections()[0]->GetRestPeriods();
  ASSERT_EQ(periods.Count(), 11);
  std::vector<int> days;
  for (const auto& p : periods.Items()) days.push_back(p->GetDays());
  // The periods follow the order of the key names, not of the numbers. Code that addresses periods
  // by position must not expect index 2 to be RestPeriod2.
  EXPECT_EQ(days, (std::vector<int>{0, 1, 10, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(SettingsStore, SaveWithoutRightsIsAnErrorTheCallerSees) {
  StoreFullConnection(G1);
  auto s = GetCommonSettings(false);
  s->SetMainThreadIntervalMSec(1);
  // The hive is locked only after the load, so the failure belongs to the save alone.
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  EXPECT_THROW(s->Save(), EQuorDorvaneException);
  // A failed save must keep the flag, otherwise the edit would be forgotten and the attempt at the
  // release would have nothing to write.
  EXPECT_TRUE(s->GetChangedProperties().Contains(TCommonSettingsChangedProperty::cpMainThreadIntervalMSec));
  const auto before = Problems().size();
  s.reset();  // the release tries again, reports, and does not throw
  // Unlocked again for the tests that follow in this process. The checks before it are EXPECTs, so
  // a failure there does not skip this line.
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
  EXPECT_EQ(ProblemsSince(before),
            std::vector<std::string>{
                "the export settings were not saved: The export settings cannot be saved: Access is denied."});
  EXPECT_EQ(Dump().count("Common\\MainThreadIntervalMSec"), 0u);
}

TEST_F(SettingsStore, ReadOnlySnapshotNeverWrites) {
  auto s = GetCommonSettings(true);
  s->SetMainThreadIntervalMSec(1);
  s->GetConnections().AddItem();
  // Unlike a save without rights, this one does nothing and does not throw. After the release the
  // store is still completely empty, without even the defaults a writable snapshot would add.
  s->Save();
  s.reset();
  EXPECT_TRUE(Dump().empty());
}

// The process keeps the last tree read; every committed change, from any writer, must show in
// the next snapshot, and snapshots never share their objects.
TEST_F(SettingsStore, SnapshotsFollowEveryChange) {
  StoreFullConnection(G1);
  // Takes a new snapshot at every call. The lambda returns by value, so the name is copied before
  // the temporary snapshot is gone.
  auto server = [] { return GetCommonSettings(true)->GetConnections().ItemByGUID(G1)->GetServerName(); };
  EXPECT_EQ(server(), "fb1");
  // Written with the registry helper, past the settings store, so the process must notice that its
  // kept tree is out of date.
  SetSz(kConn + G1, "ServerName", "fb2");
  EXPECT_EQ(server(), "fb2");
  {
    auto a = GetCommonSettings(true);
    auto b = GetCommonSettings(true);
    // One edit to a plain value and one to a nested list: both must stay inside a, and neither may
    // reach the kept tree, as the next call of server() checks.
    a->GetConnections()[0]->SetServerName("only in a");
    a->GetConnections()[0]->GetRestPeriods().Clear();
    EXPECT_EQ(b->GetConnections()[0]->GetServerName(), "fb2");
    EXPECT_EQ(b->GetConnections()[0]->GetRestPeriods().Count(), 1);
    EXPECT_NE(a->GetConnections()[0].get(), b->GetConnections()[0].get());
  }
  EXPECT_EQ(server(), "fb2");
  {
    auto w = GetCommonSettings(false);
    w->GetConnections()[0]->SetServerName("fb5");
  }
  EXPECT_EQ(server(), "fb5");
  // A deleted key must also disappear from the next snapshot, not only changed values.
  DeleteKey(kConn + G1);
  EXPECT_EQ(GetCommonSettings(true)->GetConnections().Count(), 0);
}

TEST_F(SettingsStore, SettingsRegistryAccess) {
  auto ro = CreateSettingsRegistry(true);
  // The two access masks differ only by 0x6, which the writable registry has in addition.
  EXPECT_EQ(ro->Access(), 0x20119u);
  EXPECT_EQ(ro->RootKey(), HKEY_LOCAL_MACHINE);
  auto rw = CreateSettingsRegistry(false);
  EXPECT_EQ(rw->Access(), 0x2011Fu);
  // SetUp has removed the key, so the call succeeds only because true lets it create what is
  // missing. The loader must then see the value written through this registry object.
  EXPECT_TRUE(rw->OpenKey("\\" + kBase + "\\Common", true));
  rw->WriteInteger("MainThreadIntervalMSec", 2500);
  EXPECT_EQ(GetCommonSettings(true)->GetMainThreadIntervalMSec(), 2500);
}

TEST_F(SettingsStore, LocalAddressIsTheFirstWiredAddress) {
  auto s = GetCommonSettings(true);
  // front() needs at least one entry, so the machine that runs this test must have a wired
  // address.
  EXPECT_EQ(s->GetLocalIPAddress(), WiredAdapterAddressList().front());
}

}  // namespace
}  // namespace quor
