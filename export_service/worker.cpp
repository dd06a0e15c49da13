/*
 * Runs the export of one database connection on a thread of its own, with configured actions at
 * its start, success and failure. The base thread calls the hooks overridden here: CanExecute
 * gates a wake-up, ActiveChanged records the running state in the settings, InternalExecute does
 * the work. A run finds its connection by GUID in a settings snapshot, executes the export script
 * inside UseTransaction and logs the outcome. FActionStop carries a stop request to the actions
 * and to a database connect. FTriggerLock guards the triggers, which the worker replaces while
 * another thread may update them.
 */
#include "export_service/worker.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "foundation/date_time.h"
#include "foundation/toolbox.h"

namespace quor {

namespace {

// A GUID that is not listed gives a null pointer, which the callers test before use. The item
// stays usable after the settings are released; InternalExecute relies on that.
IConnectionItemPtr FindConnection(IDorvane_Common_Settings& aSettings, const TGUID& aGUID) {
  TConnectionsList& connections = aSettings.GetConnections();
  const int index = connections.IndexOfConnection(aGUID);
  return index < 0 ? nullptr : connections[index];
}

std::string BracedGUID(const TGUID& aGUID) { return plat::GUIDToString(aGUID); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// TQuor_Dorvane_CustomWorkerThread

TQuor_Dorvane_CustomWorkerThread::TQuor_Dorvane_CustomWorkerThread(plat::IServiceObject* aService,
                                                                   const TGUID& aGUID)
    : TQuor_Dorvane_CustomThread(aService), FGUID(aGUID) {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  IConnectionItemPtr connection = FindConnection(*settings, FGUID);
  if (!connection) EQuorDorvaneException::RaiseException("invalid connection GUID");
  // Server and file are copied once and used for each later attach, while OpenDatabase reads user,
  // password, role and character set again per run. A changed server or file name in the settings
  // therefore reaches a new worker, not this one.
  FDatabaseFile = connection->GetDatabaseFileName();
  FServerName = connection->GetServerName();
}

TQuor_Dorvane_CustomWorkerThread::~TQuor_Dorvane_CustomWorkerThread() = default;

void TQuor_Dorvane_CustomWorkerThread::SetRemoveProc(
    TQuor_Dorvane_CustomWorkerThreadRemoveProc aRemoveProc) {
  // Execute takes the procedure out under the same lock, on the worker's own thread.
  std::lock_guard<std::mutex> lock(FRemoveLock);
  FRemoveProc = std::move(aRemoveProc);
}

std::string TQuor_Dorvane_CustomWorkerThread::ConnectionInfoText(const IConnectionItem& aConnection) {
  std::string text = "[ConnectionInfo]\r\n";
  for (const std::string& line : aConnection.GetConnectionInfo()) text += line + "\r\n";
  return text;
}

// A failure of the loop is held back instead of leaving at once, because the clean-up and the
// removal procedure still have to run. The first failure wins over later ones, so what is raised
// is the cause and not a consequence.
void TQuor_Dorvane_CustomWorkerThread::Execute() {
  std::exception_ptr failure;
  try {
    TQuor_Dorvane_CustomThread::Execute();
  } catch (...) {
    failure = std::current_exception();
  }
  // A worker that ends by itself (nobody terminated it) must not leave its bit set.
  if (!Terminating()) SetActive(false);
  // What its actions left running in the background ends with the worker (SIGTERM went out with
  // the stop's request: all workers' groups get their kill grace at once).
  try {
    FActionStop.EndKeptGroups("its export worker stops");
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  TQuor_Dorvane_CustomWorkerThreadRemoveProc removeProc;
  {
    // Moved out under the lock but called after its release, so the procedure may call
    // SetRemoveProc without a deadlock. A moved-from std::function has an unspecified value, hence
    // the explicit null.
    std::lock_guard<std::mutex> lock(FRemoveLock);
    removeProc = std::move(FRemoveProc);
    FRemoveProc = nullptr;
  }
  // May drop the last reference: the object is then deleted when this thread has ended.
  if (removeProc) {
    try {
      removeProc(*this);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  // Raised as the last step: thrown earlier, it would skip the removal and leave the supervisor
  // with an entry for an ended worker.
  if (failure) std::rethrow_exception(failure);
}

void TQuor_Dorvane_CustomWorkerThread::BeforeTerminate() {
  // First: Terminate waits for the running export, and with it for its action.
  FActionStop.Request("its export worker stops");
  TQuor_Dorvane_CustomThread::BeforeTerminate();
}

// The active state is kept as one bit of the connection's stored state. Each write asks for the
// settings anew, because the second write below must not work on the object the first one has
// already saved.
void TQuor_Dorvane_CustomWorkerThread::ActiveChanged(bool aActive) {
  const std::int64_t flag = static_cast<std::int64_t>(GetStateFlag());
  const auto write = [&](bool aSet) {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    IConnectionItemPtr connection = FindConnection(*settings, FGUID);
    if (!connection) {
      // Deleted, or left out of the snapshot: a bit left set would claim a worker that is gone.
      settings.reset();
      // Setting the bit for a missing connection is given up silently; clearing it goes by the
      // GUID alone, as there is no item to write to.
      if (!aSet) ClearLeftOutConnectionStateBits(FGUID, flag);
      return;
    }
    const std::int64_t state = connection->GetState();
    // The other bits survive: with the flag 0x10000, a state of 0x1 becomes 0x10001 when set and
    // 0x1 again when cleared. Clearing a bit that is already clear changes nothing, so a repeated
    // clear does no harm.
    connection->SetState(aSet ? (state | flag) : (state & ~flag));
    settings->Save();
  };
  write(aActive);
  // A stop that began while the bit was being set may have cleared it before this write.
  if (aActive && Terminating()) write(false);
}

// Only names the thread. The export class calls this first and then adds the run itself.
void TQuor_Dorvane_CustomWorkerThread::InternalExecute() {
  SetThreadName("WorkerThread" + BracedGUID(FGUID));
}

TDateTime TQuor_Dorvane_CustomWorkerThread::LocalNow() const {
  return LocalDateTime(GetClock().SystemNow());
}

// The settings are read at each wake-up, so a lock or a rest period entered meanwhile counts from
// the next one on, without a restart. A connection that is no longer listed is refused like a
// locked one.
bool TQuor_Dorvane_CustomWorkerThread::CanExecute() {
  if (!TQuor_Dorvane_CustomThread::CanExecute()) return false;
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  IConnectionItemPtr connection = FindConnection(*settings, FGUID);
  if (!connection || connection->GetLockCount() != 0) return false;
  return !connection->GetRestPeriods().IsRestingTime(LocalNow());
}

void TQuor_Dorvane_CustomWorkerThread::OpenDatabase(TIBDatabase& aDatabase,
                                                    const IDorvane_Common_Settings& aSettings) {
  IConnectionItemPtr connection =
      FindConnection(const_cast<IDorvane_Common_Settings&>(aSettings), FGUID);
  // The connection was listed when the worker was made, but it may have been deleted since.
  if (!connection) EQuorDorvaneException::RaiseException("invalid connection GUID");
  aDatabase.SetServerType(TIBDatabase::kQuorServerType);
  aDatabase.SetLoginPrompt(false);
  // Server "dbhost" and file "C:\data\a.fdb" give "dbhost:C:\data\a.fdb".
  aDatabase.SetDatabaseName(fmt::format("{}:{}", FServerName, FDatabaseFile));
  const std::string password = connection->GetPassword();
  auto& params = aDatabase.Params();
  params = {"user_name=" + connection->GetUserName(), "password=" + password,
            "sql_role_name=" + connection->GetRole(),
            "lc_ctype=" + connection->GetCharacterSet()};
  // A bare switch without a value: its presence turns the triggers off, so it is added only when
  // wanted.
  if (connection->GetNoDBTriggers()) params.push_back("no_db_triggers");
  // No connect begins once the stop is requested; one that runs then is waited for no longer
  // than its time-out (and the margin), also where the client's own time-out does not reach; a
  // running statement is waited for.
  aDatabase.SetConnectCancel(FActionStop.Fd(), [this] { return FActionStop.Reason(); });
  aDatabase.Connect();

  // Reached after a successful connect, so a failed one leaves no entry here.
  if (!aSettings.GetExtendedLogging()) return;
  std::string lines;
  for (const std::string& line : params) {
    // With start position 0, rfind matches only at the beginning of the line, so a user name that
    // contains "password=" further on is logged unchanged. The password "Zü1" has four UTF-8 bytes
    // but three UTF-16 units and is logged as three stars.
    if (line.rfind("password=", 0) == 0) {
      if (password.empty()) continue;  // an empty password leaves no line
      // One '*' per character, counted in UTF-16 units as the design counts text.
      lines += "password=" + std::string(TToolbox::Utf16Length(password), '*') + "\r\n";
      continue;
    }
    lines += line + "\r\n";
  }
  EventLog_Information(ClassName() + " is creating a DB Connection",
                       "Database: " + aDatabase.DatabaseName() + "\r\nParams: \r\n" + lines,
                       fmt::format("ConnectionID: {}\r\nDB: {}", BracedGUID(FGUID), FDatabaseFile));
}

// The inner try decides on the rollback, the outer one on the log entry. When the outer handler
// runs, unwinding has already destroyed the transaction and then the database, in that order
// because the transaction is declared later.
void TQuor_Dorvane_CustomWorkerThread::UseTransaction(
    const std::function<void(TIBTransaction&)>& aProc, bool aLogError) {
  try {
    TIBDatabase database;
    {
      // The block releases the settings before the procedure runs, since an export may take long.
      IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
      OpenDatabase(database, *settings);
    }
    std::unique_ptr<TIBTransaction> transaction = database.NewTransaction(true);
    if (!transaction) EQuorDorvaneException::RaiseException("Create Transaction failed!");
    // An empty aProc is allowed: the call then connects, opens a transaction, ends it and
    // detaches.
    if (aProc) {
      try {
        aProc(*transaction);
      } catch (...) {
        try {
          transaction->RollbackRetaining();
        } catch (...) {
          // The error that made us roll back is the one worth reporting.
        }
        throw;
      }
      // A retaining commit makes the work permanent but leaves the transaction open, which is why
      // InTransaction is asked again before the detach.
      transaction->CommitRetaining();
    }
    // The client refuses to detach with an open transaction: end the retained one plainly.
    if (transaction->InTransaction()) transaction->Commit();
    transaction.reset();
    database.Disconnect();
  } catch (...) {
    if (aLogError)
      EventLog_Error("Quor DidavaExport", "Exception raised in " + ClassName() + ".UseTransaction!",
                     FormatExceptionForEventLog(std::current_exception()));
    // Raised again whether or not it was logged. InternalExecute passes false for aLogError
    // because it writes its own entry.
    throw;
  }
}

// ---------------------------------------------------------------------------------------------
// TQuor_Dorvane_DidavaExportThread

TQuor_Dorvane_DidavaExportThread::TQuor_Dorvane_DidavaExportThread(plat::IServiceObject* aService,
                                                                   const TGUID& aGUID)
    : TQuor_Dorvane_CustomWorkerThread(aService, aGUID) {}

TQuor_Dorvane_DidavaExportThread::~TQuor_Dorvane_DidavaExportThread() {
  // The loop calls this class's hooks: stop it while they still exist.
  StopIfRunning();
}

std::uint32_t TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(std::int32_t aMinutes) {
  // Unsigned arithmetic wraps by definition, where a signed overflow would be undefined: -2
  // becomes 4294967294, and times 60000 modulo 2^32 that is 4294847296.
  if (aMinutes < 0) return static_cast<std::uint32_t>(aMinutes) * 60000u;  // wraps, as stored
  // 71582 minutes give 4294920000 and still fit; 71583 would give 4294980000 and are clamped to
  // 4294967295. 0 stays 0.
  const std::int64_t msec = static_cast<std::int64_t>(aMinutes) * 60000;
  constexpr std::int64_t kLongest = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(msec > kLongest ? kLongest : msec);
}

std::string TQuor_Dorvane_DidavaExportThread::IntervalMinutesProblem(std::int32_t aMinutes) {
  if (aMinutes >= 0) return {};
  // For -1 the text names 0xFFFFFFFF, 4294907296 milliseconds and 49.7 days. For -134217728 the
  // product wraps to 0 and the "never exports" wording is chosen.
  const std::uint32_t msec = IntervalMSecFromMinutes(aMinutes);
  const std::string value = fmt::format("ExportIntervalMinutes is negative: {} (REG_DWORD 0x{:08X}); ", aMinutes,
                                        static_cast<std::uint32_t>(aMinutes));
  if (msec == 0) return value + "taken as 0 milliseconds: the connection never exports by its interval";
  return value + fmt::format("taken as {} milliseconds ({:.1f} days) between two exports of the connection", msec,
                             msec / 86400000.0);
}

// Call it with FTriggerLock held: it touches both triggers and FWarnedMinutes. The trigger
// pointers are null before CreateTriggers and after FreeTriggers, and are then skipped.
std::string TQuor_Dorvane_DidavaExportThread::ApplyTriggerSettings(const IConnectionItem& aConnection) {
  if (FExportEventTrigger) {
    FExportEventTrigger->SetEventSource(aConnection.GetExportTriggerSource());
    FExportEventTrigger->SetEventTypes(aConnection.GetExportTriggerEventTypes());
    FExportEventTrigger->SetEventID(aConnection.GetExportTriggerEventID());
  }
  const std::int32_t minutes = aConnection.GetExportIntervalMinutes();
  if (FExportIntervalTrigger) FExportIntervalTrigger->SetIntervalMSec(IntervalMSecFromMinutes(minutes));
  // Usable values are passed in as well, marked by the second argument. The same negative value
  // read at each wake-up does not bring a new warning each time.
  if (!FWarnedMinutes.ShouldWarn(minutes, minutes >= 0)) return {};
  return IntervalMinutesProblem(minutes);
}

void TQuor_Dorvane_DidavaExportThread::WarnOfIntervalProblem(const std::string& aProblem,
                                                             const IConnectionItem& aConnection) {
  if (aProblem.empty()) return;
  EventLog_Warning(Service() ? Service()->Name() : std::string(), "Settings problem",
                   aProblem + "\r\n" + ConnectionInfoText(aConnection));
}

void TQuor_Dorvane_DidavaExportThread::CreateTriggers() {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  IConnectionItemPtr connection = FindConnection(*settings, FGUID);
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(FTriggerLock);
    FExportEventTrigger.reset(new TServiceEventLogTrigger(this));
    FExportIntervalTrigger.reset(new TServiceIntervalTrigger(this));
    if (connection) {
      problem = ApplyTriggerSettings(*connection);
    } else {
      FExportEventTrigger->SetEventID(-1);  // matches nothing
    }
    // Enabled after the settings are in place, so neither trigger starts out on values it was
    // merely constructed with.
    FExportEventTrigger->SetEnabled(true);
    FExportIntervalTrigger->SetEnabled(true);
  }
  if (connection) WarnOfIntervalProblem(problem, *connection);
}

// The pointers are moved out under the lock, but the wait for the trigger threads takes place
// outside it. An update from another thread is thus not held up by that wait; it finds null
// pointers and skips them.
void TQuor_Dorvane_DidavaExportThread::FreeTriggers() {
  plat::ThreadPtr<TServiceIntervalTrigger> interval;
  plat::ThreadPtr<TServiceEventLogTrigger> eventLog;
  {
    std::lock_guard<std::mutex> lock(FTriggerLock);
    interval = std::move(FExportIntervalTrigger);
    eventLog = std::move(FExportEventTrigger);
  }
  interval.reset();  // terminates, waits, frees
  eventLog.reset();
}

void TQuor_Dorvane_DidavaExportThread::UpdateTriggerSettings() {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  IConnectionItemPtr connection = FindConnection(*settings, FGUID);
  // A connection that is no longer listed leaves the triggers as they are; CanExecute turns their
  // wake-ups away.
  if (connection) UpdateTriggerSettingsFrom(*connection);
}

void TQuor_Dorvane_DidavaExportThread::UpdateTriggerSettingsFrom(const IConnectionItem& aConnection) {
  std::string problem;
  {
    std::lock_guard<std::mutex> lock(FTriggerLock);
    problem = ApplyTriggerSettings(aConnection);
  }
  WarnOfIntervalProblem(problem, aConnection);
}

// An action's failure is logged and not passed on: a failed start action does not keep the export
// from running, and a failed success action does not turn a finished export into a failed one. A
// false result is raised as an exception so that both kinds of failure share one path.
void TQuor_Dorvane_DidavaExportThread::RunAction(const ITaskItemPtr& aAction,
                                                 const char* aFailureText,
                                                 const std::string& aConnectionLines) {
  try {
    if (!aAction->Execute(true, FActionStop)) EQuorDorvaneException::RaiseException(aFailureText);
  } catch (...) {
    EventLog_Error(Service() ? Service()->Name() : std::string(), "Action execution failed!",
                   FormatExceptionForEventLog(std::current_exception()) + aConnectionLines, 0, 0);
  }
}

void TQuor_Dorvane_DidavaExportThread::InternalExecute() {
  TQuor_Dorvane_CustomWorkerThread::InternalExecute();
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  IConnectionItemPtr connection = FindConnection(*settings, FGUID);
  // Deleted between CanExecute and this point: the run ends without an entry.
  if (!connection) return;
  // Released before the actions and the export, which may take long. Script and actions come from
  // this snapshot, while UseTransaction looks the login up in a later one.
  settings.reset();

  const std::string name = Service() ? Service()->Name() : std::string();
  const std::string lines = ConnectionInfoText(*connection);
  try {
    const ITaskItemPtr start = connection->GetRunOnStartExport();
    EventLog_Information(name, "Didava export started!", "\r\n" + lines,
                         start->GetEventCategory(), start->GetEventID());
    RunAction(start, "On start export action execution failed!", lines);

    // The script text carries a password and goes straight to the database, not into a log entry.
    UseTransaction(
        [&](TIBTransaction& aTransaction) {
          aTransaction.ExecuteScript(connection->GetRunExportScriptText());
        },
        false);

    const ITaskItemPtr success = connection->GetRunOnSuccess();
    EventLog_Success(name, "Didava export successfull!", "\r\n" + lines,
                     success->GetEventCategory(), success->GetEventID());
    RunAction(success, "On success action execution failed!", lines);
  } catch (...) {
    // The failure is consumed here, so the base thread sees a normal return and a later wake-up
    // can try again.
    const ITaskItemPtr failure = connection->GetRunOnFailure();
    EventLog_Error(name, "Didava export failed!",
                   FormatExceptionForEventLog(std::current_exception()) + lines,
                   failure->GetEventCategory(), failure->GetEventID());
    RunAction(failure, "On failure action execution failed!", lines);
  }
}

}  // namespace quor
