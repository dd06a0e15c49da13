// The service control manager: installed services, their status, start and controls.
//
// Daemonless: every call works on shared state in the machine store, so it works without an
// init system (CI, containers). A service's configuration is the registry key HKLM
// "SYSTEM\CurrentControlSet\Services\<name>" (ImagePath, DisplayName, Start, Type, ErrorControl,
// ObjectName, Description); only keys there holding ImagePath and Type are services. Its
// runtime status (state, controls accepted, exit codes, process id and the process's start
// time, a pending control) is a small file under <machine store>/services, replaced atomically
// under a lock file.
//
// Guarantees:
//   - A status whose process is gone, or whose process id now names a process with another
//     start time, reads as SERVICE_STOPPED with process id 0 (a killed service reads stopped
//     at once).
//   - Start spawns the ImagePath (program and arguments, no shell) in its own session, stdio on
//     /dev/null, working folder "/", QUOR_ROOT passed on. A monitor process stays its parent,
//     reaps it and records SERVICE_STOPPED with the exit code the moment it ends. A start whose
//     status cannot be recorded ends the spawned process before it fails: nothing runs
//     untracked.
//   - A service with a status record can be opened, queried and stopped while the registry
//     cannot be read (a damaged hive); what needs its configuration fails with the registry's
//     error, which names the hive file.
//   - Stop goes to the recorded process only (pidfd after the start-time check) as SIGTERM;
//     shutdown and interrogate are written to the status and the process is woken with SIGUSR1.
//   - Failures raise EServiceControlError with the Windows error number.
// Names compare without regard to case. Nothing is cached: every call reads the shared state.
#pragma once

#include "platform/exception.h"
#include "platform/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::plat {

// Service type, states, controls and accepted controls: the Windows numbers.
inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 0x1;
inline constexpr std::uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x4;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr std::uint32_t SERVICE_BOOT_START = 0;
inline constexpr std::uint32_t SERVICE_SYSTEM_START = 1;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;

inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;

// Windows error numbers the layer reports.
struct ServiceErrors {
  static constexpr std::uint32_t FileNotFound = 2;            // ERROR_FILE_NOT_FOUND
  static constexpr std::uint32_t AccessDenied = 5;            // ERROR_ACCESS_DENIED
  static constexpr std::uint32_t InvalidParameter = 87;       // ERROR_INVALID_PARAMETER
  static constexpr std::uint32_t DiskFull = 112;              // ERROR_DISK_FULL
  static constexpr std::uint32_t InvalidName = 123;           // ERROR_INVALID_NAME
  static constexpr std::uint32_t BadExeFormat = 193;          // ERROR_BAD_EXE_FORMAT
  static constexpr std::uint32_t InvalidServiceControl = 1052;
  static constexpr std::uint32_t RequestTimeout = 1053;       // ERROR_SERVICE_REQUEST_TIMEOUT
  static constexpr std::uint32_t AlreadyRunning = 1056;       // ERROR_SERVICE_ALREADY_RUNNING
  static constexpr std::uint32_t ServiceDisabled = 1058;
  static constexpr std::uint32_t DoesNotExist = 1060;         // ERROR_SERVICE_DOES_NOT_EXIST
  static constexpr std::uint32_t CannotAcceptControl = 1061;
  static constexpr std::uint32_t NotActive = 1062;            // ERROR_SERVICE_NOT_ACTIVE
  static constexpr std::uint32_t ServiceSpecificError = 1066;
  static constexpr std::uint32_t ProcessAborted = 1067;
  static constexpr std::uint32_t MarkedForDelete = 1072;      // ERROR_SERVICE_MARKED_FOR_DELETE
  static constexpr std::uint32_t Exists = 1073;               // ERROR_SERVICE_EXISTS
  static constexpr std::uint32_t FileCorrupt = 1392;          // ERROR_FILE_CORRUPT: a damaged status record
  static constexpr std::uint32_t ServerUnavailable = 1722;    // RPC_S_SERVER_UNAVAILABLE
};

// The system's text for an error number ("The specified service does not exist as an installed
// service."); "Unknown error <n>." for numbers the layer does not use.
std::string ServiceErrorText(std::uint32_t code);

// A failed call: ErrorCode() is the Windows number, the message its text.
class EServiceControlError : public quor::Exception {
 public:
  explicit EServiceControlError(std::uint32_t code)
      : quor::Exception(ServiceErrorText(code)), code_(code) {}
  EServiceControlError(std::uint32_t code, const std::string& message)
      : quor::Exception(message), code_(code) {}
  const char* ClassName() const noexcept override { return "EServiceControlError"; }
  std::uint32_t ErrorCode() const noexcept { return code_; }

 private:
  std::uint32_t code_;
};

// SERVICE_STATUS_PROCESS, plus the process's start time (clock ticks since boot).
struct ServiceStatus {
  std::uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t CurrentState = SERVICE_STOPPED;
  std::uint32_t ControlsAccepted = 0;
  std::uint32_t Win32ExitCode = 0;
  std::uint32_t ServiceSpecificExitCode = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
  std::uint32_t ProcessId = 0;
  std::uint32_t ServiceFlags = 0;
  std::uint64_t ProcessStartTime = 0;
};

// QUERY_SERVICE_CONFIG.
struct ServiceConfig {
  std::uint32_t ServiceType = SERVICE_WIN32_OWN_PROCESS;
  std::uint32_t StartType = SERVICE_DEMAND_START;
  std::uint32_t ErrorControl = SERVICE_ERROR_NORMAL;
  std::string BinaryPathName;
  std::string LoadOrderGroup;
  std::uint32_t TagId = 0;
  std::string Dependencies;
  std::string ServiceStartName = "LocalSystem";
  std::string DisplayName;
};

// One installed service. Holds only its name: every call reads and writes the shared state, so
// a handle never goes stale and may outlive the manager that opened it.
class ServiceHandle {
 public:
  // The name as installed (the registry key's own case).
  const std::string& Name() const { return name_; }

  ServiceStatus QueryStatus() const;
  ServiceConfig QueryConfig() const;
  // The "Description" value; empty when there is none.
  std::string QueryDescription() const;
  void SetDescription(const std::string& description) const;

  // Starts the service: AlreadyRunning when its status is live, ServiceDisabled for start type
  // 4; when the program cannot be started, the error names it: FileNotFound (missing, or not
  // named by an absolute path), AccessDenied (not executable), BadExeFormat (neither a program
  // nor a script beginning with "#!"). Returns the recorded START_PENDING status with the new
  // process id. A program that has not reported as a service (ServiceStatusReporter::Claim,
  // which the service framework makes first) within 30 s of its start is ended, recorded
  // STOPPED with RequestTimeout.
  ServiceStatus Start() const;

  // Sends a control and returns the status after it. Stop: SIGTERM to the recorded process,
  // recorded as STOP_PENDING; shutdown, interrogate: written to the status, SIGUSR1.
  // NotActive when the service is stopped; CannotAcceptControl / InvalidServiceControl when it
  // does not accept the control now / at all.
  ServiceStatus Control(std::uint32_t control) const;

  // Uninstalls. A service whose process still runs is marked for deletion and goes when it
  // has stopped; until then opening it fails with MarkedForDelete.
  void Delete() const;

  // The service's process, held by id and start time; nullopt when it has none.
  std::optional<ProcessHandle> OpenProcess() const;

 private:
  friend class ServiceControlManager;
  explicit ServiceHandle(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

class ServiceControlManager {
 public:
  // `machine` empty (or this host's name) means this computer; anything else fails with
  // ServerUnavailable.
  static ServiceControlManager Open(const std::string& machine = {});

  // DoesNotExist for an unknown name, MarkedForDelete for one marked for deletion. When the
  // registry cannot be read: a handle under the given name if the service has a status record,
  // else the registry's error.
  ServiceHandle OpenService(const std::string& name) const;

  // Installs a service of its own process. Exists when the name is taken (MarkedForDelete when
  // the old one is still going); AccessDenied when the registry cannot be written.
  ServiceHandle CreateService(const std::string& name, const std::string& displayName,
                              const std::string& binaryPath,
                              std::uint32_t startType = SERVICE_DEMAND_START) const;

  // Every installed service, in the registry's order (case-insensitive). A registry that
  // cannot be read raises its error (naming the hive file), never an empty list.
  std::vector<std::string> ServiceNames() const;

 private:
  ServiceControlManager() = default;
};

// The registry path of a service's configuration key (relative to HKLM).
std::string ServiceKeyPath(const std::string& name);

// The service process's side: its own status in the store.
//
// A process running as a service claims the status (refused with AlreadyRunning while another
// live process is recorded), reports its states, takes the controls written for it (shutdown,
// interrogate) and records STOPPED when it ends. Reports never change the status of another
// process: once a newer instance has claimed the service, an old one's reports are dropped.
class ServiceStatusReporter {
 public:
  explicit ServiceStatusReporter(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  // Records this process as the service's process, START_PENDING.
  void Claim();
  // Records `status` (process id and start time are this process's). False when another
  // process has claimed the service meanwhile.
  bool Report(const ServiceStatus& status);
  // The pending control written by Control (shutdown, interrogate), cleared; 0 when none.
  std::uint32_t TakeControl();

 private:
  std::string name_;
};

}  // namespace quor::plat
