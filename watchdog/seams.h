// What the watchdog's threads need from the world outside the process, as small interfaces.
//
// The program wires the real ones (the service tools and the registry list, see
// watchdog/real_seams.h); unit tests pass fakes and short timings, so the threads' policy is
// tested without real services.
#pragma once

#include "platform/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor {

// Pauses of the polling thread and the keepers.
struct TQuor_Wardmoor_Timings {
  std::uint32_t PollIntervalMSec = 500;    // between two passes over the list
  std::uint32_t CheckIntervalMSec = 1000;  // between two checks of one keeper
  // While the service's process runs, a keeper waits for that process to end (a check then
  // follows at once) instead of checking every second; it checks again at least this often.
  std::uint32_t RunningRecheckMSec = 30000;
};

// Starting and stopping one monitored service.
class IQuor_Wardmoor_ServiceControl {
 public:
  virtual ~IQuor_Wardmoor_ServiceControl() = default;

  // When the service is neither running nor starting: installs a pending update of its
  // executable, then requests the start. True when a start request was made and succeeded,
  // false when none was needed. Throws when the service cannot be reached or the start
  // request failed.
  virtual bool StartService(const std::string& aServiceName) = 0;

  // The stop sequence, killing the process at its end when asked. Returns only when the
  // service is stopped or its process has ended; throws otherwise.
  virtual void StopService(const std::string& aServiceName, bool aKillIfNecessary) = 0;

  // The service's process when the service is running or starting; nullopt otherwise or when
  // it cannot be told. A keeper waits for it to end rather than waking every second.
  virtual std::optional<plat::ProcessHandle> RunningProcess(const std::string& aServiceName) {
    (void)aServiceName;
    return std::nullopt;
  }
};

// One entry of the list of monitored services as the watchdog reads it.
struct TQuor_Wardmoor_Entry {
  std::string GUID;  // braced upper-case text, the key of the entry
  std::int32_t State = 0;
  std::int32_t Properties = 0;
};

// What a keeper needs of its entry.
struct TQuor_Wardmoor_KeeperData {
  std::string ServiceName;  // deciphered
  std::int32_t Properties = 0;
};

// The list of monitored services; each call reads a fresh read-only snapshot.
class IQuor_Wardmoor_MonitoredList {
 public:
  virtual ~IQuor_Wardmoor_MonitoredList() = default;
  // Every entry, in list order. Throws when the list cannot be read.
  virtual std::vector<TQuor_Wardmoor_Entry> ReadEntries() = 0;
  // The entry with that GUID; nullopt when it is not listed (any more).
  virtual std::optional<TQuor_Wardmoor_KeeperData> FindEntry(const std::string& aGUID) = 0;
  // A stamp that changes whenever the list may have changed; 0 when there is none (then every
  // pass reads the list). Read before ReadEntries.
  virtual std::uint64_t ChangeStamp() { return 0; }
};

}  // namespace quor
