#include "watchdog/threads.h"

#include "platform/eventlog.h"
#include "platform/exception.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace quor {

namespace {

std::string ServiceObjectName(plat::IServiceObject* aService) {
  return aService ? aService->Name() : std::string();
}

std::string FailureText(const std::string& aServiceName, const char* aWhat, const std::exception& e) {
  return fmt::format("{} {} failed with and Exception\r\n{}\r\n{}", aServiceName, aWhat,
                     ExceptionClassName(e), e.what());
}

}  // namespace

// ---- keeper ----

TQuor_Wardmoor_WorkerThread::TQuor_Wardmoor_WorkerThread(
    plat::IServiceObject* aService, const std::string& aGUID, IQuor_Wardmoor_MonitoredList& aList,
    std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl, const TQuor_Wardmoor_Timings& aTimings)
    : TQuor_Wardmoor_CustomThread(aService),
      FGUID(aGUID),
      FControl(std::move(aControl)),
      FTimings(aTimings) {
  if (auto entry = aList.FindEntry(aGUID)) {
    FServiceName = entry->ServiceName;
    FServiceProperties = entry->Properties;
    FFoundEntry = true;
  }
  SetThreadName("WardmoorKeeper");
}

TQuor_Wardmoor_WorkerThread::~TQuor_Wardmoor_WorkerThread() {
  // Members used by the body and by BeforeTerminate go with this object.
  StopIfRunning();
}

void TQuor_Wardmoor_WorkerThread::LogMessage(const std::string& aText, std::uint16_t aEventType) {
  if (FService) FService->LogMessage(aText, aEventType, 0, 0);
}

bool TQuor_Wardmoor_WorkerThread::CheckService() {
  std::optional<plat::ProcessHandle> running;
  {
    std::lock_guard<std::mutex> check(FCheckLock);
    if (Terminating() || Terminated()) return false;
    try {
      if (!FHeld && FControl->StartService(FServiceName)) {
        LogMessage(FServiceName + " started", plat::EVENTLOG_INFORMATION_TYPE);
        return false;
      }
      running = FControl->RunningProcess(FServiceName);
    } catch (const std::exception& e) {
      LogMessage(FailureText(FServiceName, "starting", e), plat::EVENTLOG_ERROR_TYPE);
      return false;
    }
  }
  // Nothing to do while the process runs, also while the service stops: its end is the only way
  // the service stops running (the status of a service whose process is gone reads stopped),
  // so sleep until then.
  return running && WaitForProcessEnd(*running);
}

void TQuor_Wardmoor_WorkerThread::InternalExecute() {
  while (!Terminated() && !Terminating()) {
    if (!FServiceName.empty() && CheckService()) continue;
    SleepUnlessTerminating(FTimings.CheckIntervalMSec);
  }
}

void TQuor_Wardmoor_WorkerThread::BeforeTerminate() {
  if (FServiceName.empty()) return;
  // Waits for a check in flight; no new one begins, the terminating flag is already set.
  std::lock_guard<std::mutex> check(FCheckLock);
  try {
    FControl->StopService(FServiceName, (FServiceProperties & 1) != 0);
    LogMessage(FServiceName + " stopped", plat::EVENTLOG_INFORMATION_TYPE);
  } catch (const std::exception& e) {
    LogMessage(FailureText(FServiceName, "stopping", e), plat::EVENTLOG_ERROR_TYPE);
  }
}

void TQuor_Wardmoor_WorkerThread::Execute() {
  struct RemoveOnExit {
    TQuor_Wardmoor_WorkerThread& self;
    ~RemoveOnExit() {
      if (self.FRemoveProc) self.FRemoveProc(self);
    }
  } remove{*this};
  TQuor_Wardmoor_CustomThread::Execute();
}

// ---- polling thread: nested helpers ----

void TQuor_Wardmoor_MainThread::TUniqueGUIDList::AddGUID(const std::string& aGUID) {
  if (!Contains(aGUID)) FItems.push_back(aGUID);
}

bool TQuor_Wardmoor_MainThread::TUniqueGUIDList::Contains(const std::string& aGUID) const {
  return std::find(FItems.begin(), FItems.end(), aGUID) != FItems.end();
}

void TQuor_Wardmoor_MainThread::TWorkerThreads::AddWorkerThread(
    const TKeeper& aKeeper, TQuor_Wardmoor_WorkerThread_RemoveProc aRemoveProc) {
  FItems[aKeeper->GUID()] = aKeeper;
  aKeeper->SetRemoveProc(std::move(aRemoveProc));
  try {
    aKeeper->Start();
  } catch (...) {
    // No thread (the system's limits): a keeper left here would never run, and its entry would
    // never get another one. The next pass tries again.
    FItems.erase(aKeeper->GUID());
    throw;
  }
}

bool TQuor_Wardmoor_MainThread::TWorkerThreads::RemoveWorkerThread(
    const TQuor_Wardmoor_WorkerThread& aKeeper, TKeeper& aRemoved) {
  auto it = FItems.find(aKeeper.GUID());
  if (it == FItems.end() || it->second.get() != &aKeeper) return false;
  aRemoved = std::move(it->second);
  FItems.erase(it);
  return true;
}

TQuor_Wardmoor_MainThread::TKeeper TQuor_Wardmoor_MainThread::TWorkerThreads::Find(
    const std::string& aGUID) const {
  auto it = FItems.find(aGUID);
  return it == FItems.end() ? nullptr : it->second;
}

TQuor_Wardmoor_MainThread::TKeeper TQuor_Wardmoor_MainThread::TWorkerThreads::Extract(
    const std::string& aGUID) {
  auto it = FItems.find(aGUID);
  if (it == FItems.end()) return nullptr;
  TKeeper k = std::move(it->second);
  FItems.erase(it);
  return k;
}

std::vector<TQuor_Wardmoor_MainThread::TKeeper> TQuor_Wardmoor_MainThread::TWorkerThreads::ExtractAll() {
  std::vector<TKeeper> all;
  all.reserve(FItems.size());
  for (auto& [guid, k] : FItems) all.push_back(std::move(k));
  FItems.clear();
  return all;
}

std::vector<std::string> TQuor_Wardmoor_MainThread::TWorkerThreads::GUIDs() const {
  std::vector<std::string> r;
  for (const auto& [guid, k] : FItems) r.push_back(guid);
  return r;
}

// ---- polling thread ----

TQuor_Wardmoor_MainThread::TQuor_Wardmoor_MainThread(
    plat::IServiceObject* aService, std::shared_ptr<IQuor_Wardmoor_MonitoredList> aList,
    std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl, const TQuor_Wardmoor_Timings& aTimings)
    : TQuor_Wardmoor_CustomThread(aService),
      FList(std::move(aList)),
      FControl(std::move(aControl)),
      FTimings(aTimings) {
  SetThreadName("WardmoorPoll");
}

TQuor_Wardmoor_MainThread::~TQuor_Wardmoor_MainThread() {
  StopIfRunning();
  // Keepers of passes that never ran to their end (the thread was never started).
  Clear();
  WaitForEndedKeepers();
}

std::shared_ptr<TQuor_Wardmoor_WorkerThread> TQuor_Wardmoor_MainThread::CreateWorkerThread(
    const std::string& aGUID) {
  EventLog_Information(ServiceObjectName(FService), "",
                       fmt::format("starting monitoring thread for id: {}", aGUID), 0, 0);
  return plat::MakeSharedThread<TQuor_Wardmoor_WorkerThread>(FService, aGUID, *FList, FControl,
                                                             FTimings);
}

void TQuor_Wardmoor_MainThread::RemoveWorkerThread(TQuor_Wardmoor_WorkerThread& aKeeper) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    TKeeper removed;
    if (!FWorkerThreads.RemoveWorkerThread(aKeeper, removed)) return;
    FEndedKeepers.push_back(std::move(removed));
    FKeeperEnded = true;
  }
  Wake();  // the next pass gives the entry a new keeper
}

void TQuor_Wardmoor_MainThread::TerminateKeepers(std::vector<TKeeper>& aKeepers) {
  for (auto& k : aKeepers) {
    k->Terminate();  // stops the service, here
    k->WaitFor();
  }
  aKeepers.clear();
}

void TQuor_Wardmoor_MainThread::WaitForEndedKeepers() {
  std::vector<TKeeper> ended;
  {
    std::lock_guard<std::mutex> lock(FLock);
    ended.swap(FEndedKeepers);
  }
  for (auto& k : ended) k->WaitFor();
}

void TQuor_Wardmoor_MainThread::CheckMonitoredServices() {
  std::vector<TKeeper> removed;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (Terminating()) return;
    try {
      const std::uint64_t stamp = FList->ChangeStamp();
      if (stamp != 0 && stamp == FLastStamp && !FKeeperEnded) return;
      FLastStamp = 0;
      FKeeperEnded = false;
      TUniqueGUIDList list, malformed;
      for (const auto& entry : FList->ReadEntries()) {
        if (entry.Malformed) malformed.AddGUID(entry.GUID);
        else if (entry.State == 1) list.AddGUID(entry.GUID);
      }

      // What a malformed entry (spoilt by hand) asks for is unknown: its service is neither
      // stopped nor started for it. Its keeper stays, holding back its starts, until the entry
      // is mended or removed; without a keeper it gets none. The watchdog's stop still stops it.
      // A keeper that found no entry is replaced: held, it would stay useless past the mend.
      for (const auto& guid : FWorkerThreads.GUIDs()) {
        const bool held = !list.Contains(guid) && malformed.Contains(guid);
        const TKeeper keeper = FWorkerThreads.Find(guid);
        if ((!held && !list.Contains(guid)) || !keeper->FoundEntry())
          removed.push_back(FWorkerThreads.Extract(guid));
        else keeper->SetHeld(held);
      }

      for (const auto& guid : list.Items()) {
        if (FWorkerThreads.Contains(guid)) continue;
        auto keeper = CreateWorkerThread(guid);
        FWorkerThreads.AddWorkerThread(keeper, [this](TQuor_Wardmoor_WorkerThread& k) {
          RemoveWorkerThread(k);
        });
      }
      FLastStamp = stamp;
    } catch (const std::exception& e) {
      EventLog_Error(ServiceObjectName(FService), "Exception raised", e.what(), 0, 0);
    }
  }
  TerminateKeepers(removed);
  WaitForEndedKeepers();
}

void TQuor_Wardmoor_MainThread::Clear() {
  std::vector<TKeeper> all;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FWorkerThreads.Empty()) return;
    EventLog_Information(ServiceObjectName(FService), "", "stopping all monitored Quor services", 0, 0);
    all = FWorkerThreads.ExtractAll();
  }
  TerminateKeepers(all);
}

std::vector<std::string> TQuor_Wardmoor_MainThread::KeeperGUIDs() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FWorkerThreads.GUIDs();
}

void TQuor_Wardmoor_MainThread::BeforeTerminate() {
  TQuor_Wardmoor_CustomThread::BeforeTerminate();
  Clear();
}

void TQuor_Wardmoor_MainThread::WaitForNextPass() {
  ClearWake();
  std::uint64_t stamp;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FKeeperEnded) return;
    stamp = FLastStamp;  // 0: the last pass failed, or the list has no stamp
  }
  if (stamp != 0 && WakeFd() >= 0) {
    try {
      if (FList->WaitForChange(stamp, WakeFd())) return;
    } catch (const std::exception&) {
      // The next pass meets the same fault and reports it.
    }
  }
  SleepUnlessTerminating(FTimings.PollIntervalMSec);
}

void TQuor_Wardmoor_MainThread::InternalExecute() {
  while (!Terminated() && !Terminating()) {
    CheckMonitoredServices();
    WaitForNextPass();
  }
  Clear();
  WaitForEndedKeepers();
}

}  // namespace quor
