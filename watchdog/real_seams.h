// The real list and service control of the watchdog's threads.
#pragma once

#include "platform/thread_service.h"
#include "watchdog/seams.h"

#include <memory>

namespace quor {

// The list of monitored services in the registry (a fresh read-only snapshot per call).
std::shared_ptr<IQuor_Wardmoor_MonitoredList> MakeRegistryMonitoredList();

// Starting and stopping through the service tools on the local computer. A refused update
// file is reported under aLog (the watchdog's service object).
std::shared_ptr<IQuor_Wardmoor_ServiceControl> MakeToolsServiceControl(
    plat::IServiceObject* aLog);

}  // namespace quor
