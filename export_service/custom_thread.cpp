#include "export_service/custom_thread.h"

namespace quor {

// ---------------------------------------------------------------- triggered thread

TQuor_Dorvane_CustomThread::TQuor_Dorvane_CustomThread(plat::IServiceObject* aService)
    : TQuor_Service_Thread(aService) {}

TQuor_Dorvane_CustomThread::~TQuor_Dorvane_CustomThread() {
  // The loop uses this class's members; stop it before they go. Descendants stop it in their
  // own destructors: here their hooks (BeforeTerminate among them) no longer exist.
  FTerminating.store(true);
  TThread::Terminate();
  if (Started() && !IsCurrentThread()) WaitFor();
}

bool TQuor_Dorvane_CustomThread::Executing() const {
  std::lock_guard<std::mutex> lock(FPassLock);
  return FExecuting;
}

void TQuor_Dorvane_CustomThread::BeginTerminating() noexcept {
  if (FTerminating.exchange(true)) return;
  try {
    BeforeTerminate();
  } catch (...) {
    HandleThreadException(std::current_exception());
  }
}

void TQuor_Dorvane_CustomThread::Terminate() {
  BeginTerminating();
  TThread::Terminate();
}

void TQuor_Dorvane_CustomThread::TerminatedSet() {
  // Also reached through the platform's Terminate (owners that free the thread).
  BeginTerminating();
  if (IsCurrentThread()) return;  // a pass that terminates its own thread
  std::unique_lock<std::mutex> lock(FPassLock);
  if (!plat::IsMainThread()) {
    FPassEnded.wait(lock, [&] { return !FExecuting; });
    return;
  }
  // On the main thread keep serving the main-thread queue: the pass may be waiting in it.
  while (FExecuting) {
    lock.unlock();
    plat::CheckSynchronize(20);
    lock.lock();
  }
}

void TQuor_Dorvane_CustomThread::SetActive(bool aActive) noexcept {
  try {
    ActiveChanged(aActive);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      if (Service()) {
        EventLog_Error(Service()->Name(), "Exception raised in " + ClassName() + ".ActiveChanged!",
                       FormatExceptionForEventLog(failure));
        return;
      }
    } catch (...) {
      // The event log failed as well: standard error below.
    }
    plat::ReportThreadException(ClassName() + ".ActiveChanged", failure);
  }
}

void TQuor_Dorvane_CustomThread::Execute() {
  if (!Terminated()) SetActive(true);
  std::exception_ptr failure;
  try {
    CreateTriggers();
    RunLoop();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    FreeTriggers();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // Written as an error entry with the exception block at the thread's edge.
  if (failure) std::rethrow_exception(failure);
}

void TQuor_Dorvane_CustomThread::RunLoop() {
  while (!Terminated()) {
    // No reset before the first wait: a trigger that fired while the triggers were being
    // created is not lost.
    if (WaitForEvent(FEvent, plat::INFINITE) != plat::TWaitResult::wrSignaled) continue;
    RunOnePass();
    UpdateTriggerSettings();
    FEvent.ResetEvent();  // firings during the pass leave no second pass behind them
  }
}

void TQuor_Dorvane_CustomThread::RunOnePass() {
  if (!CanExecute()) return;
  {
    std::lock_guard<std::mutex> lock(FPassLock);
    // Checked under the lock that Terminate waits on: no pass begins after it returned.
    if (Terminated() || FExecuting) return;
    FExecuting = true;
  }
  struct PassEnd {
    TQuor_Dorvane_CustomThread& self;
    ~PassEnd() {
      std::lock_guard<std::mutex> lock(self.FPassLock);
      self.FExecuting = false;
      self.FPassEnded.notify_all();
    }
  } passEnd{*this};
  InternalExecute();
}

// ---------------------------------------------------------------- service triggers

TServiceIntervalTrigger::TServiceIntervalTrigger(TQuor_Dorvane_CustomThread* aOwner) : FOwner(aOwner) {
  SetThreadName((aOwner ? aOwner->ClassName() : std::string()) + ".TServiceIntervalTrigger");
}

TServiceIntervalTrigger::~TServiceIntervalTrigger() { StopAndWait(); }

void TServiceIntervalTrigger::DoTriggerEvent() {
  if (FOwner) FOwner->SetWakeUpEvent();
}

TServiceEventLogTrigger::TServiceEventLogTrigger(TQuor_Dorvane_CustomThread* aOwner) : FOwner(aOwner) {}

TServiceEventLogTrigger::~TServiceEventLogTrigger() {
  StopAndWait();
  SetEnabled(false);  // no firing reaches the owner after this
}

void TServiceEventLogTrigger::DoTriggerEvent() {
  if (FOwner) FOwner->SetWakeUpEvent();
}

void TServiceEventLogTrigger::NotifierError(std::exception_ptr error) {
  if (FOwner == nullptr || FOwner->Service() == nullptr) {
    TCustomEventLogTrigger::NotifierError(error);
    return;
  }
  try {
    FOwner->EventLog_Error(FOwner->Service()->Name(), "Exception raised in " + FOwner->ClassName() + " event-log trigger!",
                           TQuor_Service_Thread::FormatExceptionForEventLog(error));
  } catch (...) {
    TCustomEventLogTrigger::NotifierError(error);
  }
}

}  // namespace quor
