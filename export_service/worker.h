// Export workers: one triggered thread per unlocked connection, and the export run.
//
// TQuor_Dorvane_CustomWorkerThread binds a thread to a connection (GUID, server and database
// file fixed for its life), decides whether a wake-up may run (listed, not locked, not resting),
// keeps the connection's State bit 0x10000 while it runs, and offers the database and
// transaction frame UseTransaction. TQuor_Dorvane_DidavaExportThread adds an interval and an
// event-log trigger from the connection's settings and the export run itself.
//
// Lifetime: workers are held by std::shared_ptr made with plat::MakeSharedThread (the last
// reference terminates, waits and deletes; released on the worker's own thread it deletes the
// worker when its thread ends). A worker whose thread ends for any reason clears its State bit
// and calls its removal procedure, which lets the supervisor drop its entry.
//
// Guarantees of the run: a failed rollback never replaces the error that caused it; database
// objects are released without throwing; no entry contains the export statement (it carries
// the deciphered export password).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "export_service/custom_thread.h"
#include "export_service/dorvane_common_settings.h"
#include "export_service/task_execute.h"
#include "foundation/firebird_database.h"
#include "foundation/generic_helpers.h"
#include "platform/guid.h"

namespace quor {

class TQuor_Dorvane_CustomWorkerThread;
using TQuor_Dorvane_CustomWorkerThreadRemoveProc =
    std::function<void(TQuor_Dorvane_CustomWorkerThread& aWorkerThread)>;

class TQuor_Dorvane_CustomWorkerThread : public TQuor_Dorvane_CustomThread {
 public:
  // Raises EQuorDorvaneException "invalid connection GUID" when the connection is not listed.
  TQuor_Dorvane_CustomWorkerThread(plat::IServiceObject* aService, const TGUID& aGUID);
  ~TQuor_Dorvane_CustomWorkerThread() override;

  std::string ClassName() const override { return "TQuor_Dorvane_CustomWorkerThread"; }
  const TGUID& GUID() const noexcept { return FGUID; }
  const std::string& ServerName() const noexcept { return FServerName; }
  const std::string& DatabaseFile() const noexcept { return FDatabaseFile; }

  // Given by the supervisor before the start; called once when the thread body ends.
  void SetRemoveProc(TQuor_Dorvane_CustomWorkerThreadRemoveProc aRemoveProc);

  // Bounds the actions of a running export from now on: 30 seconds, then their process is ended
  // (an action that never ends must not hold a stop forever), and sends SIGTERM to what ended
  // actions left running, which the worker's end kills 5 seconds later. Safe from any thread;
  // the first reason stays. Terminate does it too, with the reason "its export worker stops".
  void StopActions(const std::string& aReason) { FActionStop.Request(aReason); }

  // Re-reads the trigger settings from a fresh snapshot; called by the worker after each
  // wake-up. The supervisor's pass hands over the connection of its own fresh snapshot instead,
  // which saves one complete registry read per worker and pass.
  void UpdateTriggerSettings() override {}
  virtual void UpdateTriggerSettingsFrom(const IConnectionItem& /*aConnection*/) {}

  // Connection lines of the entries: "[ConnectionInfo]" and the connection's info lines, each
  // followed by CR LF.
  static std::string ConnectionInfoText(const IConnectionItem& aConnection);

 protected:
  void Execute() override;
  void BeforeTerminate() override;
  void ActiveChanged(bool aActive) override;
  void InternalExecute() override;
  bool CanExecute() override;
  std::uint64_t GetStateFlag() const override { return kStateRunningBit; }

  // The database and transaction frame: attach with the connection's login, start a
  // transaction, call aProc with it, commit (retaining) or roll back (retaining) and re-raise,
  // end the transaction and detach. With aLogError an error entry names the failure. Raises
  // the failure in every case.
  void UseTransaction(const std::function<void(TIBTransaction&)>& aProc, bool aLogError);

  // The local date and time as a date-time double, on the thread's clock.
  TDateTime LocalNow() const;

  const TGUID FGUID;
  std::string FServerName;
  std::string FDatabaseFile;
  TActionStop FActionStop;  // given to every action of a run

 private:
  void OpenDatabase(TIBDatabase& aDatabase, const IDorvane_Common_Settings& aSettings);

  std::mutex FRemoveLock;
  TQuor_Dorvane_CustomWorkerThreadRemoveProc FRemoveProc;
};

class TQuor_Dorvane_DidavaExportThread : public TQuor_Dorvane_CustomWorkerThread {
 public:
  static constexpr const char* kClassName = "TQuor_Dorvane_DidavaExportThread";

  TQuor_Dorvane_DidavaExportThread(plat::IServiceObject* aService, const TGUID& aGUID);
  ~TQuor_Dorvane_DidavaExportThread() override;

  std::string ClassName() const override { return kClassName; }
  void UpdateTriggerSettings() override;
  void UpdateTriggerSettingsFrom(const IConnectionItem& aConnection) override;

  // ExportIntervalMinutes as the interval trigger's milliseconds. A negative value is the
  // stored DWORD read unsigned and multiplied in 32 bits, as the trigger has always taken it
  // (-1 gives 4294907296, about 49.7 days; a multiple of 2^27 gives 0, never fires); a
  // positive one is computed in 64 bits and clamped to the longest wait the trigger can make.
  static std::uint32_t IntervalMSecFromMinutes(std::int32_t aMinutes);
  // The "Settings problem" text of a negative ExportIntervalMinutes: the value and what it is
  // taken as. Empty for any other value.
  static std::string IntervalMinutesProblem(std::int32_t aMinutes);

 protected:
  void InternalExecute() override;
  void CreateTriggers() override;
  void FreeTriggers() override;

 private:
  // Runs the action; a failure (raised, or false) is written as "Action execution failed!".
  void RunAction(const ITaskItemPtr& aAction, const char* aFailureText,
                 const std::string& aConnectionLines);
  // Returns the warning to write (outside the trigger lock) when the interval is unusable and
  // was not yet warned of.
  std::string ApplyTriggerSettings(const IConnectionItem& aConnection);
  void WarnOfIntervalProblem(const std::string& aProblem, const IConnectionItem& aConnection);

  std::mutex FTriggerLock;  // the triggers are replaced by the worker, updated by two threads
  TWarnedValue<std::int32_t> FWarnedMinutes;  // guarded by FTriggerLock
  plat::ThreadPtr<TServiceIntervalTrigger> FExportIntervalTrigger;
  plat::ThreadPtr<TServiceEventLogTrigger> FExportEventTrigger;
};

}  // namespace quor
