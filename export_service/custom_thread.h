// The triggered thread base of the export service, and the two triggers that wake it.
//
// A triggered thread sleeps on its wake-up event (manual reset, created with the object) until
// a trigger fires or it is terminated; each wake-up runs at most one pass (InternalExecute),
// passes never overlap, and firings during a pass are absorbed because the event is reset only
// after the pass and the settings update. Terminate returns only after a running pass has
// ended, and no pass starts after it.
//
// Loop (one place for the whole policy):
//   start:      ActiveChanged(true) unless already terminated; CreateTriggers
//   wake-up:    CanExecute and not terminated -> pass; then UpdateTriggerSettings; reset event
//   terminated: leave the loop; FreeTriggers
//   exception from CreateTriggers, CanExecute, a pass or UpdateTriggerSettings: leave the loop,
//               FreeTriggers, and the exception is written as an error entry with the
//               exception block (the service thread's edge)
//   exception from ActiveChanged (a store that cannot be written): an error entry
//               "Exception raised in <class>.ActiveChanged!" with the exception block, and the
//               thread goes on (a bit that cannot be set must not cost the service its work,
//               nor one that cannot be cleared its stop)
#pragma once

#include "export_service/triggers.h"
#include "foundation/service_threads.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace quor {

class TQuor_Dorvane_CustomThread : public TQuor_Service_Thread {
 public:
  explicit TQuor_Dorvane_CustomThread(plat::IServiceObject* aService);
  ~TQuor_Dorvane_CustomThread() override;

  // The designed class name (thread names, entries).
  virtual std::string ClassName() const { return "TQuor_Dorvane_CustomThread"; }

  // Sets the terminating flag, runs BeforeTerminate in the calling thread, marks the thread
  // terminated and waits until a running pass has ended.
  void Terminate();
  bool Terminating() const { return FTerminating.load(); }
  // Whether a pass runs now.
  bool Executing() const;

  // Wakes the thread for one pass (what a firing trigger does). Safe from any thread.
  void SetWakeUpEvent() { FEvent.SetEvent(); }

 protected:
  void Execute() override;
  void TerminatedSet() override;

  // Sets (true) or clears (false) the thread's State bit.
  virtual void ActiveChanged(bool aActive) = 0;
  virtual void BeforeTerminate() { SetActive(false); }
  // ActiveChanged, with a failure reported instead of raised.
  void SetActive(bool aActive) noexcept;
  virtual void InternalExecute() = 0;
  virtual std::uint64_t GetStateFlag() const { return 0; }
  virtual bool CanExecute() { return !Terminated(); }
  virtual void CreateTriggers() = 0;
  virtual void FreeTriggers() = 0;
  virtual void UpdateTriggerSettings() {}

 private:
  void RunLoop();
  void RunOnePass();
  void BeginTerminating() noexcept;

  plat::TEvent FEvent{true, false};  // the wake-up event
  std::atomic<bool> FTerminating{false};
  mutable std::mutex FPassLock;       // guards FExecuting against Terminate
  std::condition_variable FPassEnded;
  bool FExecuting = false;
};

// Interval trigger that wakes its owner. Named "<owner class>.TServiceIntervalTrigger".
class TServiceIntervalTrigger : public TCustomIntervalTrigger {
 public:
  explicit TServiceIntervalTrigger(TQuor_Dorvane_CustomThread* aOwner);
  ~TServiceIntervalTrigger() override;
  TQuor_Dorvane_CustomThread* Owner() const { return FOwner; }

 protected:
  // Wakes the owner, whether enabled or not.
  void DoTriggerEvent() override;

 private:
  TQuor_Dorvane_CustomThread* const FOwner;  // not owned
};

// Event-log trigger that wakes its owner; notifier errors are written as error entries of the
// owner (once per distinct error).
class TServiceEventLogTrigger : public TCustomEventLogTrigger {
 public:
  explicit TServiceEventLogTrigger(TQuor_Dorvane_CustomThread* aOwner);
  ~TServiceEventLogTrigger() override;
  TQuor_Dorvane_CustomThread* Owner() const { return FOwner; }

 protected:
  void DoTriggerEvent() override;
  void NotifierError(std::exception_ptr error) override;

 private:
  TQuor_Dorvane_CustomThread* const FOwner;  // not owned
};

}  // namespace quor
