// Starting a service: its process, detached in its own session, under a small monitor process
// that stays its parent, reaps it and records its end in the status at once.
#pragma once

#include "platform/service_status.h"

#include <string>
#include <vector>

namespace quor::plat::status {

// Spawns the service under a monitor and records START_PENDING while `lock` is held.
ServiceStatus SpawnService(const StatusLock& lock, const std::vector<std::string>& args);

// For a process that starts services again and again (the watchdog): from the next start on,
// one monitor is kept ready, waiting for the start after it, so that a start only wakes it
// instead of making two new processes before the service's own. The ready monitor is the
// program quor-service-monitor beside this process's executable (without it, every start
// makes its monitor as before), started by vfork and exec: it shares no memory with this
// process, so keeping it costs this process no copy-on-write faults. It holds none of this
// process's descriptors but its socket, and ends when this process does (or when `keep` is
// set false again).
void KeepServiceMonitorReady(bool keep = true);

// The ready monitor's main: waits on `sock` for one start request, starts the service, reports
// it, waits for the go, reaps the service and records its end.
[[noreturn]] void RunServiceMonitorProgram(int sock);

}  // namespace quor::plat::status
