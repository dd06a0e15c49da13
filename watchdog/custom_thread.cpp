#include "watchdog/custom_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quor {

TQuor_Wardmoor_CustomThread::TQuor_Wardmoor_CustomThread(plat::IServiceObject* aService)
    : TQuor_Service_Thread(aService), FWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TQuor_Wardmoor_CustomThread::~TQuor_Wardmoor_CustomThread() {
  if (FWakeFd >= 0) ::close(FWakeFd);
}

void TQuor_Wardmoor_CustomThread::Wake() {
  if (FWakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(FWakeFd, &one, sizeof one);
}

void TQuor_Wardmoor_CustomThread::ClearWake() {
  if (FWakeFd < 0) return;
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(FWakeFd, &count, sizeof count);
  // A terminating thread stays woken: its waits must not block any more.
  if (Terminating() || Terminated()) Wake();
}

void TQuor_Wardmoor_CustomThread::TerminatedSet() { Wake(); }

bool TQuor_Wardmoor_CustomThread::WaitForProcessEnd(const plat::ProcessHandle& aProcess) {
  if (aProcess.Fd() < 0 || FWakeFd < 0) return false;
  if (Terminating() || Terminated()) return true;
  // The wait may last for days: the pages the check used below here go back meanwhile.
  plat::ReleaseUnusedStack();
  pollfd fds[2] = {{aProcess.Fd(), POLLIN, 0}, {FWakeFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return true;
}

void TQuor_Wardmoor_CustomThread::Terminate() {
  FTerminating.store(true, std::memory_order_release);
  FTerminatingEvent.SetEvent();
  Wake();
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
