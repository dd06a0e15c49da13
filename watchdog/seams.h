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
  // Between two passes over the list when the list offers no wait for its change, and after a
  // pass that failed; otherwise the polling thread sleeps until the list may have changed.
  std::uint32_t PollIntervalMSec = 500;
  // After a start request or a failed check of one keeper. While the service's process runs,
  // the keeper instead waits for that process to end, and checks at once when it has.
  std::uint32_t CheckIntervalMSec = 1000;
};

// Starting and stopping one monitored service.
class IQuor_Wardmoor_ServiceControl {
 public:
  virtual ~IQuor_Wardmoor_ServiceControl() = default;

  // When the service is neither running nor starting nor stopping: installs a pending update
  // of its executable, then requests the start. True when a start request was made and succeeded,
  // false when none was needed. Throws when the service cannot be reached or the start
  // request failed.
  virtual bool StartService(const std::string& aServiceName) = 0;

  // The stop sequence, killing the process at its end when asked. Returns only when the
  // service is stopped or its process has ended; throws otherwise.
  virtual void StopService(const std::string& aServiceName, bool aKillIfNecessary) = 0;

  // The service's process when the service is running, starting or stopping; nullopt
  // otherwise or when it cannot be told. A keeper waits for it to end rather than waking every
  // second (or starting a service that is still stopping, which is refused).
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
  // Malformed (its values cannot be read, State and Properties are 0): what it asks for is
  // unknown, so its service is neither started nor stopped for it.
  bool Malformed = false;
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
  // Every entry, in list order, the malformed ones among them. Throws when the list cannot be
  // read.
  virtual std::vector<TQuor_Wardmoor_Entry> ReadEntries() = 0;
  // The entry with that GUID; nullopt when it is not listed (any more).
  virtual std::optional<TQuor_Wardmoor_KeeperData> FindEntry(const std::string& aGUID) = 0;
  // A stamp that changes whenever the list may have changed; 0 when there is none (then every
  // pass reads the list). Read before ReadEntries.
  virtual std::uint64_t ChangeStamp() { return 0; }
  // Blocks until the stamp may differ from aStamp (a change in any process) or aWakeFd becomes
  // readable. False at once when the list offers no such wait; the caller then polls. Throws
  // when the list cannot be reached.
  virtual bool WaitForChange(std::uint64_t aStamp, int aWakeFd) {
    (void)aStamp;
    (void)aWakeFd;
    return false;
  }
};

}  // namespace quor
