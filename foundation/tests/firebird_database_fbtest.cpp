// The database layer against the scratch Firebird server of the test fixture.
#include "foundation/firebird_database.h"

#include <gtest/gtest.h>

#include "foundation/tests/firebird_test_server.h"

namespace quor {
namespace {

using test::ScratchDatabase;

// The shape of the export statement: a selectable block that sets context variables and
// fetches the procedure, so that the procedure runs only when rows are fetched.
std::string Literal(const std::string& value) {
  // Doubling is the SQL way to write a quote inside a literal: O'Brien becomes 'O''Brien'.
  // Backslashes have no special meaning there and stay single.
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The values are matched to the names by position, and the caller must pass at least six, since
// the index is not checked.
std::string ExportBlock(const std::vector<std::string>& values) {
  static const char* names[] = {"DidavaExportPath",      "DidavaExportUserName",
                                "DidavaExportUserPassword", "DidavaExportSubfolder",
                                "DidavaExportDBFilename", "DidavaExportCharacterSet"};
  std::string sql =
      "EXECUTE BLOCK RETURNS (OUT_RESULT SMALLINT)\r\nAS\r\n  DECLARE VARIABLE LOC_CNT BIGINT;\r\n"
      "  DECLARE VARIABLE LOC_DUMMY INTEGER;\r\nBEGIN\r\n  OUT_RESULT = 0;\r\n";
  // The values appear as literals only in these assignments; the procedure call below reads them
  // back from the transaction's context. LOC_DUMMY merely takes the function's return value.
  for (size_t i = 0; i < 6; ++i)
    sql += "  LOC_DUMMY = RDB$SET_CONTEXT('USER_TRANSACTION', '" + std::string(names[i]) +
           "', " + Literal(values[i]) + ");\r\n";
  sql += "  SELECT COUNT(EXP.OUT_CONNECTIONSTRING) FROM DIDAVA$EXPORT(";
  // NULLIF turns an empty value into NULL, so the procedure receives a missing parameter instead
  // of an empty string.
  for (size_t i = 0; i < 6; ++i)
    sql += std::string(i ? ", " : "") + "NULLIF(RDB$GET_CONTEXT('USER_TRANSACTION', '" +
           names[i] + "'), '')";
  // The single SUSPEND makes the block return one row, and the procedure has been run by the time
  // that row is delivered.
  sql += ") EXP INTO :LOC_CNT;\r\n  SUSPEND;\r\nEND";
  return sql;
}

struct Login {
  std::string user, password, role, charset;
  bool noDbTriggers = false;
};

std::unique_ptr<TIBDatabase> Connect(const ScratchDatabase& db, const Login& login) {
  auto database = std::make_unique<TIBDatabase>();
  database->SetServerType("QuorServer");
  database->SetLoginPrompt(false);
  database->SetDatabaseName(db.Name());
  database->Params() = {"user_name=" + login.user, "password=" + login.password,
                        "sql_role_name=" + login.role, "lc_ctype=" + login.charset};
  // This option is a bare word without a value, and it is added only on request. Like the other
  // parameters it has to be in place before Connect.
  if (login.noDbTriggers) database->Params().push_back("no_db_triggers");
  database->Connect();
  return database;
}

// The role is fixed to VTR. A test that needs another login changes its own copy of the result.
Login UserLogin(const ScratchDatabase& db, const std::string& charset = "UTF8") {
  return {db.User(), db.Password(), "VTR", charset};
}

// Rows of EXPORT_LOG as isql shows them (NULL as <null>), read as SYSDBA.
std::string ExportLog(const ScratchDatabase& db) {
  // isql reads over a connection of its own, so it sees only committed rows. That is what lets the
  // tests tell a commit from a rollback.
  return db.Isql(
      "SET LIST ON;\nSELECT EXPORT_PATH, EXPORT_USER, EXPORT_PASSWORD, SUBFOLDER, DB_FILENAME,"
      " CHARACTER_SET, ROLE_NAME FROM EXPORT_LOG ORDER BY ID;\n");
}

TEST(FirebirdDatabase, ExportBlockDeliversValuesExactlyOnALatin1Connection) {
  ScratchDatabase db;
  // The values cover what quoting and conversion could damage: a backslash, both kinds of quotes,
  // umlauts and an empty string.
  const std::vector<std::string> values = {"C:\\Export\\O'Brien", "Jürgen", "pa'ss\"wörd",
                                           "", "*.didava", "ISO8859_1 COLLATION ISO8859_1"};
  {
    auto database = Connect(db, UserLogin(db, "iSO8859_1"));
    EXPECT_EQ(database->CharacterSet(), "ISO8859_1");
    auto transaction = database->NewTransaction(true);
    // The block sets OUT_RESULT to 0, so the 1 expected here is not the value of that column.
    EXPECT_EQ(transaction->ExecuteScript(ExportBlock(values)), 1);
    transaction->CommitRetaining();
    transaction.reset();  // ends the retained transaction with a plain commit
    database->Disconnect();
  }
  const std::string log = ExportLog(db);
  EXPECT_NE(log.find("EXPORT_PATH                     C:\\Export\\O'Brien"), std::string::npos) << log;
  EXPECT_NE(log.find("Jürgen"), std::string::npos) << log;
  EXPECT_NE(log.find("pa'ss\"wörd"), std::string::npos) << log;
  // The empty fourth value arrives as NULL because of the NULLIF in the block.
  EXPECT_NE(log.find("SUBFOLDER                       <null>"), std::string::npos) << log;
  EXPECT_NE(log.find("ISO8859_1 COLLATION ISO8859_1"), std::string::npos) << log;
  EXPECT_NE(log.find("ROLE_NAME                       VTR"), std::string::npos) << log;
}

TEST(FirebirdDatabase, RetainedCommitIsEndedBeforeDetach) {
  ScratchDatabase db;
  auto database = Connect(db, UserLogin(db));
  auto transaction = database->NewTransaction(true);
  transaction->ExecuteScript(ExportBlock({"a", "b", "c", "d", "e", "f"}));
  transaction->CommitRetaining();
  // A retaining commit makes the work permanent but keeps the transaction open. Firebird refuses
  // to detach while a transaction is active, so Disconnect has to end it first.
  EXPECT_TRUE(transaction->InTransaction());
  database->Disconnect();  // with the transaction object still alive
  EXPECT_FALSE(transaction->InTransaction());
  // The transaction object is released before the database object it came from.
  transaction.reset();
  database.reset();
  // The row is still there, so ending the retained transaction did not undo what had been
  // committed.
  EXPECT_NE(ExportLog(db).find("EXPORT_USER                     b"), std::string::npos);
}

TEST(FirebirdDatabase, RetainedRollbackLeavesNothingAndDetaches) {
  ScratchDatabase db;
  auto database = Connect(db, UserLogin(db));
  auto transaction = database->NewTransaction(true);
  transaction->ExecuteScript(ExportBlock({"a", "b", "c", "d", "e", "f"}));
  transaction->RollbackRetaining();
  transaction.reset();
  EXPECT_NO_THROW(database->Disconnect());
  database.reset();
  // With SET LIST ON isql prints the column names beside the values of each row and not as a
  // heading. The missing name therefore means that the table has no rows.
  EXPECT_EQ(ExportLog(db).find("EXPORT_USER"), std::string::npos);
}

TEST(FirebirdDatabase, RoleIsAppliedAndRequired) {
  ScratchDatabase db;
  Login noRole = UserLogin(db);
  // Connecting without the role still succeeds; the refusal comes only when the block calls the
  // procedure.
  noRole.role.clear();
  auto database = Connect(db, noRole);
  auto transaction = database->NewTransaction(true);
  try {
    transaction->ExecuteScript(ExportBlock({"a", "b", "c", "d", "e", "f"}));
    FAIL() << "executed without the role";
  } catch (const EIBInterBaseError& e) {
    EXPECT_NE(e.Message().find("no permission"), std::string::npos) << e.Message();
  }
}

TEST(FirebirdDatabase, LoginFailuresRaiseTheServersMessage) {
  ScratchDatabase db;
  const struct {
    const char* what;
    std::string name;
    std::string password;
    const char* expected;
  } cases[] = {
      {"wrong password", db.Name(), "Wrong-Secret", "user name and password are not defined"},
      {"missing database", db.Name() + ".missing", db.Password(), "I/O error"},
  };
  for (const auto& c : cases) {
    TIBDatabase database;
    database.SetDatabaseName(c.name);
    database.Params() = {"user_name=" + db.User(), "password=" + c.password, "lc_ctype=UTF8"};
    try {
      database.Connect();
      ADD_FAILURE() << c.what << ": connected";
    } catch (const EIBInterBaseError& e) {
      EXPECT_STREQ(e.ClassName(), "EIBInterBaseError");
      EXPECT_NE(e.Message().find(c.expected), std::string::npos) << c.what << ": " << e.Message();
      // The second case uses the correct password, so this check covers both a rejected and a
      // valid one: neither may appear in the error text.
      EXPECT_EQ(e.Message().find(c.password), std::string::npos) << c.what;
      EXPECT_NE(e.IBErrorCode(), 0) << c.what;
    }
    EXPECT_FALSE(database.Connected());
  }
}

TEST(FirebirdDatabase, RaisingProcedureFailsOnFetchWithoutTheStatementInTheText) {
  ScratchDatabase db;
  // The exception and the grant are committed first because the procedure altered below refers to
  // the exception and needs the right to raise it.
  db.Isql("CREATE EXCEPTION EXPORT_BROKEN 'broken';\nCOMMIT;\n"
          "GRANT USAGE ON EXCEPTION EXPORT_BROKEN TO PROCEDURE DIDAVA$EXPORT;\nCOMMIT;\n");
  // The procedure body contains semicolons, so isql needs another terminator while it reads the
  // statement. The SUSPEND after the exception is never reached, but Firebird needs one in the
  // body to let the procedure be selected from.
  db.Isql(
      "SET TERM ^;\nALTER PROCEDURE DIDAVA$EXPORT (A_PATH VARCHAR(200), A_USER VARCHAR(200),"
      " A_PASSWORD VARCHAR(200), A_SUBFOLDER VARCHAR(200), A_DBFILENAME VARCHAR(200),"
      " A_CHARSET VARCHAR(200)) RETURNS (OUT_CONNECTIONSTRING VARCHAR(100)) AS BEGIN"
      " EXCEPTION EXPORT_BROKEN 'export target unreachable'; SUSPEND; END^\nSET TERM ;^\n"
      "COMMIT;\n");
  auto database = Connect(db, UserLogin(db));
  auto transaction = database->NewTransaction(true);
  try {
    transaction->ExecuteScript(ExportBlock({"p", "u", "TopSecret42", "s", "f", "c"}));
    FAIL() << "no error";
  } catch (const EIBInterBaseError& e) {
    EXPECT_NE(e.Message().find("export target unreachable"), std::string::npos) << e.Message();
    // The third value is the password, which stands as a literal in the block. Neither it nor a
    // piece of the statement may reach the message, which could end up in a log.
    EXPECT_EQ(e.Message().find("TopSecret42"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("RDB$SET_CONTEXT"), std::string::npos) << e.Message();
  }
  // The failed statement leaves the transaction open, so a retaining rollback must still work and
  // the disconnect must still succeed afterwards.
  transaction->RollbackRetaining();
  transaction.reset();
  EXPECT_NO_THROW(database->Disconnect());
}

TEST(FirebirdDatabase, CharacterTheConnectionCannotHoldFailsClearly) {
  ScratchDatabase db;
  auto database = Connect(db, UserLogin(db, "ISO8859_1"));
  auto transaction = database->NewTransaction(true);
  try {
    // ISO8859_1 has no euro sign. The expected type is EIBClientError and not the server's
    // EIBInterBaseError, because the conversion already fails on the client side.
    transaction->ExecuteScript(ExportBlock({"p", "u", "Geheim\xE2\x82\xAC", "s", "f", "c"}));
    FAIL() << "no error";
  } catch (const EIBClientError& e) {
    EXPECT_NE(e.Message().find("ISO8859_1"), std::string::npos) << e.Message();
    EXPECT_EQ(e.Message().find("Geheim"), std::string::npos) << e.Message();
  }
  transaction.reset();
  database.reset();
  EXPECT_EQ(ExportLog(db).find("EXPORT_USER"), std::string::npos);
}

TEST(FirebirdDatabase, TransactionsAndStatements) {
  ScratchDatabase db;
  auto database = Connect(db, {db.User(), db.Password(), "VTR", "UTF8", /*noDbTriggers=*/false});
  // With false the transaction object is created without being started, and committing it is an
  // error and not a silent no-op.
  auto idle = database->NewTransaction(false);
  EXPECT_FALSE(idle->InTransaction());
  EXPECT_THROW(idle->Commit(), EIBClientError);

  auto transaction = database->NewTransaction(true);
  // RDB$DATABASE holds exactly one row, so the first Next succeeds and the second reports the end.
  auto statement = transaction->NewStatement(
      "SELECT CURRENT_USER, CURRENT_ROLE, CAST(-12.5 AS NUMERIC(9,2)), CAST(NULL AS INTEGER),"
      " CAST(_UTF8 'Grüße' AS VARCHAR(10)) FROM RDB$DATABASE");
  statement->ExecQuery();
  ASSERT_TRUE(statement->Next());
  EXPECT_EQ(statement->FieldAsString(0), db.User());
  EXPECT_EQ(statement->FieldAsString(1), "VTR");
  // NUMERIC(9,2) is stored as the integer -1250 with two decimals, and the text keeps both, giving
  // -12.50 and not -12.5.
  EXPECT_EQ(statement->FieldAsString(2), "-12.50");
  EXPECT_TRUE(statement->FieldIsNull(3));
  EXPECT_EQ(statement->FieldAsString(4), "Grüße");
  EXPECT_FALSE(statement->Next());
  EXPECT_TRUE(statement->Eof());

  // A syntax error names the problem, not the statement.
  EXPECT_THROW(transaction->ExecuteScript("SELEKT 'TopSecret42' FROM RDB$DATABASE"),
               EIBInterBaseError);
  // The syntax error before this leaves the transaction usable, so it can still be committed.
  transaction->Commit();
  EXPECT_FALSE(transaction->InTransaction());
}

TEST(FirebirdDatabase, NoDbTriggersIsRefusedToANonOwner) {
  ScratchDatabase db;
  Login login = UserLogin(db);
  login.noDbTriggers = true;
  // The exception comes out of the connect itself, so the helper returns no database.
  EXPECT_THROW(Connect(db, login), EIBInterBaseError);
}

}  // namespace
}  // namespace quor
