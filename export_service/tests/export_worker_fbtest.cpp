// Export workers and the supervising thread against the scratch Firebird server: the run's
// entries byte for byte, the values that reach DIDAVA$EXPORT, failures, actions, the State bit
// and the supervisor's bookkeeping.
#include "export_service/main_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "export_service/tests/export_test_support.h"
#include "export_service/tests/test_root.h"
#include "export_service/worker.h"

namespace quor {
namespace {

using test::ConnectionSetup;
using test::EntriesWith;
using test::Eventually;
using test::ScratchDatabase;

// Real worker and supervisor threads run here on stored connections, and the tests watch them from
// outside: through log entries, rows of EXPORT_LOG, marker files touched by actions, and bit
// 0x10000 of the stored State. A typical test stores a connection, starts a thread on it, polls
// until the effect shows, and ends the thread before it compares exact texts. Run entries are
// picked out of the log by the connection's GUID. Where a failure is needed at a certain point,
// the test derives from the worker class, passes a factory that throws, or gives the connection
// values that cannot work.
constexpr char kStarted[] = "Didava export started!";
constexpr char kSuccess[] = "Didava export successfull!";
constexpr char kFailed[] = "Didava export failed!";

// The connection block expected in a run's entries. The Database line holds the file name alone,
// as set with SetDatabaseFileName, without the server.
std::string ConnectionLines(const TGUID& guid, const std::string& name, const std::string& file) {
  return "[ConnectionInfo]\r\nConnectionGUID=" + plat::GUIDToString(guid) +
         "\r\nConnectionName=" + name + "\r\nDatabase=" + file + "\r\n";
}

// A scratch folder for the actions' marker files.
struct Markers {
  std::filesystem::path dir;
  Markers() {
    // mkdtemp writes the final name into the template, so this has to be a writable array.
    char tmpl[] = "/tmp/quor-markers-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~Markers() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir / name); }
};

// The file appears only if the action is run, so Markers::Exists tells afterwards which actions
// were.
void SetTouchAction(ITaskItem& action, const std::string& file) {
  action.SetFileName("/usr/bin/touch");
  action.SetArguments("\"" + file + "\"");
}

using Worker = std::shared_ptr<TQuor_Dorvane_DidavaExportThread>;

Worker StartWorker(test::TestService& service, const TGUID& guid) {
  Worker worker = plat::MakeSharedThread<TQuor_Dorvane_DidavaExportThread>(&service, guid);
  worker->Start();
  return worker;
}

// Run entries of one connection (its GUID is in every run entry's text; the supervisor's
// 9050 entries are left out).
std::vector<test::Entry> RunEntries(const TGUID& guid) {
  std::vector<test::Entry> out;
  for (auto& e : EntriesWith(plat::GUIDToString(guid)))
    if (e.id != 9050 && e.id != 9051) out.push_back(e);
  return out;
}

// Takes the second line of each text, so every entry must have at least two lines ended by CRLF.
// For "Quor_Dorvane\r\nDidava export started!\r\n", first is 12 and second is 36, which gives the
// 22 characters from position 14.
std::vector<std::string> Messages(const std::vector<test::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    const auto first = e.text.find("\r\n");
    const auto second = e.text.find("\r\n", first + 2);
    out.push_back(e.text.substr(first + 2, second - first - 2));
  }
  return out;
}

TEST(ExportWorker, RunDeliversTheValuesAndWritesItsEntriesExactly) {
  ScratchDatabase db;
  ConnectionSetup setup;
  setup.name = "Portal Süd";
  setup.intervalMinutes = 120;  // the interval trigger fires at once
  setup.exportValues = {"C:\\Export\\O'Brien", "Jürgen", "", "didava", "*.didava",
                        "ISO8859_1 COLLATION ISO8859_1"};
  const TGUID guid = test::AddConnection(db, setup);
  test::TestService service;
  Worker worker = StartWorker(service, guid);
  // Either outcome ends the wait, so a failed run shows up at once in the comparisons below, with
  // its entry's text, instead of as a time-out.
  ASSERT_TRUE(Eventually([&] { return !EntriesWith(kSuccess).empty() || !EntriesWith(kFailed).empty(); }))
      << "no run";
  // The bit belongs to the worker's lifetime, not to the run: it is still set although the run has
  // written its last entry.
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0x10000);
  worker->Terminate();
  // Checked without polling: when Terminate returns, the cleared bit must already be in the store.
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
  worker.reset();

  const std::string lines = ConnectionLines(guid, "Portal Süd", db.File());
  const auto entries = RunEntries(guid);
  ASSERT_EQ(entries.size(), 2u) << (entries.empty() ? "" : entries.back().text);
  EXPECT_EQ(entries[0].text, "Quor_Dorvane\r\nDidava export started!\r\n\r\n" + lines);
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].id, 3000u);
  EXPECT_EQ(entries[1].text, "Quor_Dorvane\r\nDidava export successfull!\r\n\r\n" + lines);
  // A successful run is logged with type 0, not with the information type that the start entry
  // has.
  EXPECT_EQ(entries[1].type, 0);
  EXPECT_EQ(entries[1].id, 1000u);

  const std::string log = db.Isql(
      "SET LIST ON;\nSELECT EXPORT_PATH, EXPORT_USER, EXPORT_PASSWORD, SUBFOLDER, DB_FILENAME,"
      " CHARACTER_SET, ROLE_NAME FROM EXPORT_LOG;\n");
  // isql's list form pads the column names, so the spaces are part of the match. The newline at
  // the end makes sure that nothing follows the value. The empty export password is expected as
  // <null>.
  EXPECT_NE(log.find("EXPORT_PATH                     C:\\Export\\O'Brien\n"), std::string::npos) << log;
  EXPECT_NE(log.find("EXPORT_USER                     Jürgen\n"), std::string::npos) << log;
  EXPECT_NE(log.find("EXPORT_PASSWORD                 <null>\n"), std::string::npos) << log;
  EXPECT_NE(log.find("SUBFOLDER                       didava\n"), std::string::npos) << log;
  EXPECT_NE(log.find("DB_FILENAME                     *.didava\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CHARACTER_SET                   ISO8859_1 COLLATION ISO8859_1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("ROLE_NAME                       VTR\n"), std::string::npos) << log;
}

TEST(ExportWorker, ExtendedLoggingMasksThePassword) {
  ScratchDatabase db;
  {
    auto settings = GetCommonSettings(false);
    settings->SetExtendedLogging(true);
    settings->Save();
  }
  ConnectionSetup setup;
  setup.intervalMinutes = 120;
  const TGUID guid = test::AddConnection(db, setup);
  test::TestService service;
  Worker worker = StartWorker(service, guid);
  // The end of the detail entry. It serves both to find the entry and as the last part of the
  // exact text expected below.
  const std::string details = "ConnectionID: " + plat::GUIDToString(guid) + "\r\nDB: " + db.File();
  ASSERT_TRUE(Eventually([&] { return !EntriesWith(details).empty(); }));
  worker.reset();
  {
    // Switched off again because detail entries carry the connection's GUID and id 0, so
    // RunEntries would count them among a run's entries.
    auto settings = GetCommonSettings(false);
    settings->SetExtendedLogging(false);
    settings->Save();
  }
  const auto entry = EntriesWith(details).front();
  // The password is replaced by one asterisk per byte, while the user, role and character set stay
  // readable.
  EXPECT_EQ(entry.text,
            "TQuor_Dorvane_DidavaExportThread is creating a DB Connection\r\n"
            "Database: " + db.Name() + "\r\nParams: \r\nuser_name=" + db.User() +
                "\r\npassword=" + std::string(db.Password().size(), '*') +
                "\r\nsql_role_name=VTR\r\nlc_ctype=iSO8859_1\r\n\r\n" + details);
  EXPECT_EQ(entry.type, plat::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(entry.id, 0u);
  EXPECT_EQ(entry.text.find(db.Password()), std::string::npos);
}

// Each failure: "Didava export failed!" with the failure action's category and id and the
// exception block, the failure action runs, the success action does not.
TEST(ExportWorker, FailuresRunTheFailureActionNotTheSuccessAction) {
  ScratchDatabase db;
  db.Isql("CREATE EXCEPTION EXPORT_BROKEN 'broken';\nCOMMIT;\n"
          "GRANT USAGE ON EXCEPTION EXPORT_BROKEN TO PROCEDURE DIDAVA$EXPORT;\nCOMMIT;\n");
  ScratchDatabase raising;
  // The replaced procedure keeps its parameters and its output column, so the export statement
  // still fits it and the failure comes from the exception inside, not from a mismatched call.
  raising.Isql(
      "CREATE EXCEPTION EXPORT_BROKEN 'broken';\nCOMMIT;\n"
      "GRANT USAGE ON EXCEPTION EXPORT_BROKEN TO PROCEDURE DIDAVA$EXPORT;\nCOMMIT;\n"
      "SET TERM ^;\nALTER PROCEDURE DIDAVA$EXPORT (A_PATH VARCHAR(200), A_USER VARCHAR(200),"
      " A_PASSWORD VARCHAR(200), A_SUBFOLDER VARCHAR(200), A_DBFILENAME VARCHAR(200),"
      " A_CHARSET VARCHAR(200)) RETURNS (OUT_CONNECTIONSTRING VARCHAR(100)) AS BEGIN"
      " EXCEPTION EXPORT_BROKEN 'Export target unreachable'; SUSPEND; END^\nSET TERM ;^\n"
      "COMMIT;\n");
  // An empty password or databaseFile makes AddConnection use the scratch database's own. Every
  // case has "Geheim" in its export password, since the end of the loop searches the entry for it.
  // The first three errors have the class EIBInterBaseError; the value that does not fit the
  // connection's character set gives EIBClientError.
  const struct {
    const char* what;
    const ScratchDatabase& database;
    std::string password;
    std::string databaseFile;
    std::string exportPassword;
    const char* exceptionClass;
    const char* message;
  } cases[] = {
      {"raising procedure", raising, "", "", "Geheim", "EIBInterBaseError", "Export target unreachable"},
      {"wrong password", db, "Wrong-Secret", "", "Geheim", "EIBInterBaseError",
       "Your user name and password are not defined"},
      {"missing database", db, "", db.File() + ".missing", "Geheim", "EIBInterBaseError", "I/O error"},
      {"character outside the character set", db, "", "", "Geheim\xE2\x82\xAC", "EIBClientError",
       "cannot represent"},
  };
  test::TestService service;
  for (const auto& c : cases) {
    // A new folder for each case, so a marker left by the case before cannot satisfy this one's
    // wait.
    Markers markers;
    ConnectionSetup setup;
    setup.name = c.what;
    setup.intervalMinutes = 120;
    setup.password = c.password;
    setup.databaseFile = c.databaseFile;
    setup.exportValues[2] = c.exportPassword;
    setup.adjust = [&](IConnectionItem& item) {
      SetTouchAction(*item.GetRunOnSuccess(), markers.Path("success"));
      SetTouchAction(*item.GetRunOnFailure(), markers.Path("failure"));
      // Values of the test's own, so finding 7 and 2042 in the entry shows that they were taken
      // from the failure action.
      item.GetRunOnFailure()->SetEventCategory(7);
      item.GetRunOnFailure()->SetEventID(2042);
    };
    const TGUID guid = test::AddConnection(c.database, setup);
    Worker worker = StartWorker(service, guid);
    // The marker is awaited rather than the entry, because an entry alone would not show that the
    // action ran.
    ASSERT_TRUE(Eventually([&] { return markers.Exists("failure"); })) << c.what;
    worker.reset();
    EXPECT_FALSE(markers.Exists("success")) << c.what;

    const auto entries = RunEntries(guid);
    ASSERT_EQ(Messages(entries), (std::vector<std::string>{kStarted, kFailed})) << c.what;
    const test::Entry& failed = entries[1];
    EXPECT_EQ(failed.type, plat::EVENTLOG_ERROR_TYPE) << c.what;
    EXPECT_EQ(failed.category, 7) << c.what;
    EXPECT_EQ(failed.id, 2042u) << c.what;
    const std::string head = "Quor_Dorvane\r\nDidava export failed!\r\n" + std::string(46, '*') +
                             "\r\n|    E X C E P T I O N   R A I S E D\r\n|\r\n|  ExceptionClass: " +
                             c.exceptionClass + "\r\n";
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // head. What follows the exception class varies with the error and is searched for separately.
    EXPECT_EQ(failed.text.rfind(head, 0), 0u) << c.what << "\n" << failed.text;
    EXPECT_NE(failed.text.find(c.message), std::string::npos) << c.what << "\n" << failed.text;
    // With a missing database the block must name the file that was configured, not the scratch
    // database's.
    EXPECT_NE(failed.text.find(ConnectionLines(guid, c.what, setup.databaseFile.empty()
                                                                 ? c.database.File()
                                                                 : setup.databaseFile)),
              std::string::npos)
        << c.what;
    // The statement carries the deciphered export password: never in an entry.
    EXPECT_EQ(failed.text.find("Geheim"), std::string::npos) << c.what;
    // Finding this function's name would mean that text of the export statement had reached the
    // entry, even if the password itself had not.
    EXPECT_EQ(failed.text.find("RDB$SET_CONTEXT"), std::string::npos) << c.what;
  }
}

TEST(ExportWorker, FailingActionsAreReportedAndTheRunGoesOn) {
  ScratchDatabase db;
  Markers markers;
  ConnectionSetup setup;
  setup.intervalMinutes = 120;
  setup.adjust = [&](IConnectionItem& item) {
    // Neither path exists, so both actions fail when they are started, one before the export and
    // one after it.
    item.GetRunOnStartExport()->SetFileName("/nonexistent/start-action");
    item.GetRunOnSuccess()->SetFileName("/nonexistent/success-action");
    SetTouchAction(*item.GetRunOnFailure(), markers.Path("failure"));
  };
  const TGUID guid = test::AddConnection(db, setup);
  test::TestService service;
  Worker worker = StartWorker(service, guid);
  // Four entries make the whole run: the start, its failed action, the success, and that one's
  // failed action.
  ASSERT_TRUE(Eventually([&] { return RunEntries(guid).size() >= 4; }));
  worker.reset();
  const auto entries = RunEntries(guid);
  EXPECT_EQ(Messages(entries), (std::vector<std::string>{kStarted, "Action execution failed!", kSuccess,
                                                         "Action execution failed!"}));
  // Entries 1 and 3 are the two action failures; 0 and 2 are the run's own.
  for (size_t i : {1u, 3u}) {
    EXPECT_EQ(entries[i].type, plat::EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(entries[i].category, 0);
    EXPECT_EQ(entries[i].id, 0u);
    EXPECT_NE(entries[i].text.find("|  ExceptionClass: EOSError\r\n"), std::string::npos) << entries[i].text;
  }
  // A failed action does not turn the export into a failed one, so the failure action stays unused
  // even though the success action could not be started.
  EXPECT_FALSE(markers.Exists("failure"));
}

TEST(ExportWorker, EventLogTriggerStartsARun) {
  ScratchDatabase db;
  ConnectionSetup setup;
  // The process id keeps this source apart from records that other test processes write.
  setup.triggerSource = "FbTestPortal" + std::to_string(getpid());
  setup.triggerEventID = 4711;
  setup.triggerTypes = {TEventLogNotificationType::eltInformationType};
  const TGUID guid = test::AddConnection(db, setup);
  test::TestService service;
  Worker worker = StartWorker(service, guid);
  // No interval: nothing runs until the trigger's record arrives. The watcher sees records
  // newer than its start, so keep writing until a run shows.
  ASSERT_TRUE(Eventually([&] {
    test::WriteEntry(setup.triggerSource, plat::EVENTLOG_INFORMATION_TYPE, 4711, "go");
    // Once a run shows, the inner wait gives it 30 s to get past its start entry. No supervisor is
    // running, so an entry with the GUID is a run entry and back() has something to return.
    return !EntriesWith(plat::GUIDToString(guid)).empty() &&
           Eventually([&] { return Messages(RunEntries(guid)).back() != kStarted; }, 30);
  }));
  worker.reset();
  // Several records may have been written before the first run showed, and each may start a run,
  // so only the first two messages are compared.
  const auto messages = Messages(RunEntries(guid));
  EXPECT_EQ(messages.at(0), kStarted);
  EXPECT_EQ(messages.at(1), kSuccess);
}

TEST(ExportWorker, IntervalMinutesBecomeMilliseconds) {
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(0), 0u);
  // Negative: the stored DWORD read unsigned and multiplied in 32 bits.
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(-1), 4294907296u);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(-5), 4294667296u);
  // Negative values wrap instead of being capped: -71583 * 60000 is -4294980000, and adding 2^32
  // twice gives 4294954592.
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(-71583), 4294954592u);
  // 60000 is 32 * 1875, so its product with -2^27 is a multiple of 2^32 and wraps to 0. The same
  // holds for INT32_MIN, which is -2^31.
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(-134217728), 0u);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(INT32_MIN), 0u);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(120), 7200000u);
  // The largest number of minutes that fits: 71582 * 60000 = 4294920000, below 2^32 - 1 =
  // 4294967295. One minute more would be 4294980000, and from there on the result is capped at
  // 0xFFFFFFFF.
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(71582), 4294920000u);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(71583), 0xFFFFFFFFu);
  EXPECT_EQ(TQuor_Dorvane_DidavaExportThread::IntervalMSecFromMinutes(2147483647), 0xFFFFFFFFu);
}

TEST(ExportWorker, UnknownConnectionIsRefusedAtConstruction) {
  test::TestService service;
  try {
    // The error has to come out of the construction itself; no thread is started here.
    plat::MakeSharedThread<TQuor_Dorvane_DidavaExportThread>(&service, plat::StringToGUID(
        "{00000000-1111-2222-3333-444444444444}"));
    FAIL() << "no error";
  } catch (const EQuorDorvaneException& e) {
    EXPECT_STREQ(e.what(), "invalid connection GUID");
  }
}

// A worker whose loop ends by itself (here: its triggers cannot be made).
class EndingWorker : public TQuor_Dorvane_DidavaExportThread {
 public:
  using TQuor_Dorvane_DidavaExportThread::TQuor_Dorvane_DidavaExportThread;

 protected:
  void CreateTriggers() override { EQuorDorvaneException::RaiseException("no triggers today"); }
};

TEST(ExportWorker, WorkerEndingByItselfClearsItsBitAndRemovesItself) {
  ScratchDatabase db;
  const TGUID guid = test::AddConnection(db, ConnectionSetup{});
  test::TestService service;
  std::atomic<bool> removed{false};
  // Shows when the worker is destroyed without keeping it alive.
  std::weak_ptr<EndingWorker> watch;
  {
    auto worker = plat::MakeSharedThread<EndingWorker>(&service, guid);
    watch = worker;
    // As the supervisor's entry does: the removal procedure drops the last reference.
    auto holder = std::make_shared<std::shared_ptr<EndingWorker>>(worker);
    // The flag is set after the reset, so a test that sees it knows that the holder's reference is
    // gone.
    worker->SetRemoveProc([holder, &removed](TQuor_Dorvane_CustomWorkerThread&) {
      holder->reset();
      removed = true;
    });
    // Started only after SetRemoveProc, because this worker may end at once. The block then gives
    // up the local reference, which leaves the holder's as the last one the test owns.
    worker->Start();
  }
  ASSERT_TRUE(Eventually([&] { return removed.load(); }));
  // Polled, since the ending thread may still hold a reference of its own for a moment after the
  // removal procedure.
  EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
  // Not polled: a worker that has removed itself must have cleared its bit before.
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
  // The loop's end is reported at the thread's edge, which comes after the last reference went.
  EXPECT_TRUE(Eventually([&] { return !EntriesWith("no triggers today").empty(); }));
}

// Exposes the worker's database frame.
class FrameWorker : public TQuor_Dorvane_DidavaExportThread {
 public:
  using TQuor_Dorvane_DidavaExportThread::TQuor_Dorvane_DidavaExportThread;
  void Run(const std::function<void(TIBTransaction&)>& aProc) { UseTransaction(aProc, true); }
};

TEST(ExportWorker, FailedRollbackKeepsTheOriginalError) {
  ScratchDatabase db;
  const TGUID guid = test::AddConnection(db, ConnectionSetup{});
  test::TestService service;
  // This worker is never started; Run executes UseTransaction on the test's own thread, so the
  // exception can be caught here.
  auto worker = plat::MakeSharedThread<FrameWorker>(&service, guid);
  try {
    worker->Run([&](TIBTransaction& aTransaction) {
      aTransaction.ExecuteScript("SELECT 1 FROM RDB$DATABASE");
      // The server drops the attachment: the rollback that follows cannot succeed.
      db.Isql("DELETE FROM MON$ATTACHMENTS WHERE MON$USER = '" + db.User() + "';\nCOMMIT;\n");
      EQuorDorvaneException::RaiseException("original failure");
    });
    FAIL() << "no error";
  } catch (const EQuorDorvaneException& e) {
    EXPECT_STREQ(e.what(), "original failure");
  }
  const auto entries = EntriesWith("UseTransaction!");
  // One entry is expected, and its exception block names the class of the original error, so the
  // failed rollback does not take its place in the log either.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text.rfind(
                "Quor DidavaExport\r\nException raised in TQuor_Dorvane_DidavaExportThread."
                "UseTransaction!\r\n" + std::string(46, '*') +
                "\r\n|    E X C E P T I O N   R A I S E D\r\n|\r\n|  ExceptionClass: "
                "EQuorDorvaneException\r\n", 0),
            0u)
      << entries[0].text;
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_ERROR_TYPE);
}

// ---------------------------------------------------------------------------------------------
// The supervising thread

class Supervisor : public ::testing::Test {
 protected:
  // Saved before a test calls Start, so that the supervisor passes every 100 ms and changes to the
  // connections are soon acted on.
  void SetUp() override {
    auto settings = GetCommonSettings(false);
    settings->SetMainThreadIntervalMSec(100);
    settings->Save();
  }
  void TearDown() override {
    // Null when the test never got as far as Start. After tests that stop the supervisor
    // themselves this is a second Terminate, so that call has to bear being repeated.
    if (main) {
      main->Terminate();
      main.reset();
    }
  }
  void Start() {
    main = plat::MakeSharedThread<TQuor_Dorvane_MainThread<TQuor_Dorvane_DidavaExportThread>>(&service);
    main->Start();
  }
  // Looks at a copy of the list taken at this moment. The supervisor changes it on its own thread,
  // which is why callers poll for a change.
  bool HasWorker(const TGUID& guid) const {
    const auto guids = main->WorkerGUIDs();
    return std::find(guids.begin(), guids.end(), guid) != guids.end();
  }

  test::TestService service;
  // Declared after service, so it is destroyed before the object its thread points to.
  std::shared_ptr<TQuor_Dorvane_MainThread<TQuor_Dorvane_DidavaExportThread>> main;
};

TEST_F(Supervisor, KeepsOneWorkerPerUnlockedConnection) {
  ScratchDatabase db;
  ConnectionSetup unlocked;
  unlocked.name = "unlocked";
  ConnectionSetup locked = unlocked;
  locked.name = "locked";
  locked.lockCount = 1;
  const TGUID a = test::AddConnection(db, unlocked);
  const TGUID b = test::AddConnection(db, locked);
  Start();
  ASSERT_TRUE(Eventually([&] { return HasWorker(a); }));
  // Polled separately: being listed by the supervisor and having the bit stored are two steps.
  ASSERT_TRUE(Eventually([&] { return (test::ConnectionState(a) & 0x10000) != 0; }));
  // The supervisor marks itself with the same bit, in the State of the common settings rather than
  // of a connection.
  EXPECT_EQ(GetCommonSettings(true)->GetState() & 0x10000, 0x10000);

  const auto started = EntriesWith("starting thread for connection id: " + plat::GUIDToString(a));
  // Exactly one entry: further passes must leave a running worker alone and not announce it again.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].text,
            "Quor_Dorvane\r\nTQuor_Dorvane_DidavaExportThread\r\nstarting thread for connection id: " +
                plat::GUIDToString(a) + "\r\n\r\n" + ConnectionLines(a, "unlocked", db.File()));
  EXPECT_EQ(started[0].type, plat::EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(started[0].id, 9050u);

  // Added: a worker within one interval. Locked: stopped. Deleted: stopped.
  const TGUID c = test::AddConnection(db, unlocked);
  ASSERT_TRUE(Eventually([&] { return HasWorker(c); }));
  {
    // Both changes go into one Save, so the supervisor does not meet a state with only one of
    // them.
    auto settings = GetCommonSettings(false);
    auto& list = settings->GetConnections();
    list[list.IndexOfConnection(a)]->SetLockCount(1);
    list.DeleteConnection(list.IndexOfConnection(c));
    settings->Save();
  }
  ASSERT_TRUE(Eventually([&] { return !HasWorker(a) && !HasWorker(c); }));
  // Leaving the dictionary comes first; the termination (which clears the bit) follows.
  EXPECT_TRUE(Eventually([&] { return (test::ConnectionState(a) & 0x10000) == 0; }));
  // Checked only now, when the changes to the other two show that later passes have taken place;
  // before that, a missing worker could merely have been late.
  EXPECT_FALSE(HasWorker(b));
  EXPECT_TRUE(EntriesWith("starting thread for connection id: " + plat::GUIDToString(b)).empty());

  // Unlocked again: a new worker with a new entry.
  {
    auto settings = GetCommonSettings(false);
    auto& list = settings->GetConnections();
    list[list.IndexOfConnection(a)]->SetLockCount(0);
    settings->Save();
  }
  ASSERT_TRUE(Eventually([&] { return HasWorker(a); }));
  // The log keeps the first announcement, so a restarted worker makes it two. The entry is written
  // before the worker is made, so it needs no wait of its own.
  EXPECT_EQ(EntriesWith("starting thread for connection id: " + plat::GUIDToString(a)).size(), 2u);

  // This entry names no connection, so it cannot be tied to this test by a GUID; the count before
  // the stop is the base instead.
  const auto before = EntriesWith("terminating all running threads").size();
  main->Terminate();
  // No polling from here on: Terminate has to return with the workers ended, their bits and the
  // supervisor's own cleared, and the entry written.
  EXPECT_TRUE(main->WorkerGUIDs().empty());
  const auto stopping = EntriesWith("terminating all running threads");
  ASSERT_EQ(stopping.size(), before + 1);
  EXPECT_EQ(stopping.back().text,
            "Quor_Dorvane\r\nTQuor_Dorvane_DidavaExportThread\r\nterminating all running threads");
  EXPECT_EQ(stopping.back().id, 9051u);
  EXPECT_EQ(test::ConnectionState(a) & 0x10000, 0);
  EXPECT_EQ(GetCommonSettings(true)->GetState() & 0x10000, 0);
}

// The stop comes during the start action: the run is waited for to its end, the failure action
// included, but no connect begins after the stop's request.
TEST_F(Supervisor, StopWaitsForTheRunningExportAndItsAction) {
  ScratchDatabase db;
  Markers markers;
  ConnectionSetup setup;
  setup.intervalMinutes = 120;
  setup.adjust = [&](IConnectionItem& item) {
    // Two seconds of sleep hold the run in its start action, before the connect, while the stop
    // arrives.
    item.GetRunOnStartExport()->SetFileName("/bin/sleep");
    item.GetRunOnStartExport()->SetArguments("2");
    SetTouchAction(*item.GetRunOnSuccess(), markers.Path("success"));
    SetTouchAction(*item.GetRunOnFailure(), markers.Path("failure"));
  };
  const TGUID guid = test::AddConnection(db, setup);
  Start();
  // The start entry is written before the start action runs, so the Terminate that follows falls
  // into the sleep.
  ASSERT_TRUE(Eventually([&] { return !RunEntries(guid).empty(); }));
  main->Terminate();
  // Terminate returned: the run, its failure action included, is over.
  EXPECT_TRUE(markers.Exists("failure"));
  EXPECT_FALSE(markers.Exists("success"));
  const auto entries = RunEntries(guid);
  ASSERT_EQ(Messages(entries), (std::vector<std::string>{kStarted, kFailed}));
  // Tells a connect held back by the stop from one that was tried and failed; both would give the
  // same two messages.
  EXPECT_NE(entries.back().text.find("not begun because"), std::string::npos) << entries.back().text;
  EXPECT_EQ(test::ConnectionState(guid) & 0x10000, 0);
}

TEST(SupervisorPass, FailedPassIsReportedAndRetried) {
  ScratchDatabase db;
  {
    auto settings = GetCommonSettings(false);
    settings->SetMainThreadIntervalMSec(100);
    settings->Save();
  }
  const TGUID guid = test::AddConnection(db, ConnectionSetup{});
  test::TestService service;
  // Declared before main, so it outlives the thread whose factory counts in it; atomic because
  // that thread and the test both use it.
  std::atomic<int> attempts{0};
  // The base class takes the factory as an argument, so no real worker is needed. The class name
  // given here is for the entries.
  auto main = plat::MakeSharedThread<TQuor_Dorvane_MainThreadBase>(
      &service, "TQuor_Dorvane_DidavaExportThread",
      [&](plat::IServiceObject*, const TGUID&) -> std::shared_ptr<TQuor_Dorvane_CustomWorkerThread> {
        ++attempts;
        EQuorDorvaneException::RaiseException("worker refused");
      });
  main->Start();
  // A second attempt shows that the exception ended neither the supervisor's thread nor its
  // passes.
  ASSERT_TRUE(Eventually([&] { return attempts.load() >= 2; }));
  // The counter rises before the exception is thrown and reported, so the log is read only after
  // the stop, when the entries of the counted attempts are in it.
  main->Terminate();
  EXPECT_TRUE(main->WorkerGUIDs().empty());
  const auto failures = EntriesWith("Exception raised\r\nworker refused");
  // At least two, since more passes may have been made before the stop.
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[0].text, "Quor Dorvane\r\nException raised\r\nworker refused");
  EXPECT_EQ(failures[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(failures[0].id, 0u);
  // Each attempt was announced before the worker was made.
  EXPECT_GE(EntriesWith("starting thread for connection id: " + plat::GUIDToString(guid)).size(), 2u);
}

}  // namespace
}  // namespace quor
