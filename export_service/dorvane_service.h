// The export service Quor_Dorvane: starts and stops the supervising thread, keeps its event
// source, description and watchdog entry up to date, and writes its own start, stop, shutdown
// and installation entries.
#pragma once

#include "export_service/custom_thread.h"
#include "platform/service_app.h"

#include <cstdint>
#include <string>

namespace quor {

inline constexpr const char* kQuorDorvaneServiceName = "Quor_Dorvane";
inline constexpr const char* kQuorDorvaneServiceGUID = "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
inline constexpr std::int32_t kQuorDorvaneWatchdogState = 1;
inline constexpr std::int32_t kQuorDorvaneWatchdogProperties = 2;
inline constexpr const char* kQuorDorvaneDescription =
    "Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.";
inline constexpr std::uint32_t kQuorDorvaneStartEventID = 9001;
inline constexpr std::uint32_t kQuorDorvaneStopEventID = 9002;

class TQuor_Dorvane : public plat::TService {
 public:
  TQuor_Dorvane();

  // The watchdog entry of this service: added, or name and Properties renewed (State kept).
  static void RegisterService();
  static void UnRegisterService();
  void RegisterEventSource();

  void StartExport();
  void StopExport();

  // The supervising thread; null until the first start. Never freed by the service.
  TQuor_Dorvane_CustomThread* DidavaExportThread() const { return FDidavaExportThread; }

 private:
  void ServiceStart(bool& Started);
  void ServiceExecute();
  void ServiceStop(bool& Stopped);
  void ServiceShutdown();
  void ServiceBeforeInstall();
  void ServiceAfterInstall();
  void ServiceBeforeUninstall();
  void Log(const char* aFormat, std::uint16_t aType, std::uint32_t aID);

  TQuor_Dorvane_CustomThread* FDidavaExportThread = nullptr;
};

}  // namespace quor
