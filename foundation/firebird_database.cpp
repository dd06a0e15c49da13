/*
 * Runs SQL over one attachment through the client's classic calls: a database owns the attachment
 * handle, a transaction works on the database, and a statement on the transaction. Control goes
 * from Connect to StartTransaction, then to ExecQuery, which prepares on demand, and to Next for
 * each row, whose values land in buffers owned by the statement. Each parent keeps plain pointers
 * to its children and each child one to its parent, and the destructors clear or unlink these, so
 * either side may go first. Ending a transaction drops the handles of its statements, and
 * disconnecting ends its transactions first. Failed client calls become exceptions, except on the
 * clean-up paths marked noexcept.
 */
#include "foundation/firebird_database.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/firebird_charset.h"

namespace quor {

namespace {

// The same dialect must go to prepare, describe, execute and fetch, so it is fixed in one place.
constexpr unsigned short kDialect = 3;

std::string Lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

void AppendClumplet(std::string& block, char tag, const std::string& value, const char* name) {
  // Parameter blocks of version 1 carry one length byte per value.
  if (value.size() > 255) EIBClientError::RaiseException("Database parameter {} is too long", name);
  // The layout is tag, length, value: a user name of six characters adds eight bytes to the block.
  block += tag;
  block += static_cast<char>(value.size());
  block += value;
}

// A call reports failure by a leading 1 followed by a nonzero error code; a vector with a zero
// code, or one that begins otherwise, counts as success.
struct Status {
  ISC_STATUS vector[20] = {};
  bool Failed() const { return vector[0] == 1 && vector[1] != 0; }
};

// An attach on a thread of its own, shared by that thread and the caller: whichever comes
// last (the attach's end, or the caller giving up) settles what becomes of the handle.
struct PendingAttach {
  // Guards the four fields below it. The descriptor is set before the thread starts and stays
  // unchanged, so it is used without the lock.
  std::mutex lock;
  bool done = false;
  bool abandoned = false;
  Status status;
  isc_db_handle handle = 0;
  int doneFd = -1;  // readable once done
  ~PendingAttach() {
    if (doneFd >= 0) ::close(doneFd);
  }
};

void Attach(TQuorServerLibrary& aLibrary, const std::string& aName, const std::string& aBlock, Status& aStatus,
            isc_db_handle& aHandle) {
  // Both lengths are narrowed to short; Connect checks the name against that limit before it gets
  // here.
  aLibrary.Api().isc_attach_database(aStatus.vector, static_cast<short>(aName.size()), aName.c_str(), &aHandle,
                                     static_cast<short>(aBlock.size()), aBlock.data());
}

// Attaches; once aCancelFd polls readable, at most until aGrace after the start (false then:
// the attach is left to its thread).
bool AttachUnlessCancelled(TQuorServerLibrary& aLibrary, const std::string& aName, const std::string& aBlock,
                           int aCancelFd, std::chrono::milliseconds aGrace, Status& aStatus,
                           isc_db_handle& aHandle) {
  // The deadline counts from the start and not from the cancellation. With a grace of 10 s, a
  // cancel after 3 s leaves the attach 7 s more, while one after 12 s ends the wait at once.
  const auto giveUpAt = std::chrono::steady_clock::now() + aGrace;
  auto pending = std::make_shared<PendingAttach>();
  pending->doneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pending->doneFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  // An abandoned attach may outlive the caller: it holds only what it shares with it (and the
  // binding, which lives as long as the process for the programs).
  TQuorServerLibrary* library = &aLibrary;
  // The name and block are copied because the caller's strings may be gone while a detached thread
  // is still inside the client call. The shared pointer keeps the state and its descriptor alive
  // for whichever side finishes last.
  std::thread([pending, library, name = aName, block = aBlock] {
    Status status;
    isc_db_handle handle = 0;
    Attach(*library, name, block, status, handle);
    bool abandoned;
    {
      // Publishing the result and reading the abandoned flag under one lock leaves just two
      // outcomes: the caller sees done and takes the handle, or this thread sees abandoned and
      // must detach it.
      std::lock_guard<std::mutex> guard(pending->lock);
      pending->done = true;
      pending->status = status;
      pending->handle = handle;
      abandoned = pending->abandoned;
    }
    // Nobody else will take this handle, so the attachment would stay open on the server without
    // this detach.
    if (abandoned && handle) {
      Status detach;
      library->Api().isc_detach_database(detach.vector, &handle);
    }
    // An eventfd takes exactly eight bytes per write. This comes after done is set, so a caller
    // woken by it finds the result in place.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(pending->doneFd, &one, sizeof one);
  }).detach();
  bool cancelled = false;
  for (;;) {
    // Until a cancel arrives the wait has no limit of its own; the attach itself decides when it
    // ends.
    int timeout = -1;
    if (cancelled) {
      // Rounding up keeps a remainder below one millisecond from becoming a timeout of 0, which
      // would make the loop spin until the deadline. The clamp turns a deadline already past into
      // 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(giveUpAt - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7FFFFFFF));
    }
    // The cancel descriptor stays readable once set: watched only until then.
    pollfd fds[2] = {{pending->doneFd, POLLIN, 0}, {cancelled ? -1 : aCancelFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout);
    // An interrupted poll leaves the revents at zero, so the loop checks the state and waits
    // again.
    if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    std::lock_guard<std::mutex> guard(pending->lock);
    // Tested before the deadline, so an attach that finished in time or just after it is still
    // handed over, even when a cancel was seen.
    if (pending->done) {
      aStatus = pending->status;
      aHandle = pending->handle;
      return true;
    }
    // An error or hang-up on the cancel descriptor counts as a cancel too, not just readable data.
    if (fds[1].revents != 0) cancelled = true;
    if (cancelled && std::chrono::steady_clock::now() >= giveUpAt) {
      // Set under the lock that also showed done to be false, so the thread is certain to see it
      // and detach.
      pending->abandoned = true;
      return false;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIBDatabase

TIBDatabase::TIBDatabase(TQuorServerLibrary& aLibrary) : FLibrary(aLibrary) {}

// Disconnect also ends the open transactions. Transaction objects may outlive the database, so
// their back pointers are cleared and their own destructors then leave this object alone.
TIBDatabase::~TIBDatabase() {
  try {
    Disconnect();
  } catch (...) {
    // The server drops an attachment whose client is gone; nothing else to do here.
  }
  for (TIBTransaction* transaction : FTransactions) transaction->FDatabase = nullptr;
}

// Each parameter is a line of the form name=value. For example "lc_ctype=latin1" stores ISO8859_1
// in FCharacterSet and sends that name to the server. An unknown parameter name raises, so a
// misspelt one does not pass unnoticed.
std::string TIBDatabase::BuildParameterBlock() {
  std::string block(1, static_cast<char>(isc_dpb_version1));
  // Starts over for each connect, so a character set from earlier parameters does not carry on;
  // NONE passes text unchanged.
  FCharacterSet = "NONE";
  for (const std::string& line : FParams) {
    // The split is at the first equals sign, so a password may itself contain one. A line without
    // the sign is a name with an empty value.
    const size_t eq = line.find('=');
    const std::string name = Lower(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    if (name == "user_name") {
      AppendClumplet(block, isc_dpb_user_name, value, "user_name");
    } else if (name == "password") {
      AppendClumplet(block, isc_dpb_password, value, "password");
    } else if (name == "sql_role_name") {
      if (!value.empty()) AppendClumplet(block, isc_dpb_sql_role_name, value, "sql_role_name");
    } else if (name == "lc_ctype") {
      if (value.empty()) continue;
      const auto charset = FirebirdCharsetName(value);
      if (!charset) EIBClientError::RaiseException("Character set {} is not supported", value);
      // Prepare and FieldAsString convert with this name, so it must be the set that the server is
      // told here.
      FCharacterSet = *charset;
      AppendClumplet(block, isc_dpb_lc_ctype, FCharacterSet, "lc_ctype");
    } else if (name == "no_db_triggers") {
      // These three bytes are tag, length 1 and value 1: the presence of the line switches the
      // option on, whatever follows its equals sign.
      block += static_cast<char>(isc_dpb_no_db_triggers);
      block += static_cast<char>(1);
      block += static_cast<char>(1);
    } else {
      EIBClientError::RaiseException("Unknown database parameter {}", name);
    }
  }
  if (FConnectTimeout.count() > 0) {
    const auto seconds = static_cast<std::uint32_t>(std::min<std::int64_t>(FConnectTimeout.count(), 0x7FFFFFFF));
    block += static_cast<char>(isc_dpb_connect_timeout);
    block += static_cast<char>(4);
    // The number goes out as four bytes, lowest first: 300 seconds is 0x12C and becomes 2C 01 00
    // 00. A timeout of zero or less sends no entry.
    for (int shift = 0; shift < 32; shift += 8) block += static_cast<char>((seconds >> shift) & 0xFF);
  }
  return block;
}

// Does nothing when already connected. The checks run before any attach is tried, and FHandle is
// assigned only after success, so a failed attempt leaves it as it was.
void TIBDatabase::Connect() {
  if (Connected()) return;
  if (Lower(FServerType) != Lower(kQuorServerType))
    EIBClientError::RaiseException("Unknown server type {}", FServerType);
  FLibrary.CheckIBLoaded();
  const std::string block = BuildParameterBlock();
  if (FDatabaseName.empty() || FDatabaseName.size() > std::numeric_limits<short>::max())
    EIBClientError::RaiseException("Database name missing or too long");
  if (FCancelFd >= 0) {
    // The zero timeout makes this a look and not a wait. A cancel that is already set ends the
    // connect before a thread is started for it.
    pollfd cancel{FCancelFd, POLLIN, 0};
    while (::poll(&cancel, 1, 0) < 0 && errno == EINTR) {
    }
    if (cancel.revents & POLLIN)
      EIBClientError::RaiseException("Connect to {} not begun because {}", FDatabaseName,
                                     FCancelReason ? FCancelReason() : std::string("it was cancelled"));
  }
  Status status;
  isc_db_handle handle = 0;
  // Without a cancel descriptor the attach blocks the calling thread. With one, a cancelled attach
  // has the connect timeout plus a fixed margin, counted from its start; a negative timeout counts
  // as zero here.
  if (FCancelFd < 0) {
    Attach(FLibrary, FDatabaseName, block, status, handle);
  } else if (!AttachUnlessCancelled(FLibrary, FDatabaseName, block, FCancelFd,
                                    std::max(FConnectTimeout, std::chrono::seconds(0)) + kCancelledConnectMargin,
                                    status, handle)) {
    EIBClientError::RaiseException("Connect to {} given up because {}", FDatabaseName,
                                   FCancelReason ? FCancelReason() : std::string("it was cancelled"));
  }
  if (status.Failed()) FLibrary.RaiseStatus(status.vector);
  FHandle = handle;
}

void TIBDatabase::EndTransactions() noexcept {
  // EndOpen leaves the transaction in this list, so the iteration stays valid.
  for (TIBTransaction* transaction : FTransactions) transaction->EndOpen();
}

void TIBDatabase::Disconnect() {
  if (!Connected()) return;
  // The client refuses to detach while transactions are open, so they must end first.
  EndTransactions();
  Status status;
  FLibrary.Api().isc_detach_database(status.vector, &FHandle);
  if (status.Failed()) {
    // The attachment is unusable either way; forget it so a later detach is not tried on it.
    FHandle = 0;
    FLibrary.RaiseStatus(status.vector);
  }
  FHandle = 0;
}

std::unique_ptr<TIBTransaction> TIBDatabase::NewTransaction(bool aStart) {
  auto transaction = std::make_unique<TIBTransaction>(*this);
  if (aStart) transaction->StartTransaction();  // on failure the unique_ptr frees it
  return transaction;
}

// ---------------------------------------------------------------------------------------------
// TIBTransaction

TIBTransaction::TIBTransaction(TIBDatabase& aDatabase) : FDatabase(&aDatabase) {
  // The list holds the object's address, so a transaction must stay where it was built until its
  // destructor removes it.
  FDatabase->FTransactions.push_back(this);
}

TIBTransaction::~TIBTransaction() {
  // Must run while the database and statement pointers are still set, since it needs both.
  // Statements that live on lose their transaction and raise when next asked to prepare or
  // execute.
  EndOpen();
  for (TIBSQL* statement : FStatements) statement->FTransaction = nullptr;
  if (FDatabase) {
    auto& list = FDatabase->FTransactions;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

void TIBTransaction::RequireActive(const char* operation) const {
  if (!FDatabase) EIBClientError::RaiseException("{}: the transaction has no database", operation);
  if (!InTransaction()) EIBClientError::RaiseException("{}: transaction is not active", operation);
}

void TIBTransaction::StartTransaction() {
  if (!FDatabase || !FDatabase->Connected())
    EIBClientError::RaiseException("StartTransaction: database not connected");
  if (InTransaction()) EIBClientError::RaiseException("StartTransaction: transaction is active");
  // Asks for a read-write transaction with snapshot isolation that waits on lock conflicts instead
  // of failing at once.
  static const char kParameters[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency,
                                     isc_tpb_wait};
  Status status;
  TQuorServerLibrary& lib = FDatabase->Library();
  // The call is variadic: for each of the 1 databases it expects a handle, a length and a block.
  // No parameter type converts the length, hence the explicit cast to int.
  lib.Api().isc_start_transaction(status.vector, &FHandle, 1, FDatabase->Handle(),
                                  static_cast<int>(sizeof kParameters), kParameters);
  if (status.Failed()) {
    FHandle = 0;
    lib.RaiseStatus(status.vector);
  }
  // Until a retaining commit succeeds, a transaction that is merely dropped is rolled back.
  FCommitOnEnd = false;
}

// Statements lose their handles and columns even if the commit then fails, and are prepared again
// from their kept text at the next ExecQuery. FHandle is cleared only on success, so after a
// failure a rollback can still be tried.
void TIBTransaction::Commit() {
  RequireActive("Commit");
  ReleaseStatements();
  Status status;
  FDatabase->Library().Api().isc_commit_transaction(status.vector, &FHandle);
  if (status.Failed()) FDatabase->Library().RaiseStatus(status.vector);
  FHandle = 0;
}

void TIBTransaction::Rollback() {
  RequireActive("Rollback");
  ReleaseStatements();
  Status status;
  FDatabase->Library().Api().isc_rollback_transaction(status.vector, &FHandle);
  if (status.Failed()) FDatabase->Library().RaiseStatus(status.vector);
  FHandle = 0;
}

void TIBTransaction::CommitRetaining() {
  RequireActive("CommitRetaining");
  Status status;
  FDatabase->Library().Api().isc_commit_retaining(status.vector, &FHandle);
  if (status.Failed()) FDatabase->Library().RaiseStatus(status.vector);
  // The transaction and its prepared statements stay usable. From here on EndOpen commits, so work
  // done after this call is also kept when the transaction is just dropped.
  FCommitOnEnd = true;
}

// The entry point is optional at load, hence the test for null. Success puts EndOpen back to
// rolling back.
void TIBTransaction::RollbackRetaining() {
  RequireActive("RollbackRetaining");
  auto rollbackRetaining = FDatabase->Library().Api().isc_rollback_retaining;
  if (!rollbackRetaining)
    EIBClientError::RaiseException("isc_rollback_retaining is not offered by the client library");
  Status status;
  rollbackRetaining(status.vector, &FHandle);
  if (status.Failed()) FDatabase->Library().RaiseStatus(status.vector);
  FCommitOnEnd = false;
}

// Reached from the destructor and from Disconnect, so a failure is swallowed: the status is not
// looked at and the handle is forgotten either way. Nothing happens without an open transaction or
// a database.
void TIBTransaction::EndOpen() noexcept {
  if (!InTransaction() || !FDatabase) return;
  ReleaseStatements();
  Status status;
  const TFbEntryPoints& api = FDatabase->Library().Api();
  if (FCommitOnEnd) {
    api.isc_commit_transaction(status.vector, &FHandle);
  } else {
    api.isc_rollback_transaction(status.vector, &FHandle);
  }
  // A transaction the server could not end is dropped with the attachment.
  FHandle = 0;
}

void TIBTransaction::ReleaseStatements() noexcept {
  for (TIBSQL* statement : FStatements) statement->FreeHandle();
}

std::unique_ptr<TIBSQL> TIBTransaction::NewStatement(const std::string& aSQL) {
  auto statement = std::make_unique<TIBSQL>(*this);
  if (!aSQL.empty()) statement->SetSQL(aSQL);
  return statement;
}

// A select is fetched to its end before the count is read, so that the count covers all of its
// rows. The count is clamped to 32 bits, and -1 for an unknown count passes through.
int32_t TIBTransaction::ExecuteScript(const std::string& aSQL) {
  std::unique_ptr<TIBSQL> statement = NewStatement(aSQL);
  statement->ExecQuery();
  if (statement->Selectable())
    while (statement->Next()) {
    }
  const int64_t rows = statement->RowsAffected();
  return static_cast<int32_t>(std::clamp<int64_t>(rows, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// ---------------------------------------------------------------------------------------------
// TIBSQL

TIBSQL::TIBSQL(TIBTransaction& aTransaction) : FTransaction(&aTransaction) {
  FTransaction->FStatements.push_back(this);
}

TIBSQL::~TIBSQL() {
  FreeHandle();
  if (FTransaction) {
    auto& list = FTransaction->FStatements;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }
}

TQuorServerLibrary& TIBSQL::Lib() const {
  if (!FTransaction || !FTransaction->FDatabase)
    EIBClientError::RaiseException("The statement has no transaction");
  return FTransaction->FDatabase->Library();
}

void TIBSQL::SetSQL(const std::string& aSQL) {
  FreeHandle();
  FSQL = aSQL;
}

// The type is 0 until Prepare has asked the server, so this is false for a statement that is not
// prepared.
bool TIBSQL::Selectable() const noexcept {
  return FStatementType == isc_info_sql_stmt_select ||
         FStatementType == isc_info_sql_stmt_select_for_upd;
}

// Without a connected database only the local state is reset. The descriptor and the column
// buffers are cleared together, because the descriptor points into the buffers. The text stays, so
// Prepare can start again.
void TIBSQL::FreeHandle() noexcept {
  if (FHandle && FTransaction && FTransaction->FDatabase &&
      FTransaction->FDatabase->Connected()) {
    Status status;
    FTransaction->FDatabase->Library().Api().isc_dsql_free_statement(status.vector, &FHandle,
                                                                     DSQL_drop);
  }
  FHandle = 0;
  FPrepared = false;
  FCursorOpen = false;
  FEof = true;
  FStatementType = 0;
  FOutput.clear();
  FColumns.clear();
}

void TIBSQL::Prepare() {
  if (FPrepared) return;
  TQuorServerLibrary& lib = Lib();
  FTransaction->RequireActive("Prepare");
  TIBDatabase& database = *FTransaction->FDatabase;
  if (FSQL.empty()) EIBClientError::RaiseException("Prepare: the statement has no text");
  // The length check below applies to the converted bytes, which are what the client receives: "é"
  // takes two bytes in UTF-8 but one in ISO8859_1.
  const std::string text = ToFirebirdCharset(FSQL, database.CharacterSet());
  if (text.size() > std::numeric_limits<unsigned short>::max())
    EIBClientError::RaiseException("Prepare: the statement is too long");
  const TFbEntryPoints& api = lib.Api();
  Status status;
  // A prepare that failed after this step keeps its handle, and the next attempt reuses it instead
  // of allocating another.
  if (!FHandle) {
    api.isc_dsql_alloc_statement2(status.vector, database.Handle(), &FHandle);
    if (status.Failed()) {
      FHandle = 0;
      lib.RaiseStatus(status.vector);
    }
  }

  // The first descriptor has room for one column, and prepare reports the real number in sqld.
  // With five columns sqld is 5 against sqln 1, so the descriptor is rebuilt for five and
  // described again. Zero or one column needs no second call.
  FOutput.assign(XSQLDA_LENGTH(1), 0);
  auto* output = reinterpret_cast<XSQLDA*>(FOutput.data());
  output->version = SQLDA_VERSION1;
  output->sqln = 1;
  api.isc_dsql_prepare(status.vector, FTransaction->Handle(), &FHandle,
                       static_cast<unsigned short>(text.size()), text.data(), kDialect, output);
  if (status.Failed()) lib.RaiseStatus(status.vector);
  if (output->sqld > output->sqln) {
    const short count = output->sqld;
    FOutput.assign(XSQLDA_LENGTH(count), 0);
    output = reinterpret_cast<XSQLDA*>(FOutput.data());
    output->version = SQLDA_VERSION1;
    output->sqln = count;
    api.isc_dsql_describe(status.vector, &FHandle, kDialect, output);
    if (status.Failed()) lib.RaiseStatus(status.vector);
  }
  // Sized once before addresses are taken: resizing it later would leave sqldata and sqlind
  // pointing at freed memory.
  FColumns.assign(static_cast<size_t>(output->sqld), Column{});
  for (short i = 0; i < output->sqld; ++i) {
    XSQLVAR& var = output->sqlvar[i];
    Column& column = FColumns[static_cast<size_t>(i)];
    // For a VARCHAR, sqllen leaves out the two-byte length in front of the text, so room is added
    // for it along with 8 spare bytes. A length of 10 gets 20 bytes.
    column.data.assign(static_cast<size_t>(var.sqllen) + sizeof(short) + 8, 0);
    var.sqldata = column.data.data();
    var.sqlind = &column.indicator;
    var.sqltype = static_cast<short>(var.sqltype | 1);  // always receive the null indicator
  }

  // The layer runs statements without input values; a statement with parameters cannot run.
  XSQLDA input{};
  input.version = SQLDA_VERSION1;
  input.sqln = 1;
  api.isc_dsql_describe_bind(status.vector, &FHandle, kDialect, &input);
  if (status.Failed()) lib.RaiseStatus(status.vector);
  // Just the count in sqld matters, so a descriptor for one parameter is enough even when there
  // are more.
  if (input.sqld > 0)
    EIBClientError::RaiseException("Prepare: the statement has parameters, none are given");

  const char items[] = {isc_info_sql_stmt_type};
  char buffer[16] = {};
  api.isc_dsql_sql_info(status.vector, &FHandle, sizeof items, items, sizeof buffer, buffer);
  if (status.Failed()) lib.RaiseStatus(status.vector);
  // The reply is an item byte, a two-byte length with the low byte first, then the value, which
  // therefore starts at offset 3.
  if (buffer[0] == isc_info_sql_stmt_type) {
    const short length = static_cast<short>(api.isc_vax_integer(buffer + 1, 2));
    FStatementType = static_cast<int>(api.isc_vax_integer(buffer + 3, length));
  }
  // Set last, so a failure in any step above makes the next call go through the preparation again.
  FPrepared = true;
}

void TIBSQL::ExecQuery() {
  Prepare();
  TQuorServerLibrary& lib = Lib();
  // Prepare returns early for a prepared statement without looking at the transaction, so the
  // check is needed here as well.
  FTransaction->RequireActive("ExecQuery");
  // A cursor left open by an earlier run has to be closed before the statement can be executed
  // again.
  Close();
  const TFbEntryPoints& api = lib.Api();
  Status status;
  auto* output = reinterpret_cast<XSQLDA*>(FOutput.data());
  if (Selectable()) {
    api.isc_dsql_execute(status.vector, FTransaction->Handle(), &FHandle, kDialect, nullptr);
    if (status.Failed()) lib.RaiseStatus(status.vector);
    FCursorOpen = true;
    FEof = false;
  } else {
    // A procedure or block that returns values hands its one row back at once.
    api.isc_dsql_execute2(status.vector, FTransaction->Handle(), &FHandle, kDialect, nullptr,
                          output->sqld > 0 ? output : nullptr);
    if (status.Failed()) lib.RaiseStatus(status.vector);
    // With output columns the values are already in the buffers and can be read at once. No cursor
    // is open in this case, so Next returns false.
    FEof = output->sqld == 0;
  }
}

// Each fetch overwrites the same column buffers, so a value must be read before the next call. The
// caller's loop simply ends when no cursor is open.
bool TIBSQL::Next() {
  if (!FCursorOpen) return false;
  TQuorServerLibrary& lib = Lib();
  Status status;
  auto* output = reinterpret_cast<XSQLDA*>(FOutput.data());
  const ISC_STATUS result =
      lib.Api().isc_dsql_fetch(status.vector, &FHandle, kDialect, output);
  // 100 is the end of the rows and not an error. The cursor still counts as open, so that Close
  // releases it on the server.
  if (result == 100) {
    FEof = true;
    return false;
  }
  if (status.Failed()) {
    FEof = true;
    lib.RaiseStatus(status.vector);
  }
  return true;
}

void TIBSQL::Close() {
  if (!FCursorOpen) return;
  // The flags change before the call, so a close that fails is not tried again. DSQL_close ends
  // the cursor but keeps the prepared statement for another run, unlike the DSQL_drop in
  // FreeHandle.
  FCursorOpen = false;
  FEof = true;
  TQuorServerLibrary& lib = Lib();
  Status status;
  lib.Api().isc_dsql_free_statement(status.vector, &FHandle, DSQL_close);
  if (status.Failed()) lib.RaiseStatus(status.vector);
}

// Returns -1 when the statement is not prepared or the reply does not begin with the requested
// item.
int64_t TIBSQL::RowsAffected() {
  if (!FPrepared) return -1;
  TQuorServerLibrary& lib = Lib();
  const TFbEntryPoints& api = lib.Api();
  const char items[] = {isc_info_sql_records};
  char buffer[64] = {};
  Status status;
  api.isc_dsql_sql_info(status.vector, &FHandle, sizeof items, items, sizeof buffer, buffer);
  if (status.Failed()) lib.RaiseStatus(status.vector);
  if (buffer[0] != isc_info_sql_records) return -1;
  int64_t selected = 0, inserted = 0, updated = 0, deleted = 0;
  // Skips the outer item byte and its two-byte length; the counters follow as a nested list of
  // item, length and value.
  const char* p = buffer + 3;
  const char* end = buffer + sizeof buffer;
  while (p + 3 <= end && *p != isc_info_end) {
    const char item = *p;
    const short length = static_cast<short>(api.isc_vax_integer(p + 1, 2));
    // A length that is negative or runs past the buffer stops the walk, and the counts read so far
    // stand. A counter of 4 bytes moves p by 7.
    if (length < 0 || p + 3 + length > end) break;
    const int64_t value = api.isc_vax_integer(p + 3, length);
    switch (item) {
      case isc_info_req_select_count: selected = value; break;
      case isc_info_req_insert_count: inserted = value; break;
      case isc_info_req_update_count: updated = value; break;
      case isc_info_req_delete_count: deleted = value; break;
      default: break;
    }
    p += 3 + length;
  }
  switch (FStatementType) {
    case isc_info_sql_stmt_select:
    case isc_info_sql_stmt_select_for_upd: return selected;
    case isc_info_sql_stmt_insert: return inserted;
    case isc_info_sql_stmt_update: return updated;
    case isc_info_sql_stmt_delete: return deleted;
    // Other statement types, such as a block or procedure, get the sum of changed rows: 2 inserts
    // and 3 updates give 5.
    default: return inserted + updated + deleted;
  }
}

int TIBSQL::FieldCount() const noexcept { return static_cast<int>(FColumns.size()); }

// Indexes start at 0. Without a prepared statement the field count is 0, so every index raises
// before the empty descriptor is touched.
const XSQLVAR& TIBSQL::Var(int aIndex) const {
  if (aIndex < 0 || aIndex >= FieldCount())
    EIBClientError::RaiseException("Field index {} out of range", aIndex);
  return reinterpret_cast<const XSQLDA*>(FOutput.data())->sqlvar[aIndex];
}

bool TIBSQL::FieldIsNull(int aIndex) const { return *Var(aIndex).sqlind < 0; }

// NULL gives an empty string, just like empty text; FieldIsNull tells the two apart.
std::string TIBSQL::FieldAsString(int aIndex) const {
  const XSQLVAR& var = Var(aIndex);
  if (*var.sqlind < 0) return {};
  const std::string& charset = FTransaction && FTransaction->FDatabase
                                   ? FTransaction->FDatabase->CharacterSet()
                                   : std::string("NONE");
  const bool octets = var.sqlsubtype == 1;  // character set OCTETS: raw bytes
  // Masks the low bit that Prepare set to request the null indicator, leaving the plain type code.
  switch (var.sqltype & ~1) {
    case SQL_TEXT: {
      // A CHAR value has its full declared length, so the padding blanks stay in the result.
      std::string_view raw(var.sqldata, static_cast<size_t>(var.sqllen));
      return octets ? std::string(raw) : FromFirebirdCharset(raw, charset);
    }
    case SQL_VARYING: {
      unsigned short length;
      // Copied rather than read through a cast pointer, since the buffer is raw bytes with no
      // promise of alignment; the integer cases below do the same. The length is then capped at
      // sqllen to stay within the column.
      std::memcpy(&length, var.sqldata, sizeof length);
      std::string_view raw(var.sqldata + sizeof length,
                           std::min<size_t>(length, static_cast<size_t>(var.sqllen)));
      return octets ? std::string(raw) : FromFirebirdCharset(raw, charset);
    }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      int64_t value = 0;
      if ((var.sqltype & ~1) == SQL_SHORT) {
        int16_t v;
        std::memcpy(&v, var.sqldata, sizeof v);
        value = v;
      } else if ((var.sqltype & ~1) == SQL_LONG) {
        int32_t v;
        std::memcpy(&v, var.sqldata, sizeof v);
        value = v;
      } else {
        std::memcpy(&value, var.sqldata, sizeof value);
      }
      if (var.sqlscale == 0) return std::to_string(value);
      // The sign is put aside so that padding and the point work on digits alone. With scale -2,
      // 12345 becomes "123.45". For -5 the digits "5" are padded to "005", the point makes "0.05",
      // and the sign returns as "-0.05".
      std::string digits = std::to_string(value < 0 ? -value : value);
      const size_t scale = static_cast<size_t>(-var.sqlscale);
      if (digits.size() <= scale) digits.insert(0, scale - digits.size() + 1, '0');
      digits.insert(digits.size() - scale, ".");
      return value < 0 ? "-" + digits : digits;
    }
    default:
      EIBClientError::RaiseException("Field {} has a type this layer does not read", aIndex);
  }
}

}  // namespace quor
