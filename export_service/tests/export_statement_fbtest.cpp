// The connection's export statement run on a real Firebird server: every value reaches the
// export procedure exactly as held, whatever quotes or statement fragments it contains, and an
// empty value arrives as NULL.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "export_service/connections.h"
#include "export_service/tests/test_root.h"
#include "foundation/firebird_database.h"
#include "foundation/tests/firebird_test_server.h"

namespace quor {
namespace {

using test::ScratchDatabase;

// The rows of EXPORT_LOG as name -> value (isql's list form; NULL as "<null>").
std::vector<std::map<std::string, std::string>> ExportRows(const ScratchDatabase& db) {
  const std::string out = db.Isql(
      "SET LIST ON;\nSELECT EXPORT_PATH, EXPORT_USER, EXPORT_PASSWORD, SUBFOLDER, DB_FILENAME,"
      " CHARACTER_SET FROM EXPORT_LOG ORDER BY ID;\n");
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream in(out);
  std::map<std::string, std::string> row;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!row.empty()) rows.push_back(std::move(row));
      row.clear();
      continue;
    }
    const auto space = line.find(' ');
    const auto value = line.find_first_not_of(' ', space);
    row[line.substr(0, space)] = value == std::string::npos ? "" : line.substr(value);
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

void RunExport(const ScratchDatabase& db, const IConnectionItem& c, const std::string& charset) {
  TIBDatabase database;
  database.SetDatabaseName(db.Name());
  database.Params() = {"user_name=" + db.User(), "password=" + db.Password(), "sql_role_name=" + c.GetRole(),
                       "lc_ctype=" + charset};
  database.Connect();
  auto transaction = database.NewTransaction(true);
  EXPECT_EQ(transaction->ExecuteScript(c.GetRunExportScriptText()), 1);
  transaction->Commit();
  transaction.reset();
  database.Disconnect();
}

TEST(ExportStatementOnFirebird, ValuesArriveUnchangedAndEmptyAsNull) {
  ScratchDatabase db;
  // Context variables are untyped (CHARACTER SET NONE) in Firebird: characters beyond ASCII
  // arrive intact only on a connection in the database's own character set, the default one.
  struct Case {
    const char* title;
    const char* charset;  // of the connection
    std::string path, user, password, subfolder, pattern, exportCharset;
  } cases[] = {
      {"quotes, backslashes, umlauts", "iSO8859_1", "C:\\Export\\O'Brien\\", "Jürgen", "pa''ss\\'", "''",
       "*.didava", "ISO8859_1 COLLATION ISO8859_1"},
      {"statement fragments", "iSO8859_1", "x'); DELETE FROM EXPORT_LOG; --", "'||'", "geheim", "/* a */ ' --",
       "\"quoted\"", "UTF8"},
      {"statement fragments on UTF8", "UTF8", "x'); DELETE FROM EXPORT_LOG; --", "'||'", "geheim", "/* a */ ' --",
       "\"quoted\"", "UTF8"},
      {"empty values", "iSO8859_1", "", "SYSDBA", "", "didava", "", ""},
  };
  {
    for (const auto& tc : cases) {
      const char* charset = tc.charset;
      auto c = TConnectionsList::NewItem();
      c->SetCharacterSet(charset);
      c->SetDidavaExportPath(tc.path);
      c->SetDidavaExportUser(tc.user);
      c->SetDidavaExportPassword(tc.password);
      c->SetDidavaExportSubFolder(tc.subfolder);
      c->SetDidavaExportDBFileName(tc.pattern);
      c->SetDidavaExportCharacterSet(tc.exportCharset);
      const auto before = ExportRows(db).size();
      ASSERT_NO_THROW(RunExport(db, *c, c->GetCharacterSet())) << tc.title << " " << charset;
      const auto rows = ExportRows(db);
      ASSERT_EQ(rows.size(), before + 1) << tc.title << " " << charset;
      const auto& row = rows.back();
      auto expect = [&](const char* column, const std::string& value) {
        EXPECT_EQ(row.at(column), value.empty() ? "<null>" : value) << tc.title << " " << charset << " " << column;
      };
      expect("EXPORT_PATH", tc.path);
      expect("EXPORT_USER", tc.user);
      expect("EXPORT_PASSWORD", tc.password);
      expect("SUBFOLDER", tc.subfolder);
      expect("DB_FILENAME", tc.pattern);
      expect("CHARACTER_SET", tc.exportCharset);
    }
  }
}

}  // namespace
}  // namespace quor
