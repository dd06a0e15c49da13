// A small database, transaction and statement layer over the client binding: what an export run
// needs of a Firebird connection (attach with user, password, role and character set; one
// transaction; statements run to their end; commit or roll back; detach).
//
// Ownership: a transaction must not outlive its database object, a statement not its
// transaction. Ending the outer object first is tolerated: a database that disconnects ends its
// open transactions (see TIBTransaction), a transaction that ends frees its statements' handles.
// Objects are used by one thread at a time.
//
// No error text of this layer contains a statement's text: statements carry credentials.
#pragma once

#include <ibase.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/firebird_client.h"

namespace quor {

class TIBTransaction;
class TIBSQL;

class TIBDatabase {
 public:
  static constexpr const char* kQuorServerType = "QuorServer";

  explicit TIBDatabase(TQuorServerLibrary& aLibrary = GetQuorServerLibrary());
  ~TIBDatabase();  // disconnects; never throws
  TIBDatabase(const TIBDatabase&) = delete;
  TIBDatabase& operator=(const TIBDatabase&) = delete;

  // Only "QuorServer" (the process's client binding) is known; another type fails Connect.
  void SetServerType(const std::string& aServerType) { FServerType = aServerType; }
  const std::string& ServerType() const noexcept { return FServerType; }
  // There is no one to prompt; kept for the callers that switch it off.
  void SetLoginPrompt(bool aLoginPrompt) noexcept { FLoginPrompt = aLoginPrompt; }
  // "server:path", e.g. "127.0.0.1/3050:/var/lib/db/portal.fdb".
  void SetDatabaseName(const std::string& aName) { FDatabaseName = aName; }
  const std::string& DatabaseName() const noexcept { return FDatabaseName; }
  // Parameter lines "name=value" (user_name, password, sql_role_name, lc_ctype) or bare
  // "no_db_triggers"; names without regard to case.
  std::vector<std::string>& Params() noexcept { return FParams; }
  const std::vector<std::string>& Params() const noexcept { return FParams; }
  // How long the client may take to reach the server and get its answer before Connect fails
  // (a server that accepts and never answers, or drops the connection requests); whole seconds,
  // 0 leaves it to the client's configuration (ConnectionTimeout, 180 s by default).
  static constexpr std::chrono::seconds kDefaultConnectTimeout{20};
  void SetConnectTimeout(std::chrono::seconds aTimeout) noexcept { FConnectTimeout = aTimeout; }
  std::chrono::seconds ConnectTimeout() const noexcept { return FConnectTimeout; }

  // Once aFd polls readable (an eventfd or pipe that stays readable once set), no connect begins:
  // Connect raises EIBClientError "Connect to <database> not begun because <aReason()>"; and a
  // connect that was running then is given up once it has run for ConnectTimeout and
  // kCancelledConnectMargin: "Connect to <database> given up because <aReason()>", and the
  // attempt, left to end on a thread of its own, detaches whatever it still reaches. A connect
  // that ends before is waited for. The client's time-out does not bound its TCP connection attempt (a
  // host that drops the requests: some two minutes, the system's); this does. -1: none.
  static constexpr std::chrono::seconds kCancelledConnectMargin{5};
  void SetConnectCancel(int aFd, std::function<std::string()> aReason) {
    FCancelFd = aFd;
    FCancelReason = std::move(aReason);
  }

  void Connect();
  // Ends open transactions (see TIBTransaction) and detaches; raises when detaching fails.
  void Disconnect();
  bool Connected() const noexcept { return FHandle != 0; }
  // The server's name of the connection's character set ("NONE" when none was given).
  const std::string& CharacterSet() const noexcept { return FCharacterSet; }

  // A new transaction on this database, started when asked. A failing start frees it again
  // and the error passes on.
  std::unique_ptr<TIBTransaction> NewTransaction(bool aStart);

  isc_db_handle* Handle() noexcept { return &FHandle; }
  TQuorServerLibrary& Library() const noexcept { return FLibrary; }

 private:
  friend class TIBTransaction;
  std::string BuildParameterBlock();
  void EndTransactions() noexcept;

  TQuorServerLibrary& FLibrary;
  std::string FServerType = kQuorServerType;
  bool FLoginPrompt = false;
  std::string FDatabaseName;
  std::vector<std::string> FParams;
  std::chrono::seconds FConnectTimeout = kDefaultConnectTimeout;
  int FCancelFd = -1;
  std::function<std::string()> FCancelReason;
  std::string FCharacterSet = "NONE";
  isc_db_handle FHandle = 0;
  std::vector<TIBTransaction*> FTransactions;  // live transactions of this database
};

// "Retaining" ends keep the transaction open (the client refuses to detach while one is open), so
// a transaction that is freed or whose database disconnects while still open is ended plainly:
// committed after a commit retaining, rolled back otherwise.
class TIBTransaction {
 public:
  explicit TIBTransaction(TIBDatabase& aDatabase);
  ~TIBTransaction();  // ends an open transaction; never throws
  TIBTransaction(const TIBTransaction&) = delete;
  TIBTransaction& operator=(const TIBTransaction&) = delete;

  TIBDatabase* DefaultDatabase() const noexcept { return FDatabase; }
  bool InTransaction() const noexcept { return FHandle != 0; }

  void StartTransaction();
  void Commit();
  void Rollback();
  void CommitRetaining();
  void RollbackRetaining();

  // A new statement bound to this transaction and its database, with its text when given.
  std::unique_ptr<TIBSQL> NewStatement(const std::string& aSQL = {});
  // Runs the text once as one statement, to its end (a selectable statement is fetched to its
  // last row: only then has a procedure run, and raised its errors). Frees the statement also
  // on failure. Returns the rows the statement reports as affected (fetched, for a selection).
  int32_t ExecuteScript(const std::string& aSQL);

  isc_tr_handle* Handle() noexcept { return &FHandle; }

 private:
  friend class TIBDatabase;
  friend class TIBSQL;
  void RequireActive(const char* operation) const;
  void EndOpen() noexcept;
  void ReleaseStatements() noexcept;

  TIBDatabase* FDatabase;
  isc_tr_handle FHandle = 0;
  bool FCommitOnEnd = false;             // a commit retaining happened since the start
  std::vector<TIBSQL*> FStatements;      // live statements of this transaction
};

class TIBSQL {
 public:
  explicit TIBSQL(TIBTransaction& aTransaction);
  ~TIBSQL();  // frees the statement handle; never throws
  TIBSQL(const TIBSQL&) = delete;
  TIBSQL& operator=(const TIBSQL&) = delete;

  void SetSQL(const std::string& aSQL);
  const std::string& SQL() const noexcept { return FSQL; }

  // Prepares the text, converted into the connection's character set.
  void Prepare();
  // Prepares when needed and executes; a selectable statement then has an open cursor.
  void ExecQuery();
  // Fetches the next row of an open cursor; false (and Eof) after the last.
  bool Next();
  bool Eof() const noexcept { return FEof; }
  bool Selectable() const noexcept;
  // Closes an open cursor.
  void Close();
  void FreeHandle() noexcept;
  // Rows the statement reports as affected (for a selection: rows fetched).
  int64_t RowsAffected();

  // Values of the current row.
  int FieldCount() const noexcept;
  bool FieldIsNull(int aIndex) const;
  std::string FieldAsString(int aIndex) const;  // text as UTF-8; integers in decimal

 private:
  friend class TIBTransaction;
  struct Column {
    std::vector<char> data;
    short indicator = 0;
  };
  TQuorServerLibrary& Lib() const;
  const XSQLVAR& Var(int aIndex) const;

  TIBTransaction* FTransaction;
  std::string FSQL;
  isc_stmt_handle FHandle = 0;
  bool FPrepared = false;
  bool FCursorOpen = false;
  bool FEof = true;
  int FStatementType = 0;
  std::vector<char> FOutput;  // XSQLDA of the output columns
  std::vector<Column> FColumns;
};

}  // namespace quor
