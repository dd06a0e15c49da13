// The watchdog's polling thread and its keepers.
//
// The polling thread re-reads the list of monitored services whenever it may have changed (it
// sleeps on the list's change stamp; without one, and after a failed pass, it polls every
// PollIntervalMSec) and keeps exactly one keeper per entry whose State is 1 (equality: an
// entry with other bits set is not monitored). A malformed entry changes nothing for its
// service: a keeper it had stays but makes no start requests until the entry is mended. A keeper checks its service and, when it is
// neither running nor starting, installs a pending update and starts it, then checks again
// after CheckIntervalMSec (which also bounds a service that dies at once to one start per
// interval); while the service's process runs, the keeper sleeps until that process ends.
// Removing a keeper terminates it, and its termination stops the service (killing the process
// where the entry's Properties bit 0 asks for it) in the terminating thread.
//
// Locking: one lock of the polling thread guards the keeper dictionary. A pass holds it from
// start to end and tests the terminating flag under it, so no keeper is added once the
// watchdog's stop has begun. Keepers are taken out of the dictionary under the lock but
// terminated (their services stopped, which may take a minute) after it is released, so a
// keeper that ends by itself can always take the lock to remove its own entry. Every keeper
// taken out is waited for, so a stopped polling thread leaves no keeper running.
#pragma once

#include "watchdog/custom_thread.h"
#include "watchdog/seams.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor {

class TQuor_Wardmoor_WorkerThread;
using TQuor_Wardmoor_WorkerThread_RemoveProc = std::function<void(TQuor_Wardmoor_WorkerThread&)>;

// A keeper: keeps one monitored service running.
class TQuor_Wardmoor_WorkerThread : public TQuor_Wardmoor_CustomThread {
 public:
  // Reads the entry's service name and Properties from a fresh snapshot of the list; a GUID
  // that is no longer listed leaves both empty and the keeper makes no start or stop requests.
  TQuor_Wardmoor_WorkerThread(plat::IServiceObject* aService, const std::string& aGUID,
                              IQuor_Wardmoor_MonitoredList& aList,
                              std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl,
                              const TQuor_Wardmoor_Timings& aTimings);
  ~TQuor_Wardmoor_WorkerThread() override;

  const std::string& GUID() const { return FGUID; }
  const std::string& ServiceName() const { return FServiceName; }
  std::int32_t ServiceProperties() const { return FServiceProperties; }
  // Its entry was there when it was made (it changed since the pass read it, when not): one
  // that found none knows no service and does nothing.
  bool FoundEntry() const { return FFoundEntry; }
  void SetRemoveProc(TQuor_Wardmoor_WorkerThread_RemoveProc aProc) { FRemoveProc = std::move(aProc); }
  // Held: no start requests (its entry is malformed); it still waits for the process and stops
  // the service when terminated.
  void SetHeld(bool aHeld) { FHeld = aHeld; }

 protected:
  void ActiveChanged(bool) override {}
  // The stop of the service; runs in the terminating thread.
  void BeforeTerminate() override;
  void InternalExecute() override;
  void Execute() override;

 private:
  // One check; true when it has already waited (for the running process to end).
  bool CheckService();
  void LogMessage(const std::string& aText, std::uint16_t aEventType);

  std::string FServiceName;
  std::int32_t FServiceProperties = 0;
  bool FFoundEntry = false;
  std::string FGUID;
  TQuor_Wardmoor_WorkerThread_RemoveProc FRemoveProc;
  std::shared_ptr<IQuor_Wardmoor_ServiceControl> FControl;
  TQuor_Wardmoor_Timings FTimings;
  // Held by a check and by the stop: a start request in flight when the keeper is terminated
  // finishes before the stop begins, so it cannot start the service again behind the stop.
  std::mutex FCheckLock;
  std::atomic<bool> FHeld{false};
};

// The polling thread.
class TQuor_Wardmoor_MainThread : public TQuor_Wardmoor_CustomThread {
 public:
  TQuor_Wardmoor_MainThread(plat::IServiceObject* aService,
                            std::shared_ptr<IQuor_Wardmoor_MonitoredList> aList,
                            std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl,
                            const TQuor_Wardmoor_Timings& aTimings = {});
  ~TQuor_Wardmoor_MainThread() override;

  // One pass over the list (the polling thread runs it; public for tests).
  void CheckMonitoredServices();
  // Takes every keeper out and terminates them one after another in the calling thread, which
  // stops their services; waits for each keeper's thread to end.
  void Clear();
  // GUIDs of the keepers in the dictionary.
  std::vector<std::string> KeeperGUIDs() const;

 protected:
  void ActiveChanged(bool) override {}
  void BeforeTerminate() override;
  void InternalExecute() override;
  std::shared_ptr<TQuor_Wardmoor_WorkerThread> CreateWorkerThread(const std::string& aGUID);

 private:
  using TKeeper = std::shared_ptr<TQuor_Wardmoor_WorkerThread>;

  // GUIDs in first-seen order without repeats.
  class TUniqueGUIDList {
   public:
    void AddGUID(const std::string& aGUID);
    bool Contains(const std::string& aGUID) const;
    const std::vector<std::string>& Items() const { return FItems; }

   private:
    std::vector<std::string> FItems;
  };

  // Entry GUID -> keeper. Taking a keeper out hands it to the caller, who terminates it.
  class TWorkerThreads {
   public:
    void AddWorkerThread(const TKeeper& aKeeper, TQuor_Wardmoor_WorkerThread_RemoveProc aRemoveProc);
    // Removes the keeper's entry only while it still holds that keeper.
    bool RemoveWorkerThread(const TQuor_Wardmoor_WorkerThread& aKeeper, TKeeper& aRemoved);
    TKeeper Find(const std::string& aGUID) const;
    TKeeper Extract(const std::string& aGUID);
    std::vector<TKeeper> ExtractAll();
    bool Contains(const std::string& aGUID) const { return FItems.count(aGUID) != 0; }
    std::vector<std::string> GUIDs() const;
    bool Empty() const { return FItems.empty(); }

   private:
    std::map<std::string, TKeeper> FItems;
  };

  // Returns when the next pass is due: the list may have changed, a keeper ended by itself,
  // the thread is terminating, or (polling) the interval has passed.
  void WaitForNextPass();
  static void TerminateKeepers(std::vector<TKeeper>& aKeepers);
  void WaitForEndedKeepers();
  void RemoveWorkerThread(TQuor_Wardmoor_WorkerThread& aKeeper);

  std::shared_ptr<IQuor_Wardmoor_MonitoredList> FList;
  std::shared_ptr<IQuor_Wardmoor_ServiceControl> FControl;
  TQuor_Wardmoor_Timings FTimings;
  mutable std::mutex FLock;  // guards FWorkerThreads and FEndedKeepers
  TWorkerThreads FWorkerThreads;
  // Keepers that ended by themselves and removed their entry; waited for outside the lock.
  std::vector<TKeeper> FEndedKeepers;
  // The list's change stamp at the last pass that ran to its end; a pass with the same stamp
  // and no keeper gone by itself would change nothing and is skipped (0: read every time).
  std::uint64_t FLastStamp = 0;
  bool FKeeperEnded = false;
};

}  // namespace quor
