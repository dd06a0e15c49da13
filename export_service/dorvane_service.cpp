#include "export_service/dorvane_service.h"

#include "export_service/dorvane_supervisor.h"
#include "foundation/service_helper.h"

#include <fmt/format.h>

namespace quor {

TQuor_Dorvane::TQuor_Dorvane() : plat::TService(kQuorDorvaneServiceName) {
  DisplayName = kQuorDorvaneServiceName;
  StartType = plat::SERVICE_DEMAND_START;
  BeforeInstall = [this](plat::TService&) { ServiceBeforeInstall(); };
  AfterInstall = [this](plat::TService&) { ServiceAfterInstall(); };
  BeforeUninstall = [this](plat::TService&) { ServiceBeforeUninstall(); };
  OnExecute = [this](plat::TService&) { ServiceExecute(); };
  OnShutdown = [this](plat::TService&) { ServiceShutdown(); };
  OnStart = [this](plat::TService&, bool& Started) { ServiceStart(Started); };
  OnStop = [this](plat::TService&, bool& Stopped) { ServiceStop(Stopped); };
}

void TQuor_Dorvane::RegisterService() {
  TQuor_Services_ServiceHelper::RegisterMonitoredService(kQuorDorvaneServiceName, kQuorDorvaneServiceGUID,
                                                         kQuorDorvaneWatchdogState,
                                                         kQuorDorvaneWatchdogProperties);
}

void TQuor_Dorvane::UnRegisterService() {
  TQuor_Services_ServiceHelper::UnregisterMonitoredService(kQuorDorvaneServiceGUID);
}

void TQuor_Dorvane::RegisterEventSource() {
  TQuor_Services_ServiceHelper(*this).SetEventSource(Name(), "", 0, 7);
}

void TQuor_Dorvane::Log(const char* aFormat, std::uint16_t aType, std::uint32_t aID) {
  LogMessage(fmt::format(fmt::runtime(aFormat), DisplayName), aType, 0, aID);
}

void TQuor_Dorvane::StartExport() {
  // An entry the watchdog's list cannot hold (its own, malformed by hand) is no reason not to
  // export: the error names the entry and the value, and the service starts.
  try {
    RegisterService();
  } catch (const std::exception& e) {
    LogMessage(e.what(), plat::EVENTLOG_ERROR_TYPE, 0, 0);
  }
  TQuor_Services_ServiceHelper(*this).SetDescription(kQuorDorvaneDescription);
  RegisterEventSource();
  if (!FDidavaExportThread) {
    FDidavaExportThread = CreateDorvaneSupervisor(this);
    JoinOnExit(FDidavaExportThread);
  }
  FDidavaExportThread->Start();
  Log("{} start", plat::EVENTLOG_INFORMATION_TYPE, kQuorDorvaneStartEventID);
}

void TQuor_Dorvane::StopExport() {
  ReportStatus();
  // Also when the supervisor has ended by itself: its termination still clears the running bit
  // and ends every worker it left behind.
  if (FDidavaExportThread && !FDidavaExportThread->Terminated()) FDidavaExportThread->Terminate();
  TQuor_Services_ServiceHelper(*this).DeleteEventSource();
  Log("{} stop", plat::EVENTLOG_INFORMATION_TYPE, kQuorDorvaneStopEventID);
}

void TQuor_Dorvane::ServiceStart(bool& Started) {
  StartExport();
  Started = true;
}

void TQuor_Dorvane::ServiceExecute() {
  // A control request or the end of the thread ends the wait: nothing to look at in between.
  while (!ServiceThread()->Terminated()) {
    ServiceThread()->WaitForRequest(plat::INFINITE);
    ServiceThread()->ProcessRequests(false);
  }
}

void TQuor_Dorvane::ServiceStop(bool& Stopped) {
  StopExport();
  Stopped = true;
}

void TQuor_Dorvane::ServiceShutdown() {
  Log("{} shutdown", plat::EVENTLOG_INFORMATION_TYPE, 0);
  StopExport();
}

void TQuor_Dorvane::ServiceBeforeInstall() {
  UnRegisterService();
  Log("Install {}", plat::EVENTLOG_WARNING_TYPE, 0);
  TQuor_Services_ServiceHelper(*this).DeleteEventSource();
}

void TQuor_Dorvane::ServiceAfterInstall() {
  TQuor_Services_ServiceHelper(*this).SetDescription(kQuorDorvaneDescription);
  RegisterEventSource();
  Log("{} installed", plat::EVENTLOG_INFORMATION_TYPE, 0);
  RegisterService();
}

void TQuor_Dorvane::ServiceBeforeUninstall() { UnRegisterService(); }

}  // namespace quor
