// The service program framework: a program holds its service objects and either installs or
// uninstalls them ("/INSTALL", "/UNINSTALL", "/SILENT") or runs as the service.
//
// Running as the service (started by the service control layer, by a systemd unit or from a
// terminal, all the same):
//   - the status is claimed in the store (refused with 1056 while another live process runs
//     the service) and reported: START_PENDING, RUNNING after OnStart, STOP_PENDING as soon as
//     a stop request is taken (SIGTERM, SIGINT, or the layer's stop), STOPPED at the end;
//   - SIGTERM while the init system reports the system going down (platform/system_state.h) is
//     a shutdown request for a service with an OnShutdown handler, a stop request otherwise;
//   - OnStart, OnExecute, OnStop and OnShutdown run on the service thread; OnExecute loops
//     while the thread is not terminated and calls ProcessRequests, which runs the stop and
//     shutdown handlers there. Without OnExecute the thread just processes requests;
//   - the main thread waits for signals and pumps the main-thread queue (platform/thread.h);
//   - a handler that throws gets an error entry in the event log and the service ends STOPPED
//     with a non-zero exit code;
//   - after the stop, the threads handed to JoinOnExit are joined within a bound, then the
//     process ends through _exit: static destructors never run under threads still alive.
#pragma once

#include "platform/service_control.h"
#include "platform/thread.h"
#include "platform/thread_service.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quor::plat {

class TService;

enum class TCurrentStatus : std::uint32_t {
  csStopped = SERVICE_STOPPED,
  csStartPending = SERVICE_START_PENDING,
  csStopPending = SERVICE_STOP_PENDING,
  csRunning = SERVICE_RUNNING,
  csContinuePending = SERVICE_CONTINUE_PENDING,
  csPausePending = SERVICE_PAUSE_PENDING,
  csPaused = SERVICE_PAUSED,
};

// The thread that runs a service's handlers.
class TServiceThread : public TThread {
 public:
  explicit TServiceThread(TService& service);
  ~TServiceThread() override;

  // Runs the pending control requests (stop, shutdown, interrogate) on this thread. With
  // WaitForMessage it first waits until one arrives or the thread is terminated.
  void ProcessRequests(bool WaitForMessage);
  // Waits up to `ms`; a control request or termination ends the wait early.
  void WaitForRequest(std::uint32_t ms);

  // Hands a control to the thread (any thread may call it).
  void PostRequest(std::uint32_t control);

 protected:
  void Execute() override;

 private:
  TService& service_;
  std::mutex mutex_;
  std::deque<std::uint32_t> requests_;
  TEvent requestEvent_{false, false};
};

class TService : public IServiceObject {
 public:
  explicit TService(std::string name);
  ~TService() override;
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  std::string Name() const override { return FName; }
  std::string DisplayName;
  std::uint32_t StartType = SERVICE_DEMAND_START;
  // Reported as the exit codes when the service stops.
  std::uint32_t Win32ErrCode = 0;
  std::uint32_t ErrCode = 0;

  // Handlers (any may be empty). Started / Stopped start true; a handler that sets them false
  // refuses (the start fails; the service keeps running).
  std::function<void(TService&, bool& Started)> OnStart;
  std::function<void(TService&)> OnExecute;
  std::function<void(TService&, bool& Stopped)> OnStop;
  std::function<void(TService&)> OnShutdown;
  std::function<void(TService&)> BeforeInstall;
  std::function<void(TService&)> AfterInstall;
  std::function<void(TService&)> BeforeUninstall;
  std::function<void(TService&)> AfterUninstall;

  // Writes one entry to the Application log under Name(). Never throws. (The default type is
  // the interface's: a default argument of a virtual function follows the static type.)
  void LogMessage(const std::string& message, std::uint16_t eventType = EVENTLOG_INFORMATION_TYPE,
                  std::uint16_t category = 0, std::uint32_t id = 0) override;

  TServiceThread* ServiceThread() const { return thread_.get(); }
  TCurrentStatus Status() const { return status_.load(); }
  // Sets the status and reports it (the framework sets it on every change).
  void SetStatus(TCurrentStatus status);
  // Reports the current status to the store again.
  void ReportStatus();
  // A thread the process waits for (within the framework's bound) before it ends.
  void JoinOnExit(TThread* thread);

 private:
  friend class TServiceApplication;
  friend class TServiceThread;
  bool DoStart();
  void DoStop();
  void DoShutdown();
  void DoInterrogate();
  void ReportHandlerFailure(const char* handler, std::exception_ptr e);

  std::string FName;
  std::unique_ptr<ServiceStatusReporter> reporter_;
  std::unique_ptr<TServiceThread, ThreadDeleter> thread_;
  // Set by the service thread and by the main thread (a stop request taken).
  std::atomic<TCurrentStatus> status_{TCurrentStatus::csStopped};
  std::vector<TThread*> joinOnExit_;
  std::mutex logMutex_;
  HEventSource eventSource_;
  bool failed_ = false;
};

class TServiceApplication {
 public:
  TServiceApplication();
  ~TServiceApplication();

  // Takes the service object (one per process runs as a service).
  TService& AddService(std::unique_ptr<TService> service);
  const std::vector<std::unique_ptr<TService>>& Services() const { return services_; }

  // Installs, uninstalls or runs, by the command line. Returns the process's exit code.
  int Run(int argc, char** argv);

  // How long the process waits for the threads of JoinOnExit after the stop.
  std::chrono::milliseconds ThreadJoinTimeout{10000};

  // "/INSTALL" and friends: '-', '/' or '\' then the name, any case.
  static bool HasSwitch(int argc, char** argv, const char* name);

 private:
  int Install(bool silent);
  int Uninstall(bool silent);
  int RunAsService(TService& service);
  static void DispatchSignals(TService& service);

  std::vector<std::unique_ptr<TService>> services_;
};

// The process's global service application.
TServiceApplication& Application();

// Ends the process now with `code`: runs the exit hooks, flushes standard output and error, no
// static destructors.
[[noreturn]] void ExitProcessNow(int code);

// Work ExitProcessNow does before it ends the process (a program's clean-up that a static
// destructor would do at a normal end), latest added first; exceptions are swallowed.
void AddExitHook(std::function<void()> hook);

// The absolute path of the running executable.
std::string ExecutablePath();

}  // namespace quor::plat
