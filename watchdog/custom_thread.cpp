#include "watchdog/custom_thread.h"

#include <algorithm>
#include <chrono>

namespace quor {

TQuor_Wardmoor_CustomThread::TQuor_Wardmoor_CustomThread(plat::IServiceObject* aService)
    : TQuor_Service_Thread(aService) {}

void TQuor_Wardmoor_CustomThread::Terminate() {
  FTerminating.store(true, std::memory_order_release);
  FTerminatingEvent.SetEvent();
  BeforeTerminate();
  TQuor_Service_Thread::Terminate();
}

void TQuor_Wardmoor_CustomThread::BeforeTerminate() { ActiveChanged(false); }

bool TQuor_Wardmoor_CustomThread::SleepUnlessTerminating(std::uint32_t ms) {
  if (Terminating() || Terminated()) return false;
  return plat::WaitForAny({&FTerminatingEvent, &TerminateEvent()}, ms, &GetClock()) < 0;
}

void TQuor_Wardmoor_CustomThread::Execute() {
  using namespace std::chrono;
  if (!Terminated()) ActiveChanged(true);
  while (!Terminated()) {
    const auto deadline = GetClock().Now() + milliseconds(GetInterval());
    if (CanExecute()) InternalExecute();
    if (Terminating()) {
      // The terminating thread is still running BeforeTerminate (a keeper's stop): park until
      // it sets the terminated flag rather than spinning through the work step.
      TerminateEvent().WaitFor(plat::INFINITE, &GetClock());
      break;
    }
    while (!Terminated()) {
      const auto left = duration_cast<milliseconds>(deadline - GetClock().Now()).count();
      if (left <= 0) break;
      SleepUnlessTerminating(static_cast<std::uint32_t>(std::min<long long>(left, 500)));
      if (Terminating()) break;
    }
  }
}

}  // namespace quor
