// Base of the watchdog's polling thread and keepers.
//
// Terminating one of them runs work in the terminating thread (a keeper stops its service
// there), so termination has two steps: Terminate first marks the thread as terminating and
// wakes its waits, then runs BeforeTerminate, and only then sets the platform's terminated
// flag. A thread whose work loop has ended because it is terminating parks until that flag is
// set instead of calling its work step again and again.
#pragma once

#include "foundation/service_threads.h"
#include "platform/process.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>

namespace quor {

class TQuor_Wardmoor_CustomThread : public TQuor_Service_Thread {
 public:
  explicit TQuor_Wardmoor_CustomThread(plat::IServiceObject* aService);
  ~TQuor_Wardmoor_CustomThread() override;

  // Hides the platform's: terminating first, then BeforeTerminate (in the calling thread),
  // then the platform's terminate.
  void Terminate();
  bool Terminating() const { return FTerminating.load(std::memory_order_acquire); }

 protected:
  // Called with true when the body starts and with false by BeforeTerminate.
  virtual void ActiveChanged(bool aActive) = 0;
  virtual void BeforeTerminate();
  virtual void InternalExecute() = 0;
  // Milliseconds between two work steps.
  virtual std::uint32_t GetInterval() const { return 0; }
  virtual bool CanExecute() const { return !Terminated(); }

  void Execute() override;
  void TerminatedSet() override;

  // Sleeps `ms`; false at once when the thread is (or becomes) terminating or terminated.
  bool SleepUnlessTerminating(std::uint32_t ms);
  // Waits until the process has ended or the thread is terminating or terminated (no time
  // limit). False when the process offers nothing to wait on (the caller then sleeps).
  bool WaitForProcessEnd(const plat::ProcessHandle& aProcess);

  // A descriptor that is readable once Wake was called (and stays so until ClearWake) or the
  // thread is terminating or terminated; for waits on descriptors. -1 when there is none.
  int WakeFd() const { return FWakeFd; }
  void Wake();
  // Clear before testing what a wake would announce, so that a wake after the test is kept.
  void ClearWake();

 private:
  std::atomic<bool> FTerminating{false};
  plat::TEvent FTerminatingEvent{true, false};
  int FWakeFd = -1;
};

}  // namespace quor
