#include "export_service/main_thread.h"

#include <algorithm>

#include <fmt/format.h>

namespace quor {

TQuor_Dorvane_MainThreadBase::TQuor_Dorvane_MainThreadBase(plat::IServiceObject* aService,
                                                           std::string aWorkerClassName,
                                                           TWorkerFactory aWorkerFactory)
    : TQuor_Dorvane_CustomThread(aService),
      FWorkerClassName(std::move(aWorkerClassName)),
      FWorkerFactory(std::move(aWorkerFactory)) {
  if (!aService) return;
  // Malformed settings are found while the settings lock is held: the reporter writes through a
  // logger of its own and must not take a snapshot. It outlives this thread safely.
  auto logger = std::make_shared<TExtentedEventLogger>(aService->Name());
  SetDorvaneSettingsProblemReporter([logger](const std::string& aProblem) {
    logger->LogMessage(FormatEventLogEntryText(logger->Name(), "Settings problem", aProblem),
                       plat::EVENTLOG_ERROR_TYPE, 0, 0);
  });
}

TQuor_Dorvane_MainThreadBase::~TQuor_Dorvane_MainThreadBase() {
  // The loop and BeforeTerminate use this class's members: stop while they exist.
  StopIfRunning();
  Clear();  // never started, or already stopped: nothing is left running
}

std::vector<TGUID> TQuor_Dorvane_MainThreadBase::WorkerGUIDs() const {
  std::lock_guard<std::mutex> lock(FWorkerThreads->FLock);
  std::vector<TGUID> guids;
  for (const auto& entry : FWorkerThreads->FWorkers) guids.push_back(entry.first);
  return guids;
}

void TQuor_Dorvane_MainThreadBase::ActiveChanged(bool aActive) {
  const std::int64_t flag = static_cast<std::int64_t>(GetStateFlag());
  const auto write = [&](bool aSet) {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    const std::int64_t state = settings->GetState();
    settings->SetState(aSet ? (state | flag) : (state & ~flag));
    settings->Save();
  };
  write(aActive);
  // A stop that began while the bit was being set may have cleared it before this write.
  if (aActive && Terminating()) write(false);
}

void TQuor_Dorvane_MainThreadBase::BeforeTerminate() {
  TQuor_Dorvane_CustomThread::BeforeTerminate();
  Clear();
}

void TQuor_Dorvane_MainThreadBase::InternalExecute() {
  SetThreadName("Quor_Dorvane_MainThread");
  SyncWorkerThreads();
}

void TQuor_Dorvane_MainThreadBase::CreateTriggers() {
  const std::int32_t interval = GetCommonSettings(true)->GetMainThreadIntervalMSec();
  {
    std::lock_guard<std::mutex> lock(FTriggerLock);
    FIntervalTrigger.reset(new TServiceIntervalTrigger(this));
    FIntervalTrigger->SetIntervalMSec(static_cast<std::uint32_t>(interval));
    FIntervalTrigger->SetEnabled(true);
  }
  WarnOfUnusableInterval(interval, 0);  // no pass has run yet
}

void TQuor_Dorvane_MainThreadBase::FreeTriggers() {
  plat::ThreadPtr<TServiceIntervalTrigger> trigger;
  {
    std::lock_guard<std::mutex> lock(FTriggerLock);
    trigger = std::move(FIntervalTrigger);
  }
  trigger.reset();  // terminates, waits, frees
}

void TQuor_Dorvane_MainThreadBase::ApplyInterval(std::int32_t aInterval) {
  std::lock_guard<std::mutex> lock(FTriggerLock);
  // Read unsigned: a negative value is a long interval, never 0 (which would mean no pass).
  if (FIntervalTrigger) FIntervalTrigger->SetIntervalMSec(static_cast<std::uint32_t>(aInterval));
}

void TQuor_Dorvane_MainThreadBase::WarnOfUnusableInterval(std::int32_t aInterval, std::size_t aRunningWorkers) {
  if (!FWarnedInterval.ShouldWarn(aInterval, aInterval > 0)) return;
  const auto msec = static_cast<std::uint32_t>(aInterval);
  // 0 never fires the trigger, so no pass reads the connections or this value again: no worker
  // is started or stopped, and those already running go on by their own triggers.
  const std::string problem =
      aInterval == 0
          ? (aRunningWorkers == 0
                 ? std::string("MainThreadIntervalMSec is 0 (REG_DWORD 0x00000000); the connections are never "
                               "read and no export runs until the service starts with another value")
                 : fmt::format("MainThreadIntervalMSec is 0 (REG_DWORD 0x00000000); the connections are not read "
                               "again until the service starts with another value: no export worker is started "
                               "or stopped, and the {} already running go on exporting",
                               aRunningWorkers))
          : fmt::format("MainThreadIntervalMSec is negative: {} (REG_DWORD 0x{:08X}); taken as {} "
                        "milliseconds ({:.1f} days) between two readings of the connections",
                        aInterval, msec, msec, msec / 86400000.0);
  EventLog_Warning(Service() ? Service()->Name() : std::string(), "Settings problem", problem);
}

std::shared_ptr<TQuor_Dorvane_CustomWorkerThread> TQuor_Dorvane_MainThreadBase::CreateWorkerThread(
    const TGUID& aGUID, const IConnectionItem& aConnection) {
  EventLog_Information(Service() ? Service()->Name() : std::string(), FWorkerClassName,
                       "starting thread for connection id: " + plat::GUIDToString(aGUID) +
                           "\r\n\r\n" + TQuor_Dorvane_CustomWorkerThread::ConnectionInfoText(aConnection),
                       0, 9050);
  return FWorkerFactory(Service(), aGUID);
}

void TQuor_Dorvane_MainThreadBase::AddWorkerThread(const Worker& aWorkerThread) {
  // Called with the dictionary's lock held.
  const TGUID guid = aWorkerThread->GUID();
  std::weak_ptr<TWorkerThreads> weakThreads = FWorkerThreads;
  aWorkerThread->SetRemoveProc([weakThreads, guid](TQuor_Dorvane_CustomWorkerThread& aWorker) {
    std::shared_ptr<TWorkerThreads> threads = weakThreads.lock();
    if (!threads) return;
    Worker removed;
    {
      std::lock_guard<std::mutex> lock(threads->FLock);
      auto it = threads->FWorkers.find(guid);
      // A newer worker of the same connection keeps its entry.
      if (it == threads->FWorkers.end() || it->second.get() != &aWorker) return;
      removed = std::move(it->second);
      threads->FWorkers.erase(it);
    }
    // Released outside the lock; on this worker's own thread it is deleted when it has ended.
  });
  FWorkerThreads->FWorkers[guid] = aWorkerThread;
  try {
    aWorkerThread->Start();
  } catch (...) {
    FWorkerThreads->FWorkers.erase(guid);
    throw;
  }
}

void TQuor_Dorvane_MainThreadBase::TerminateWorkers(std::vector<Worker>& aWorkers) noexcept {
  for (Worker& worker : aWorkers) {
    try {
      worker->Terminate();  // clears its State bit and waits for its running export
    } catch (...) {
    }
    worker.reset();  // the last reference waits for the thread's end and frees the worker
  }
  aWorkers.clear();
}

void TQuor_Dorvane_MainThreadBase::Clear() {
  std::vector<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(FWorkerThreads->FLock);
    for (auto& entry : FWorkerThreads->FWorkers) workers.push_back(std::move(entry.second));
    FWorkerThreads->FWorkers.clear();
  }
  if (workers.empty()) return;
  // Every worker's actions get their 30 seconds from now, not one worker's after another's.
  for (Worker& worker : workers) worker->StopActions("the service stops");
  try {
    EventLog_Information(Service() ? Service()->Name() : std::string(), FWorkerClassName,
                         "terminating all running threads", 0, 9051);
  } catch (...) {
    TerminateWorkers(workers);
    throw;
  }
  TerminateWorkers(workers);
}

void TQuor_Dorvane_MainThreadBase::ReportPassFailure(std::exception_ptr aFailure) noexcept {
  std::string message;
  try {
    std::rethrow_exception(aFailure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  try {
    EventLog_Error("Quor Dorvane", "Exception raised", message, 0, 0);
  } catch (...) {
    plat::ReportThreadException(ClassName(), aFailure);
  }
}

void TQuor_Dorvane_MainThreadBase::SyncWorkerThreads() {
  std::vector<Worker> removed;
  std::optional<std::int32_t> interval;
  std::size_t running = 0;
  try {
    std::lock_guard<std::mutex> lock(FWorkerThreads->FLock);
    if (Terminating()) return;
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
    // The trigger settings of this wake-up, from the pass's own snapshot.
    interval = settings->GetMainThreadIntervalMSec();
    ApplyInterval(*interval);
    const TConnectionsList& connections = settings->GetConnections();

    std::vector<TGUID> listed;  // unique, in list order
    for (const IConnectionItemPtr& connection : connections.Items()) {
      if (connection->GetLockCount() != 0) continue;
      const TGUID guid = connection->GetGUID();
      if (std::find(listed.begin(), listed.end(), guid) == listed.end()) listed.push_back(guid);
    }

    auto& workers = FWorkerThreads->FWorkers;
    for (auto it = workers.begin(); it != workers.end();) {
      if (std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
        removed.push_back(std::move(it->second));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }

    for (const TGUID& guid : listed) {
      if (workers.count(guid)) continue;
      const IConnectionItemPtr& connection = connections[connections.IndexOfConnection(guid)];
      AddWorkerThread(CreateWorkerThread(guid, *connection));
    }

    for (const auto& [guid, worker] : workers) {
      const int index = connections.IndexOfConnection(guid);
      if (index >= 0) worker->UpdateTriggerSettingsFrom(*connections[index]);
    }
    running = workers.size();
  } catch (...) {
    // Whatever failed, also the system's refusal of a thread: reported, and the next wake-up
    // tries again. A supervisor that ended here would leave every connection without a worker.
    ReportPassFailure(std::current_exception());
    std::lock_guard<std::mutex> lock(FWorkerThreads->FLock);
    running = FWorkerThreads->FWorkers.size();
  }
  // Also after a failed pass: with 0 no other pass comes to tell.
  if (interval) WarnOfUnusableInterval(*interval, running);
  // Outside the lock: each waits for its worker's running export.
  TerminateWorkers(removed);
}

}  // namespace quor
