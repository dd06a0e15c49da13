// Command-line switch tests and starting, stopping and updating services through the service
// control layer (platform/service_control.h), for both programs.
//
// Every operation opens what it needs and closes it within the call; nothing is cached. The
// stop sequence blocks its caller: stop requests while the service reports running or starting
// (a bounded number; a starting service refuses them and is asked again as soon as it runs),
// waits while it reports stop-pending or still starting (bounded; one that comes to run
// meanwhile is asked to stop at once), then, when asked, ends the process
// that was running when the stop began (held by pidfd and start time from the first step, so a
// reused process id is never hit). Timings are injectable for tests and for callers that must
// end a wait early.
#pragma once

#include "foundation/toolbox.h"
#include "platform/exception.h"
#include "platform/guid.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace quor {

// Derives directly from the platform's base exception; raised through RaiseIt.
class EQuorServiceException : public quor::Exception {
 public:
  using quor::Exception::Exception;
  const char* ClassName() const noexcept override { return "EQuorServiceException"; }
  [[noreturn]] static void RaiseIt(const std::string& aMessage) { throw EQuorServiceException(aMessage); }
  template <typename... Args>
  [[noreturn]] static void RaiseIt(fmt::format_string<Args...> aMessage, Args&&... Args_) {
    throw EQuorServiceException(fmt::format(aMessage, std::forward<Args>(Args_)...));
  }
};

// A parameterless procedure; an empty one is skipped.
using TServiceProc = std::function<void()>;

// The steps of ServiceStop.
struct TServiceStopTimings {
  // Between two stop requests while the service reports running, and their bound.
  std::chrono::milliseconds StopRequestInterval{2000};
  int MaxStopRequests = 10;
  // Between two checks while the service reports stop-pending, and their bound.
  std::chrono::milliseconds WaitInterval{3000};
  int WaitCount = 10;
  // How to pause; empty: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> Sleep;
};

class TQuor_Services_Tools : public TToolbox {
 public:
  // ---- Switches ("-", "/" or "\" then the name, any case, nothing after it) ----
  static bool ConfigMode();          // "CONFIGSERVER" or "CONFIGSERVICE"
  static bool QuorRegisterMode();    // "QUORREG"
  static bool QuorUnregisterMode();  // "QUORUNREG"
  // Whether the process's command line holds the switch.
  static bool FindSwitch(const std::string& aName);
  // The parameters the switch tests see (argv without the program); by default the process's
  // own (/proc/self/cmdline). Tests and programs may set them.
  static void SetCommandLine(std::vector<std::string> aParams);
  static std::vector<std::string> CommandLine();

  // ---- Services ----
  // Installs a pending update file "<executable without extension>.upd" over the service's
  // executable when it is newer (by file version, then modification time), or in its place when
  // the executable is missing, keeping the executable's mode and taking the update's
  // modification time. Returns why it was not installed (the update file and the reason, for an
  // error entry of the caller), empty when it was or nothing was due; raises only when the
  // service cannot be opened.
  // Refused: an update file that is a symbolic link, belongs to another user than root and the
  // owner of the file it replaces, is writable by others than its owner and root, or lies in a
  // folder others can write, and one the version reader cannot read (cut short, not a program)
  // or one beside an installed executable it cannot read; the installed executable then starts.
  // A program with a window module "<executable>-windows.so" beside it (or with a pending
  // module update) is updated as a pair with the module's update "<executable>-windows.upd",
  // under the same checks, which must be the module built with the executable's update (the
  // build id that update records; update files stay after their install, so one may be left
  // from an earlier pair). Without it, or with one of another build, nothing is installed.
  // Both files are copied beside their targets first (synced); only when both copies are whole
  // are they renamed over their targets, the module first. A copy that fails (a full disk)
  // leaves both files as they were and names the update that could not be copied, its target
  // and the system's reason; it is tried again at the next call. The copies have no name until
  // they are placed where the file system allows it; named copies that an install killed before
  // their rename left behind (".<file>.quor-XXXXXX" beside each target) are removed by the next
  // install.
  static std::string CheckServiceUpdate(const std::string& aServiceName);

  // When the service is neither running nor start-pending nor stop-pending (or its status
  // cannot be read): aBeforeStartProc, the start request, aAfterStartProc. True when a start
  // request was made and succeeded. aStartFailure (when given) receives the start request's
  // failure.
  static bool ServiceStart(const std::string& aServiceName, const std::string& aMachine,
                           const TServiceProc& aBeforeStartProc,
                           const TServiceProc& aAfterStartProc,
                           std::exception_ptr* aStartFailure = nullptr);

  // The stop sequence (see the file comment). True when the service reports stopped at the
  // end or its process was ended.
  static bool ServiceStop(const std::string& aServiceName, const std::string& aMachine,
                          bool aKillIfNecessary, const TServiceProc& aBeforeStopProc,
                          const TServiceProc& aAfterStopProc);
  static bool ServiceStop(const std::string& aServiceName, const std::string& aMachine,
                          bool aKillIfNecessary, const TServiceProc& aBeforeStopProc,
                          const TServiceProc& aAfterStopProc, const TServiceStopTimings& aTimings);
  // The timings ServiceStop uses without explicit ones (tests shorten them process-wide).
  static void SetStopTimings(const TServiceStopTimings& aTimings);
  static TServiceStopTimings StopTimings();

  // The service's process id; 0 when it has no process.
  static std::uint32_t ServiceProcessID(const std::string& aServiceName, const std::string& aMachine);
  // The service has a process id other than 0 and that process runs.
  static bool ServiceProcessRunning(const std::string& aServiceName);
  // A process with that id runs (never true for 0: Linux has no such process).
  static bool ServiceProcessRunning(std::uint32_t aServiceProcessID);

  // ---- Texts ----
  static bool IsGUID(const std::string& aValue);
  // With a Rijndael encoder keyed by aKeyString and the SHA-256 digest.
  static std::string EncryptString(const std::string& aSource, const std::string& aKeyString);
  static std::string DecryptString(const std::string& aSource, const std::string& aKeyString);
  // One level of quoting removed: a text of at least two characters that begins and ends with
  // aQuote gives what lies between, each doubled aQuote made single and a lone one dropped;
  // any other text comes back unchanged.
  static std::string DequotedString(const std::string& aText, char aQuote);

  // -1 when the first file is older than the second, 0 when equal, +1 when newer: by file
  // version, then by modification time (UTC). A file without a version record counts as
  // 0.0.0.0; one whose time cannot be read counts as the oldest. A file the version reader
  // cannot load raises its error.
  static int CompareFilesByVersionAndFileDate(const std::string& aFileName1,
                                              const std::string& aFileName2);

  // ---- The process-wide client lock (threads of this process; recursive) ----
  static bool LockClient();
  static plat::TGUID LockMutexName();
  static void UnLockClient();
};

}  // namespace quor
