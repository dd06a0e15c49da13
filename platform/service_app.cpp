/*
 * Runs a process as a service, or installs and uninstalls its services when a switch asks for
 * that. The main thread sleeps in a poll loop, turns signals into control requests and posts them
 * to the service thread, which takes them from a locked queue and calls the service's handlers
 * there. Each change of state goes through the service's status to a reporter, if there is one. A
 * failing handler marks the service as failed and terminates its thread, which ends the main loop
 * and decides the exit code. ExitProcessNow runs the exit hooks before it closes the stores and
 * leaves.
 */
#include "platform/service_app.h"

#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/system_state.h"

#include <fmt/format.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <csignal>
#include <filesystem>
#include <iostream>

namespace quor::plat {

// ---- TServiceThread ----

TServiceThread::TServiceThread(TService& service) : service_(service) {
  SetThreadName(service.Name());
}

// Done here and not left to the base class: by the time a base destructor runs, the queue, mutex
// and event that the thread's loop uses are already destroyed.
TServiceThread::~TServiceThread() { StopAndWait(); }

// The event is set after the lock is released, so the woken thread need not wait for the mutex. A
// control of 0 must not be posted, since ProcessRequests reads 0 as an empty queue.
void TServiceThread::PostRequest(std::uint32_t control) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(control);
  }
  requestEvent_.SetEvent();
}

// Looks at the queue first, so a request already there returns at once. It removes nothing;
// ProcessRequests has to follow.
void TServiceThread::WaitForRequest(std::uint32_t ms) {
  {
    std::lock_guard lock(mutex_);
    if (!requests_.empty()) return;
  }
  WaitForEvent(requestEvent_, ms);
}

// Handles requests in order of arrival until the queue is empty. With WaitForMessage it then
// sleeps once, handles what woke it and returns, so a caller can test Terminated() between rounds.
void TServiceThread::ProcessRequests(bool WaitForMessage) {
  for (;;) {
    std::uint32_t control = 0;
    {
      std::lock_guard lock(mutex_);
      if (!requests_.empty()) {
        control = requests_.front();
        // Taken off before it is handled, and the lock ends with this block, so a handler can post
        // further requests without deadlock.
        requests_.pop_front();
      }
    }
    if (control == 0) {
      // Tested before the sleep: after a stop has terminated the thread no further request need
      // come, and an INFINITE wait could last forever.
      if (!WaitForMessage || Terminated()) return;
      WaitForEvent(requestEvent_, INFINITE);
      WaitForMessage = false;  // handle what arrived, then return
      continue;
    }
    switch (control) {
      case SERVICE_CONTROL_STOP: service_.DoStop(); break;
      case SERVICE_CONTROL_SHUTDOWN: service_.DoShutdown(); break;
      case SERVICE_CONTROL_INTERROGATE: service_.DoInterrogate(); break;
      default: break;
    }
  }
}

// A failed start ends the thread at once, with the error codes already set by DoStart. OnExecute
// replaces the request loop, so such a handler must call ProcessRequests itself for stop requests
// to take effect.
void TServiceThread::Execute() {
  if (!service_.DoStart()) return;
  try {
    if (service_.OnExecute) {
      service_.OnExecute(service_);
    } else {
      while (!Terminated()) ProcessRequests(true);
    }
  } catch (...) {
    service_.ReportHandlerFailure("OnExecute", std::current_exception());
  }
}

// ---- TService ----

TService::TService(std::string name) : DisplayName(name), FName(std::move(name)) {}

TService::~TService() = default;

// Opens the event source at the first message and keeps it. While opening fails, each message goes
// to stderr and the next call tries again. Exceptions end here too, because failure paths such as
// ReportHandlerFailure log from inside a catch block.
void TService::LogMessage(const std::string& message, std::uint16_t eventType,
                          std::uint16_t category, std::uint32_t id) {
  try {
    std::lock_guard lock(logMutex_);
    if (!eventSource_) {
      EventLogError error;
      eventSource_ = RegisterEventSource("", FName, &error);
      if (!eventSource_) {
        std::fprintf(stderr, "%s: %s (event log: %s)\n", FName.c_str(), message.c_str(),
                     error.message.c_str());
        return;
      }
    }
    ReportEvent(eventSource_, eventType, category, id, {message});
  } catch (...) {
    std::fprintf(stderr, "%s: %s\n", FName.c_str(), message.c_str());
  }
}

void TService::SetStatus(TCurrentStatus status) {
  status_ = status;
  ReportStatus();
}

// Without a reporter the service runs unrecorded and this does nothing. A failed report is only
// printed, so it can't break the change of state that caused it.
void TService::ReportStatus() {
  if (!reporter_) return;
  ServiceStatus s;
  const TCurrentStatus status = status_.load();
  s.CurrentState = static_cast<std::uint32_t>(status);
  // Stop and shutdown are offered only while running; in the other states ControlsAccepted keeps
  // its default.
  if (status == TCurrentStatus::csRunning)
    s.ControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  if (status == TCurrentStatus::csStartPending || status == TCurrentStatus::csStopPending)
    s.WaitHint = 2000;
  s.Win32ExitCode = Win32ErrCode;
  s.ServiceSpecificExitCode = ErrCode;
  try {
    reporter_->Report(s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: status not recorded: %s\n", FName.c_str(), e.what());
  }
}

// Keeps a plain pointer without ownership: the thread object must live until RunAsService has
// finished waiting for it. Null is ignored.
void TService::JoinOnExit(TThread* thread) {
  if (thread) joinOnExit_.push_back(thread);
}

void TService::ReportHandlerFailure(const char* handler, std::exception_ptr e) {
  failed_ = true;
  Win32ErrCode = ServiceErrors::ServiceSpecificError;
  // A code the handler set before it threw is kept; 0 would read as success, so it becomes 1.
  if (ErrCode == 0) ErrCode = 1;
  LogMessage(fmt::format("{}: {} failed: {}", FName, handler, DescribeException(e)),
             EVENTLOG_ERROR_TYPE, 0, 0);
  if (thread_) thread_->Terminate();
}

// Reports running only after OnStart has returned with started still true. A refusal and an
// exception both mark the service as failed and return false.
bool TService::DoStart() {
  bool started = true;
  try {
    if (OnStart) OnStart(*this, started);
  } catch (...) {
    ReportHandlerFailure("OnStart", std::current_exception());
    return false;
  }
  if (!started) {
    failed_ = true;
    Win32ErrCode = ServiceErrors::ServiceSpecificError;
    if (ErrCode == 0) ErrCode = 1;
    return false;
  }
  SetStatus(TCurrentStatus::csRunning);
  return true;
}

void TService::DoStop() {
  bool stopped = true;
  try {
    if (OnStop) OnStop(*this, stopped);
  } catch (...) {
    ReportHandlerFailure("OnStop", std::current_exception());
    return;
  }
  if (stopped) {
    // Only sets the end in motion: ProcessRequests still empties the queue before its loop sees
    // Terminated().
    thread_->Terminate();
  } else {
    // OnStop refused. DispatchSignals may already have reported a pending stop, so the state goes
    // back to running.
    SetStatus(TCurrentStatus::csRunning);
  }
}

// Unlike a stop, a shutdown can't be refused: the thread is terminated whether OnShutdown returns
// or throws.
void TService::DoShutdown() {
  SetStatus(TCurrentStatus::csStopPending);
  try {
    if (OnShutdown) OnShutdown(*this);
  } catch (...) {
    ReportHandlerFailure("OnShutdown", std::current_exception());
  }
  thread_->Terminate();
}

void TService::DoInterrogate() { ReportStatus(); }

// ---- TServiceApplication ----

TServiceApplication::TServiceApplication() = default;
TServiceApplication::~TServiceApplication() = default;

TServiceApplication& Application() {
  // Never destroyed: the process ends through ExitProcessNow while threads may still run.
  static auto* app = new TServiceApplication();
  return *app;
}

TService& TServiceApplication::AddService(std::unique_ptr<TService> service) {
  services_.push_back(std::move(service));
  // The reference stays valid when more services are added, because the vector moves only the
  // owning pointers.
  return *services_.back();
}

// Accepts "-", "/" or "\" before the name and compares the rest whole, so "--INSTALL" doesn't
// match "INSTALL". An empty argument is skipped by the prefix test, which keeps a + 1 inside the
// string.
bool TServiceApplication::HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a[0] != '-' && a[0] != '/' && a[0] != '\\') continue;
    if (CompareRegistryNames(a + 1, name) == 0) return true;
  }
  return false;
}

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

namespace {
struct ExitHooks {
  std::mutex mutex;
  std::vector<std::function<void()>> hooks;
};
// Never destroyed, like the application.
ExitHooks& TheExitHooks() {
  static auto* hooks = new ExitHooks();
  return *hooks;
}
}  // namespace

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(TheExitHooks().mutex);
  TheExitHooks().hooks.push_back(std::move(hook));
}

// Runs the hooks, last added first, and leaves without static destructors or atexit handlers,
// since other threads may still be running.
void ExitProcessNow(int code) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(TheExitHooks().mutex);
    // Swapped out so the hooks run without the mutex: one that calls AddExitHook doesn't deadlock,
    // but what it adds is not run by this call.
    hooks.swap(TheExitHooks().hooks);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  // After the hooks: they may still write settings or entries.
  CheckpointRegistryHives();
  CheckpointEventLogs();
  CloseRegistryHives();
  CloseEventLogsForExit();
  FlushEventLogSyslog();
  // _exit flushes no stream buffers, so output still held in them would be lost.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

// INSTALL and UNINSTALL treat every service added, whereas a normal run starts only the first.
// With none added it returns 1.
int TServiceApplication::Run(int argc, char** argv) {
  bool silent = HasSwitch(argc, argv, "SILENT");
  if (HasSwitch(argc, argv, "INSTALL")) return Install(silent);
  if (HasSwitch(argc, argv, "UNINSTALL")) return Uninstall(silent);
  if (services_.empty()) return 1;
  return RunAsService(*services_.front());
}

// Stops at the first failure with 1; services installed before it stay installed.
int TServiceApplication::Install(bool silent) {
  std::string image = ExecutablePath();
  // Quotes keep a path with spaces in one piece: /opt/my app/svc is registered as "/opt/my
  // app/svc".
  if (image.find(' ') != std::string::npos) image = "\"" + image + "\"";
  for (auto& s : services_) {
    try {
      if (s->BeforeInstall) s->BeforeInstall(*s);
      ServiceControlManager::Open().CreateService(s->Name(), s->DisplayName, image, s->StartType);
      if (s->AfterInstall) s->AfterInstall(*s);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Dienst \"%s\" konnte nicht installiert werden: %s\n",
                   s->Name().c_str(), e.what());
      return 1;
    }
  }
  if (!silent) std::printf("Dienst erfolgreich installiert.\n");
  return 0;
}

int TServiceApplication::Uninstall(bool silent) {
  for (auto& s : services_) {
    try {
      if (s->BeforeUninstall) s->BeforeUninstall(*s);
      ServiceControlManager::Open().OpenService(s->Name()).Delete();
      if (s->AfterUninstall) s->AfterUninstall(*s);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Dienst \"%s\" konnte nicht deinstalliert werden: %s\n",
                   s->Name().c_str(), e.what());
      return 1;
    }
  }
  if (!silent) std::printf("Dienst erfolgreich deinstalliert.\n");
  return 0;
}

// Turns the signals taken since the last call into control requests of the service thread.
void TServiceApplication::DispatchSignals(TService& service) {
  for (int sig : SignalPipe::PendingSignals()) {
    if (sig == SIGTERM || sig == SIGINT) {
      // A service still starting keeps its state; its request waits in the queue until OnStart is
      // through.
      if (service.Status() == TCurrentStatus::csRunning)
        service.SetStatus(TCurrentStatus::csStopPending);
      // The system's shutdown stops every service with SIGTERM too: a service that handles
      // shutdowns gets one where the init system says the system is going down.
      const bool shutdown = sig == SIGTERM && service.OnShutdown && IsSystemShuttingDown();
      service.ServiceThread()->PostRequest(shutdown ? SERVICE_CONTROL_SHUTDOWN : SERVICE_CONTROL_STOP);
    } else if (sig == SIGUSR1) {
      // Stays 0 when there is no reporter or reading the control fails, and then nothing is
      // posted.
      std::uint32_t control = 0;
      try {
        control = service.reporter_ ? service.reporter_->TakeControl() : 0;
      } catch (const std::exception&) {
      }
      if (control == SERVICE_CONTROL_SHUTDOWN || control == SERVICE_CONTROL_INTERROGATE)
        service.ServiceThread()->PostRequest(control);
    }
  }
}

int TServiceApplication::RunAsService(TService& service) {
  service.reporter_ = std::make_unique<ServiceStatusReporter>(service.Name());
  try {
    service.reporter_->Claim();
  } catch (const EServiceControlError& e) {
    // These two end the run before any thread exists; the other failures just drop the reporter.
    if (e.ErrorCode() == ServiceErrors::AlreadyRunning || e.ErrorCode() == ServiceErrors::FileCorrupt) {
      std::fprintf(stderr, "%s: %s (%u)\n", service.Name().c_str(), e.what(), e.ErrorCode());
      service.reporter_.reset();
      return 1;
    }
    // No store to record in (e.g. a read-only machine store): run all the same, unrecorded.
    std::fprintf(stderr, "%s: status not recorded: %s\n", service.Name().c_str(), e.what());
    service.reporter_.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: status not recorded: %s\n", service.Name().c_str(), e.what());
    service.reporter_.reset();
  }
  service.status_ = TCurrentStatus::csStartPending;

  // Set up before the service thread starts, so that a SIGTERM during OnStart becomes a request
  // instead of killing the process.
  SignalPipe::Install({SIGTERM, SIGINT, SIGUSR1});
  struct sigaction ign {};
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE; with SIGHUP
  // ignored, a closing terminal doesn't end the service.
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, nullptr);
  ::sigaction(SIGHUP, &ign, nullptr);

  service.thread_.reset(new TServiceThread(service));
  TServiceThread* thread = service.thread_.get();
  thread->Start();

  // Signals, queued work and the end of any thread (the service thread included, after its
  // finished flag is set) all wake the queue's descriptor, so an idle service sleeps here.
  while (!thread->Finished()) {
    pollfd fds[2] = {{SignalPipe::ReadFd(), POLLIN, 0}, {MainThreadQueueFd(), POLLIN, 0}};
    // Without a queue descriptor only the signal pipe is polled, and a timeout of 100 ms makes
    // sure queued work and the thread's end are still noticed.
    int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, fds[1].fd >= 0 ? -1 : 100);
    if (n > 0 && (fds[0].revents & POLLIN)) DispatchSignals(service);
    CheckSynchronize(0);
  }
  thread->WaitFor();

  // One deadline for all the threads together, not one each. CheckSynchronize keeps serving queued
  // work meanwhile, which an ending thread could be waiting for.
  auto deadline = std::chrono::steady_clock::now() + ThreadJoinTimeout;
  for (TThread* t : service.joinOnExit_) {
    while (!t->Finished() && std::chrono::steady_clock::now() < deadline) CheckSynchronize(50);
  }
  for (TThread* t : service.joinOnExit_)
    if (!t->Finished())
      service.LogMessage(fmt::format("{}: thread {} did not end within {} ms", service.Name(),
                                     t->ThreadName(), ThreadJoinTimeout.count()),
                         EVENTLOG_WARNING_TYPE);

  // Only the low byte of an exit status reaches the parent: a failure must not end as 0.
  int code = service.failed_ ? static_cast<int>(service.ErrCode & 0xFF) : 0;
  // An ErrCode of 256 has a low byte of 0 and becomes 1, while 258 ends as 2.
  if (service.failed_ && code == 0) code = 1;
  service.SetStatus(TCurrentStatus::csStopped);
  return code;
}

}  // namespace quor::plat
