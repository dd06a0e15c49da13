// Whether the system is going down, as its init system tells. A service's stop request arrives
// as SIGTERM whether an administrator stops the service or the system shuts down; this tells the
// two apart where the init system says so.
//
// Detected: systemd's manager state (what `systemctl is-system-running` prints) "stopping",
// asked through the systemd library over the manager's private socket (root) or the system bus,
// with a bound of one second. Nothing is told (and so no shutdown) without systemd as the init
// system, without its library, or without an answer. No program is started.
//
// QUOR_TEST_INIT_STATE, when set, stands in for the manager's state (tests).
#pragma once

#include <optional>
#include <string>

namespace quor::plat {

// The init system's state ("running", "stopping", ...); none when it cannot be told.
std::optional<std::string> InitSystemState();

// InitSystemState() is "stopping".
bool IsSystemShuttingDown();

}  // namespace quor::plat
