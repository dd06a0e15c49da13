#include "watchdog/wardmoor_service.h"

#include "foundation/common_settings.h"
#include "foundation/service_helper.h"
#include "foundation/service_threads.h"
#include "platform/eventlog.h"
#include "watchdog/real_seams.h"

namespace quor {

TQuor_Wardmoor::TQuor_Wardmoor(std::shared_ptr<IQuor_Wardmoor_MonitoredList> aList,
                               std::shared_ptr<IQuor_Wardmoor_ServiceControl> aControl,
                               const TQuor_Wardmoor_Timings& aTimings)
    : plat::TService(kQuorWardmoorServiceName),
      FList(aList ? std::move(aList) : MakeRegistryMonitoredList()),
      FControl(aControl ? std::move(aControl) : MakeToolsServiceControl(this)),
      FTimings(aTimings) {
  DisplayName = kQuorWardmoorServiceName;
  StartType = plat::SERVICE_AUTO_START;
  OnStart = [this](plat::TService&, bool& Started) { ServiceStart(Started); };
  OnStop = [this](plat::TService&, bool& Stopped) { ServiceStop(Stopped); };
  OnExecute = [this](plat::TService&) { ServiceExecute(); };
  // The watchdog does not enter itself in its own list: no install handlers.

  // Malformed entries of the list are found while the list's lock is held: the reporter writes
  // through a logger of its own and takes no snapshot. It outlives this object safely.
  auto logger = std::make_shared<TExtentedEventLogger>(Name());
  SetCommonSettingsProblemReporter([logger](const std::string& aProblem) {
    logger->LogMessage(FormatEventLogEntryText(logger->Name(), "Settings problem", aProblem),
                       plat::EVENTLOG_ERROR_TYPE, 0, 0);
  });
}

TQuor_Wardmoor::~TQuor_Wardmoor() {
  if (FMonitoringThread && !FMonitoringThread->Finished()) StopMonitoring();
}

void TQuor_Wardmoor::StartMonitoring() {
  TQuor_Services_ServiceHelper helper(*this);
  helper.SetDescription(kQuorWardmoorDescription);
  // Without the rights to register the source the watchdog still starts.
  helper.SetEventSource(Name(), "", 1, 7, /*aRaiseOnFailure=*/false);
  LogMessage(Name() + " start", plat::EVENTLOG_SUCCESS);
  if (FMonitoringThread && (FMonitoringThread->Terminating() || FMonitoringThread->Finished())) {
    FMonitoringThread->WaitFor();
    FMonitoringThread.reset();
  }
  if (!FMonitoringThread)
    FMonitoringThread =
        plat::MakeSharedThread<TQuor_Wardmoor_MainThread>(this, FList, FControl, FTimings);
  FMonitoringThread->Start();
}

void TQuor_Wardmoor::StopMonitoring() {
  if (auto thread = FMonitoringThread) {
    if (!thread->Terminating() && !thread->Finished()) {
      thread->Terminate();  // stops every monitored service, here
      ReportStatus();
    }
    // A pass of the polling thread may still be stopping a service it had just removed.
    thread->WaitFor();
  }
  LogMessage(Name() + " stop", plat::EVENTLOG_SUCCESS);
}

void TQuor_Wardmoor::ServiceStart(bool& Started) {
  StartMonitoring();
  Started = true;
}

void TQuor_Wardmoor::ServiceStop(bool& Stopped) {
  StopMonitoring();
  Stopped = true;
}

void TQuor_Wardmoor::ServiceExecute() {
  auto* thread = ServiceThread();
  // A control request or the end of the thread ends the wait: no need to wake every second.
  while (!thread->Terminated()) {
    thread->WaitForRequest(plat::INFINITE);
    thread->ProcessRequests(false);
  }
}

}  // namespace quor
