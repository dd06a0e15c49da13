// Starting a service: its process, detached in its own session, under a small monitor process
// that stays its parent, reaps it and records its end in the status at once (after ending what
// the service left running in its session: SIGTERM, SIGKILL 5 seconds later). The monitor is
// the program quor-service-monitor beside this process's executable (platform/service_monitor);
// without it a start fails with FileNotFound, naming the file.
#pragma once

#include "platform/service_status.h"

#include <chrono>
#include <string>
#include <vector>

namespace quor::plat::status {

// Starts the service `name` under a monitor when its status allows it, and records
// START_PENDING: the monitor takes the service's status lock, refuses the start as the record
// says (AlreadyRunning, or FileCorrupt naming the file), spawns, and lets go of the lock once
// the start is recorded.
ServiceStatus SpawnService(const std::string& name, const std::vector<std::string>& args);

// After a start, with its lock released: makes the next start's monitor where one is kept
// ready (KeepServiceMonitorReady), so that neither that start nor this one waits for it.
void PrepareServiceMonitor();

// For a process that starts services again and again (the watchdog): from the next start on,
// one monitor is kept ready, waiting for the start after it, so that a start only wakes it
// instead of making a process before the service's own. It ends when this process does (or
// when `keep` is set false again).
void KeepServiceMonitorReady(bool keep = true);

// The time a service's program has to report as a service before its monitor ends it
// (kServiceStartTimeoutMSec); for the starts this process makes from now on. Tests shorten it.
void SetServiceStartTimeout(std::chrono::milliseconds timeout);

}  // namespace quor::plat::status
