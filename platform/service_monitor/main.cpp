// quor-service-monitor: the ready monitor that a service supervisor keeps (see
// platform/service_spawn.h). Started with its socket as descriptor 3; not for direct use.
#include "platform/service_spawn.h"

int main() { quor::plat::status::RunServiceMonitorProgram(3); }
