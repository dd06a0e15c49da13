// The watchdog's service object "Quor_Wardmoor": starts the polling thread when the service
// starts, and at its stop terminates it, which stops every monitored service, before it writes
// its own stop entry.
#pragma once

#include "platform/service_app.h"
#include "watchdog/seams.h"
#include "watchdog/threads.h"

#include <memory>

namespace quor {

inline constexpr const char* kQuorWardmoorServiceName = "Quor_Wardmoor";
inline constexpr const char* kQuorWardmoorDescription =
    "Überwacht die Ausführung der einzelnen Quor-Services.";

class TQuor_Wardmoor : public plat::TService {
 public:
  // Without seams the service uses the real list and the service tools.
  explicit TQuor_Wardmoor(std::shared_ptr<IQuor_Wardmoor_MonitoredList> aList = nullptr,
                          std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl = nullptr,
                          const TQuor_Wardmoor_Timings& aTimings = {});
  ~TQuor_Wardmoor() override;

  // Description, event source, start entry, then the polling thread (a new one when an
  // earlier one has ended: a thread is never started twice).
  void StartMonitoring();
  // Terminates the polling thread (stopping every monitored service in this thread), waits
  // until it and its keepers have ended, then writes the stop entry.
  void StopMonitoring();

  // The running polling thread (tests).
  std::shared_ptr<TQuor_Wardmoor_MainThread> MonitoringThread() const { return FMonitoringThread; }

 private:
  void ServiceStart(bool& Started);
  void ServiceStop(bool& Stopped);
  void ServiceExecute();

  std::shared_ptr<IQuor_Wardmoor_MonitoredList> FList;
  std::shared_ptr<IQuor_Wardmoor_ServiceControl> FControl;
  TQuor_Wardmoor_Timings FTimings;
  std::shared_ptr<TQuor_Wardmoor_MainThread> FMonitoringThread;
};

}  // namespace quor
