// The supervising thread: exactly one export worker per connection that is not locked.
//
// Each wake-up (its interval trigger: at once, then every MainThreadIntervalMSec) runs one pass
// that reads the connections and the interval, drops the workers of connections gone or
// locked, starts workers for new or unlocked ones (a 9050 entry before each), and hands every
// worker its trigger settings. Terminating the supervisor terminates every worker (a 9051 entry
// first). A pass that fails in any way, a thread the system refuses included, is written as an
// error entry and the next wake-up tries again. MainThreadIntervalMSec is read unsigned, as the
// trigger takes it: a negative value (0xFFFFFFFF) is a long interval, with a warning entry; 0
// never wakes it again (no pass: no worker is started or stopped, those running go on
// exporting), with a warning entry too.
//
// The dictionary of workers is guarded by one lock; the pass holds it from its start to its end.
// Workers leaving the dictionary are terminated after the lock is released: a termination waits
// for the worker's running export, and that wait must not stall every other connection's
// supervision (nor a worker that removes its own entry). Workers are shared: an entry keeps its
// worker alive, so a worker that ends by itself and removes its entry is never touched after it
// has gone.
//
// A supervisor made for a service sends the settings store's problem reports (malformed
// values) to the event log as error entries under the service's name.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "export_service/worker.h"

namespace quor {

class TQuor_Dorvane_MainThreadBase : public TQuor_Dorvane_CustomThread {
 public:
  using TWorkerFactory = std::function<std::shared_ptr<TQuor_Dorvane_CustomWorkerThread>(
      plat::IServiceObject* aService, const TGUID& aGUID)>;

  // aWorkerClassName names the workers in the 9050 and 9051 entries.
  TQuor_Dorvane_MainThreadBase(plat::IServiceObject* aService, std::string aWorkerClassName,
                               TWorkerFactory aWorkerFactory);
  ~TQuor_Dorvane_MainThreadBase() override;

  std::string ClassName() const override { return "TQuor_Dorvane_MainThread"; }

  // The GUIDs of the running workers, in GUID order (tests and diagnostics).
  std::vector<TGUID> WorkerGUIDs() const;

 protected:
  void ActiveChanged(bool aActive) override;
  void BeforeTerminate() override;
  void InternalExecute() override;
  std::uint64_t GetStateFlag() const override { return kStateRunningBit; }
  void CreateTriggers() override;
  void FreeTriggers() override;

  // The pass of one wake-up.
  void SyncWorkerThreads();
  // Empties the dictionary and terminates every worker (in the calling thread).
  void Clear();
  // The 9050 entry, then a new (suspended) worker.
  std::shared_ptr<TQuor_Dorvane_CustomWorkerThread> CreateWorkerThread(
      const TGUID& aGUID, const IConnectionItem& aConnection);

 private:
  using Worker = std::shared_ptr<TQuor_Dorvane_CustomWorkerThread>;
  // Shared with the workers' removal procedures, which may run after the supervisor is gone.
  struct TWorkerThreads {
    std::mutex FLock;
    std::map<TGUID, Worker> FWorkers;
  };

  void AddWorkerThread(const Worker& aWorkerThread);
  // MainThreadIntervalMSec to the trigger.
  void ApplyInterval(std::int32_t aInterval);
  // A warning entry for a negative value or 0, once per value; aRunningWorkers: the workers
  // that go on after the pass that read it.
  void WarnOfUnusableInterval(std::int32_t aInterval, std::size_t aRunningWorkers);
  // The "Exception raised" error entry of a failed pass; never raises.
  void ReportPassFailure(std::exception_ptr aFailure) noexcept;
  static void TerminateWorkers(std::vector<Worker>& aWorkers) noexcept;

  const std::string FWorkerClassName;
  const TWorkerFactory FWorkerFactory;
  const std::shared_ptr<TWorkerThreads> FWorkerThreads = std::make_shared<TWorkerThreads>();
  std::mutex FTriggerLock;
  plat::ThreadPtr<TServiceIntervalTrigger> FIntervalTrigger;
  TWarnedValue<std::int32_t> FWarnedInterval;  // used by the supervisor's thread only
};

// The supervisor of workers of class T (a TQuor_Dorvane_CustomWorkerThread with a kClassName
// and a constructor taking the service and the GUID).
template <typename T>
class TQuor_Dorvane_MainThread : public TQuor_Dorvane_MainThreadBase {
 public:
  explicit TQuor_Dorvane_MainThread(plat::IServiceObject* aService)
      : TQuor_Dorvane_MainThreadBase(aService, T::kClassName,
                                     [](plat::IServiceObject* aServiceObject, const TGUID& aGUID) {
                                       return std::shared_ptr<TQuor_Dorvane_CustomWorkerThread>(
                                           plat::MakeSharedThread<T>(aServiceObject, aGUID));
                                     }) {}
};

}  // namespace quor
