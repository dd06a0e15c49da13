// Installs a service and enters it in the watchdog's list, for scripts that set up a store:
//   register_monitored_service NAME IMAGE_PATH STATE PROPERTIES [DESCRIPTION]
#include "foundation/service_helper.h"
#include "platform/guid.h"
#include "platform/service_control.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s NAME IMAGE_PATH STATE PROPERTIES [DESCRIPTION]\n", argv[0]);
    return 2;
  }
  try {
    auto svc = quor::plat::ServiceControlManager::Open().CreateService(argv[1], argv[1], argv[2]);
    if (argc > 5) svc.SetDescription(argv[5]);
    quor::TQuor_Services_ServiceHelper::RegisterMonitoredService(
        argv[1], quor::plat::GUIDToString(quor::plat::CreateGUID()), std::stoi(argv[3]), std::stoi(argv[4]));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "register_monitored_service: %s\n", e.what());
    return 1;
  }
}
