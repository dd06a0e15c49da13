// Starting a service: its process, detached in its own session, under a small monitor process
// that stays its parent, reaps it and records its end in the status at once.
#pragma once

#include "platform/service_status.h"

#include <string>
#include <vector>

namespace quor::plat::status {

// Spawns the service under a monitor and records START_PENDING while `lock` is held.
ServiceStatus SpawnService(const StatusLock& lock, const std::vector<std::string>& args);

}  // namespace quor::plat::status
