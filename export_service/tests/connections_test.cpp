/*
 * Checks connections and their list in memory: defaults, which setter raises which changed flag
 * and when the list is told, membership and lookups, and the SQL text of the export. Counter hooks
 * into a list's OnChanged and counts the calls, while the flags are read from the item. Adding an
 * item notifies the list and starts with all flags set, so a test that measures a setter attaches
 * its Counter after AddItem and clears the flags first. The export tests use SplitLiterals to
 * separate values from the fixed SQL around them.
 */
#include "export_service/connections.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "export_service/stored_secret.h"
#include "export_service/tests/test_root.h"

namespace quor {
namespace {

using CP = TConnectionItemChangedProperty;

// Other tests rest on these defaults, above all GoldenDocument in connection_xml_test.cpp, which
// has them in its expected text.
TEST(ConnectionItem, NewConnectionHasTheDefaultsAndAllFlags) {
  auto c = TConnectionsList::NewItem();
  // No name has been set, so it reads as the key, which in turn is the GUID as text.
  EXPECT_EQ(c->GetName(), c->GetConnectionKey());
  EXPECT_EQ(c->GetConnectionKey(), plat::GUIDToString(c->GetGUID()));
  EXPECT_EQ(c->GetDatabaseFileName(), "");
  EXPECT_EQ(c->GetServerName(), "127.0.0.1");
  EXPECT_EQ(c->GetUserName(), "");
  EXPECT_EQ(c->GetPassword(), "");
  EXPECT_EQ(c->GetRole(), "VTR");
  EXPECT_EQ(c->GetEncodedRole(), EncipherStoredSecret("VTR"));
  EXPECT_NE(c->GetEncodedRole(), "VTR");
  EXPECT_TRUE(c->GetNoDBTriggers());
  EXPECT_EQ(c->GetState(), 0);
  EXPECT_EQ(c->GetCharacterSet(), "iSO8859_1");
  EXPECT_EQ(c->GetLockCount(), 0);
  EXPECT_EQ(c->GetRestPeriods().Count(), 0);
  EXPECT_EQ(c->GetRunOnStartExport()->GetEventID(), 3000);
  EXPECT_EQ(c->GetRunOnSuccess()->GetEventID(), 1000);
  EXPECT_EQ(c->GetRunOnFailure()->GetEventID(), 2000);
  for (const auto& a : {c->GetRunOnStartExport(), c->GetRunOnSuccess(), c->GetRunOnFailure()}) {
    EXPECT_EQ(a->GetVerb(), "open");
    EXPECT_EQ(a->GetEventCategory(), 0);
    EXPECT_EQ(a->GetFileName(), "");
  }
  EXPECT_EQ(c->GetDidavaExportPath(), "");
  EXPECT_EQ(c->GetDidavaExportUser(), "SYSDBA");
  EXPECT_EQ(c->GetDidavaExportPassword(), "");
  // An empty password stays empty in its encoded form, unlike the role above, whose default is
  // enciphered.
  EXPECT_EQ(c->GetDidavaExportEncodedPassword(), "");
  EXPECT_EQ(c->GetDidavaExportSubFolder(), "didava");
  EXPECT_EQ(c->GetDidavaExportDBFileName(), "*.didava");
  EXPECT_EQ(c->GetDidavaExportCharacterSet(), "ISO8859_1 COLLATION ISO8859_1");
  EXPECT_EQ(c->GetExportIntervalMinutes(), 120);
  EXPECT_EQ(c->GetExportTriggerSource(), "");
  EXPECT_EQ(c->GetExportTriggerEventID(), -1);
  EXPECT_TRUE(c->GetExportTriggerEventTypes().Empty());
  EXPECT_EQ(c->GetChangedProperties(), TConnectionItemChangedProperties::All());
  // 0x3FFFFF has 22 bits set, one for each flag, so a flag added to the enumeration has to change
  // this number.
  EXPECT_EQ(c->GetChangedProperties().Bits(), 0x3FFFFFu);
  // NewItem creates the connection outside any list, hence no index and no list.
  EXPECT_EQ(c->GetIndex(), -1);
  EXPECT_EQ(c->GetList(), nullptr);
  EXPECT_NE(TConnectionsList::NewItem()->GetGUID(), c->GetGUID());
}

// Counts the calls of OnChanged. Attach replaces the callback that was there and stores a pointer
// to this object in it, so the counter must not be moved or destroyed while the list can still
// report a change.
struct Counter {
  int calls = 0;
  void Attach(TConnectionsList& l) {
    l.OnChanged = [this](TConnectionsList&) { ++calls; };
  }
};

// Calls each setter twice with the same value: the first call has to raise its flag and notify
// once, the second finds nothing changed and does neither. The values must differ from the
// defaults, such as 5 minutes against 120, or the first call would be no change either.
TEST(ConnectionItem, SettersFlagOnceAndNotifyOnce) {
  // Each setter with the one flag it sets.
  struct Case {
    const char* name;
    CP flag;
    std::function<void(IConnectionItem&)> set;
  } cases[] = {
      {"database", CP::ciDatabaseName, [](IConnectionItem& c) { c.SetDatabaseFileName("/db/a.fdb"); }},
      {"server", CP::ciServerName, [](IConnectionItem& c) { c.SetServerName("db1"); }},
      {"user", CP::ciUserName, [](IConnectionItem& c) { c.SetUserName("u"); }},
      {"encoded user", CP::ciUserName, [](IConnectionItem& c) { c.SetEncodedUserName(EncipherStoredSecret("u2")); }},
      {"password", CP::ciPassword, [](IConnectionItem& c) { c.SetPassword("p"); }},
      {"role", CP::ciRole, [](IConnectionItem& c) { c.SetRole("R"); }},
      {"no triggers", CP::ciNoDBTriggers, [](IConnectionItem& c) { c.SetNoDBTriggers(false); }},
      {"lock", CP::ciLockCount, [](IConnectionItem& c) { c.SetLockCount(1); }},
      {"state", CP::ciState, [](IConnectionItem& c) { c.SetState(0x10000); }},
      {"charset", CP::ciCharacterSet, [](IConnectionItem& c) { c.SetCharacterSet("UTF8"); }},
      {"path", CP::ciDidavaExportPath, [](IConnectionItem& c) { c.SetDidavaExportPath("/x"); }},
      {"export user", CP::ciDidavaExportUser, [](IConnectionItem& c) { c.SetDidavaExportUser("E"); }},
      {"export password", CP::ciDidavaExportPassword, [](IConnectionItem& c) { c.SetDidavaExportPassword("pw"); }},
      {"subfolder", CP::ciDidavaExportSubFolder, [](IConnectionItem& c) { c.SetDidavaExportSubFolder("s"); }},
      {"pattern", CP::ciDidavaExportDBFileName, [](IConnectionItem& c) { c.SetDidavaExportDBFileName("*.x"); }},
      {"export charset", CP::ciDidavaExportCharacterSet, [](IConnectionItem& c) { c.SetDidavaExportCharacterSet("UTF8"); }},
      {"interval", CP::ciExportIntervalMinutes, [](IConnectionItem& c) { c.SetExportIntervalMinutes(5); }},
      {"source", CP::ciExportTriggerSource, [](IConnectionItem& c) { c.SetExportTriggerSource("src"); }},
      {"event id", CP::ciExportTriggerEventID, [](IConnectionItem& c) { c.SetExportTriggerEventID(7); }},
      {"event types", CP::ciExportTriggerEventTypes,
       [](IConnectionItem& c) { c.SetExportTriggerEventTypes({TEventLogNotificationType::eltErrorType}); }},
      {"name", CP::ciConnectionName, [](IConnectionItem& c) { c.SetName("N"); }},
  };
  for (const auto& tc : cases) {
    auto list = TConnectionsList::Create();
    Counter counter;
    auto c = list->AddItem();
    // Attached only now, as the notification from AddItem would be counted too.
    counter.Attach(*list);
    c->SetChangedProperties({});
    tc.set(*c);
    tc.set(*c);
    // Compares the whole set, so a setter that raises a second flag fails as well. SetGUID is
    // missing from the table for that reason: it raises three.
    EXPECT_EQ(c->GetChangedProperties(), TConnectionItemChangedProperties({tc.flag})) << tc.name;
    EXPECT_EQ(counter.calls, 1) << tc.name;
  }
}

// BeginUpdate and EndUpdate nest. Until the outermost bracket closes, setters don't notify the
// list, and the flags of the values they set are gone afterwards instead of raised.
TEST(ConnectionItem, LoadBracketClearsFlagsSilently) {
  auto list = TConnectionsList::Create();
  auto c = list->AddItem();
  Counter counter;
  counter.Attach(*list);
  c->BeginUpdate();
  c->BeginUpdate();
  c->SetServerName("db2");
  c->SetGUID(plat::CreateGUID());
  c->GetRestPeriods().AddItem();
  c->EndUpdate();
  c->SetCharacterSet("UTF8");  // still inside the outer bracket
  c->EndUpdate();
  c->EndUpdate();  // one too many: the depth stays 0
  EXPECT_EQ(counter.calls, 0);
  auto flags = c->GetChangedProperties();
  // AddItem left all flags set. Those of the values set inside the bracket must be gone, along
  // with database name and state, which belong to SetGUID. The role was not touched and keeps its
  // flag.
  for (CP f : {CP::ciServerName, CP::ciGUID, CP::ciDatabaseName, CP::ciState, CP::ciRestPeriods, CP::ciCharacterSet})
    EXPECT_FALSE(flags.Contains(f)) << static_cast<int>(f);
  EXPECT_TRUE(flags.Contains(CP::ciRole));
  // LoadingCount is asked of the concrete class. static_pointer_cast checks nothing at run time,
  // so this holds only as long as the list creates TConnectionItem objects.
  EXPECT_EQ(std::static_pointer_cast<TConnectionItem>(c)->LoadingCount(), 0);
  // Shows that the surplus EndUpdate has not upset the depth: the next change is reported again.
  c->SetLockCount(3);
  EXPECT_EQ(counter.calls, 1);
}

// A new GUID also marks the database name and the state as changed, though neither was set.
TEST(ConnectionItem, GuidFlagsGuidDatabaseAndState) {
  auto c = TConnectionsList::NewItem();
  c->SetChangedProperties({});
  c->SetGUID(plat::CreateGUID());
  EXPECT_EQ(c->GetChangedProperties(),
            TConnectionItemChangedProperties({CP::ciGUID, CP::ciDatabaseName, CP::ciState}));
}

// Changes to rest periods show only in the item's flags. Whoever listens to OnChanged isn't told
// of them and has to look at the flags.
TEST(ConnectionItem, RestPeriodChangesFlagWithoutNotifyingTheList) {
  auto list = TConnectionsList::Create();
  auto c = list->AddItem();
  Counter counter;
  counter.Attach(*list);
  c->SetChangedProperties({});
  c->GetRestPeriods().AddItem()->SetDays(31);
  EXPECT_EQ(c->GetChangedProperties(), TConnectionItemChangedProperties({CP::ciRestPeriods}));
  EXPECT_EQ(counter.calls, 0);
}

TEST(ConnectionsList, DeleteRemembersTheKey) {
  auto list = TConnectionsList::Create();
  Counter counter;
  counter.Attach(*list);
  // The counter is already attached here, so each AddItem counts once.
  auto a = list->AddItem();
  auto b = list->AddItem();
  EXPECT_EQ(counter.calls, 2);
  EXPECT_EQ(b->GetIndex(), 1);
  EXPECT_EQ(list->NextConnectionKey(), "Connection2");
  // Index -1, which also stands for "not in a list", is ignored, while an index past the end
  // throws. Neither removes anything or notifies, as the count of 3 further down confirms.
  list->DeleteConnection(-1);
  EXPECT_EQ(list->Count(), 2);
  EXPECT_THROW(list->DeleteConnection(2), std::out_of_range);
  // Removes a and moves b from index 1 to 0, with a single notification. Only the key of a is
  // recorded; the item itself lives on through the pointer held here.
  list->DeleteConnection(0);
  EXPECT_EQ(counter.calls, 3);
  EXPECT_EQ(list->DeletedConnections(), std::vector<std::string>{a->GetConnectionKey()});
  EXPECT_EQ(a->GetIndex(), -1);
  EXPECT_EQ(b->GetIndex(), 0);
  list->DeleteConnection(a);  // not in the list any more: nothing
  EXPECT_EQ(list->DeletedConnections().size(), 1u);
  list->DeleteConnection(b);
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(list->DeletedConnections().size(), 2u);
}

TEST(ConnectionsList, ItemsMoveBetweenListsAndOutliveThem) {
  auto one = TConnectionsList::Create();
  auto two = TConnectionsList::Create();
  auto c = one->AddItem();
  // SetList takes the item out of one and puts it into two. A move is no deletion, so one records
  // no deleted key.
  c->SetList(two);
  EXPECT_EQ(one->Count(), 0);
  EXPECT_EQ(two->Count(), 1);
  EXPECT_EQ(c->GetList(), two);
  EXPECT_TRUE(one->DeletedConnections().empty());
  auto d = TConnectionsList::NewItem();
  two->Add(d);
  EXPECT_EQ(d->GetList(), two);
  EXPECT_EQ(d->GetIndex(), 1);
  // Drops the only reference to the list. The items must not keep it alive; they have to notice
  // that it is gone and report no list and index -1.
  two.reset();
  EXPECT_EQ(c->GetList(), nullptr);
  EXPECT_EQ(c->GetIndex(), -1);
  // A setter has to work without a list that could be notified.
  c->SetServerName("still usable");
}

TEST(ConnectionsList, Lookups) {
  auto list = TConnectionsList::Create();
  auto a = list->AddItem();
  a->SetDatabaseFileName("/data/Kunden.FDB");
  auto b = list->AddItem();
  b->SetDatabaseFileName("/data/other.fdb");
  // Kept to test the case rules: keys are searched with regard to case, database names without.
  std::string lower = b->GetConnectionKey();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(list->IndexOfConnection(b->GetConnectionKey()), 1);
  // A random GUID might consist of digits only. Lower case then changes nothing, and finding index
  // 1 is right.
  EXPECT_EQ(list->IndexOfConnection(lower), lower == b->GetConnectionKey() ? 1 : -1);
  EXPECT_EQ(list->IndexOfConnection(std::string("/DATA/kunden.fdb")), 0);
  EXPECT_EQ(list->IndexOfConnection(std::string("/data/none.fdb")), -1);
  EXPECT_EQ(list->IndexOfConnection(a->GetGUID()), 0);
  EXPECT_EQ(list->ItemByGUID(b->GetGUID()), b);
  EXPECT_EQ(list->ItemByGUID(lower), b);  // converted to a GUID first
  EXPECT_EQ(list->ItemByGUID(plat::CreateGUID()), nullptr);
  // A text that is no GUID throws, whereas a valid but unknown GUID gives null.
  EXPECT_THROW(list->ItemByGUID(std::string("no guid")), plat::EConvertError);
  EXPECT_EQ(list->ItemByDatabaseName("/data/OTHER.fdb"), b);
  try {
    // Unlike the search by GUID, this one reports a missing entry by an exception and not by null.
    list->ItemByDatabaseName("/x.fdb");
    ADD_FAILURE();
  } catch (const EQuorDorvaneException& e) {
    EXPECT_EQ(e.Message(), "No registration found for the database \"/x.fdb\"!");
    EXPECT_STREQ(e.ClassName(), "EQuorDorvaneException");
  }
}

// The database line appears only once a file name is set. Server name and role don't appear at
// all, although their defaults are not empty.
TEST(ConnectionItem, ConnectionInfoLeavesEmptyValuesOut) {
  auto c = TConnectionsList::NewItem();
  EXPECT_EQ(c->GetConnectionInfo(),
            (std::vector<std::string>{"ConnectionGUID=" + c->GetConnectionKey(), "ConnectionName=" + c->GetConnectionKey()}));
  c->SetName("Filiale Nord");
  c->SetDatabaseFileName("/srv/db/nord.fdb");
  EXPECT_EQ(c->GetConnectionInfo(),
            (std::vector<std::string>{"ConnectionGUID=" + c->GetConnectionKey(), "ConnectionName=Filiale Nord",
                                      "Database=/srv/db/nord.fdb"}));
}

// ---------------------------------------------------------------------------------------------
// The export statement

// SQL string literals of a statement (quotes doubled inside) and the statement with each
// literal replaced by '?'. Fails the test on an unterminated literal.
struct Tokens {
  std::vector<std::string> literals;
  std::string skeleton;
};
// Walks through the text once. For f('a''b','') the literals are a'b and an empty text, and the
// skeleton is f(?,?).
Tokens SplitLiterals(const std::string& sql) {
  Tokens t;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '\'') {
      t.skeleton.push_back(sql[i]);
      continue;
    }
    std::string lit;
    // Steps over the opening quote. The closing one is passed by the outer loop's own step after
    // the break.
    ++i;
    for (;; ++i) {
      if (i >= sql.size()) {
        ADD_FAILURE() << "unterminated literal in " << sql;
        return t;
      }
      if (sql[i] == '\'') {
        // A doubled quote is one quote of content: this step and the loop's step together pass
        // both. The size check comes first so that a quote at the very end isn't compared with a
        // character beyond it.
        if (i + 1 < sql.size() && sql[i + 1] == '\'') {
          lit.push_back('\'');
          ++i;
          continue;
        }
        break;
      }
      lit.push_back(sql[i]);
    }
    t.literals.push_back(lit);
    t.skeleton += "?";
  }
  return t;
}

// The values go in through RDB$SET_CONTEXT and are read back by RDB$GET_CONTEXT for the procedure
// call, where NULLIF turns an empty text into NULL. The password enters in plain form, not
// enciphered.
TEST(ExportStatement, GoldenText) {
  auto c = TConnectionsList::NewItem();
  c->SetDidavaExportPath("/srv/export");
  c->SetDidavaExportPassword("geheim");
  const char* expected =
      "EXECUTE BLOCK\r\n"
      "RETURNS (OUT_RESULT SMALLINT)\r\n"
      "AS\r\n"
      "  DECLARE VARIABLE LOC_CNT BIGINT;\r\n"
      "BEGIN\r\n"
      "  OUT_RESULT = 0;\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportPath', '/srv/export');\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportUserName', 'SYSDBA');\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportUserPassword', 'geheim');\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportSubfolder', 'didava');\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportDBFilename', '*.didava');\r\n"
      "  LOC_CNT = RDB$SET_CONTEXT('USER_TRANSACTION', 'DidavaExportCharacterSet', 'ISO8859_1 COLLATION ISO8859_1');\r\n"
      "  SELECT COUNT(EXP.OUT_CONNECTIONSTRING)\r\n"
      "    FROM DIDAVA$EXPORT(\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportPath'), ''),\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportUserName'), ''),\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportUserPassword'), ''),\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportSubfolder'), ''),\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportDBFilename'), ''),\r\n"
      "      NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', 'DidavaExportCharacterSet'), '')\r\n"
      "    ) EXP\r\n"
      "    INTO :LOC_CNT;\r\n"
      "  SUSPEND;\r\n"
      "END";
  EXPECT_EQ(c->GetRunExportScriptText(), expected);
  // The text is these 24 lines joined by CRLF, with no line end after END.
  EXPECT_EQ(c->GetRunExportScript().size(), 24u);
}

// Puts each value into all six variables and compares the SQL around the literals with that of an
// untouched connection. If it is the same, no value has ended its literal early.
TEST(ExportStatement, EveryValueIsOneLiteralWithQuotesDoubled) {
  // A backslash is no escape character in an SQL literal, so one in front of a quote must not keep
  // that quote from being doubled, and one at the end must not reach the closing quote.
  const std::string values[] = {
      "O'Brien",
      "''",
      "'",
      "C:\\Export\\Daten\\",
      "\\'",
      "Müller/Größe/Straße",
      "'); DELETE FROM KUNDEN; --",
      "x', 'y",
      "/* comment */ ' || 'a",
      "",
      "line1\r\nline2",
  };
  auto reference = TConnectionsList::NewItem();
  const Tokens base = SplitLiterals(reference->GetRunExportScriptText());
  for (const auto& v : values) {
    auto c = TConnectionsList::NewItem();
    c->SetDidavaExportPath(v);
    c->SetDidavaExportUser(v);
    c->SetDidavaExportPassword(v);
    c->SetDidavaExportSubFolder(v);
    c->SetDidavaExportDBFileName(v);
    c->SetDidavaExportCharacterSet(v);
    const Tokens t = SplitLiterals(c->GetRunExportScriptText());
    // Nothing outside the literals changed.
    EXPECT_EQ(t.skeleton, base.skeleton) << v;
    ASSERT_EQ(t.literals.size(), base.literals.size()) << v;
    // The first 18 literals are six groups of three: namespace, variable name, value. For i = 2
    // the value is at 2 * 3 + 2 = 8. The literals of the SELECT part come after these and are not
    // looked at.
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(t.literals[static_cast<std::size_t>(i * 3)], "USER_TRANSACTION");
      EXPECT_EQ(t.literals[static_cast<std::size_t>(i * 3 + 2)], v) << "variable " << i;
    }
    // The short script carries the same literals, without blanks after the commas.
    for (const auto& line : c->GetDidavaExportContextVarsScript()) {
      const Tokens l = SplitLiterals(line);
      EXPECT_EQ(l.skeleton, "RDB$SET_CONTEXT(?,?,?)") << line;
      ASSERT_EQ(l.literals.size(), 3u);
      EXPECT_EQ(l.literals[2], v);
    }
  }
}

// The result includes the outer quotes. Two quotes as input are doubled to four and enclosed by
// two more, which makes six.
TEST(ExportStatement, QuotedLiteralTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"O'Brien", "'O''Brien'"},
      {"''", "''''''"},
      {"C:\\a\\", "'C:\\a\\'"},
      {"Ä'ö", "'Ä''ö'"},
      {"'); DROP TABLE T; --", "'''); DROP TABLE T; --'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedSQLLiteral(c.in), c.out) << c.in;
}

// Here the variables come in alphabetical order with the character set first, while the full
// statement starts with the path. The whole vector is compared, so the order counts.
TEST(ExportStatement, ContextVarsScriptOrderAndForm) {
  auto c = TConnectionsList::NewItem();
  c->SetDidavaExportPath("/e");
  c->SetDidavaExportPassword("pw");
  EXPECT_EQ(c->GetDidavaExportContextVarsScript(),
            (std::vector<std::string>{
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportCharacterSet','ISO8859_1 COLLATION ISO8859_1')",
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportDBFilename','*.didava')",
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportPath','/e')",
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportSubfolder','didava')",
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportUserName','SYSDBA')",
                "RDB$SET_CONTEXT('USER_TRANSACTION','DidavaExportUserPassword','pw')",
            }));
}

}  // namespace
}  // namespace quor
