// Quor_Dorvane: the export service program. The command line picks one of four modes, the
// first that holds deciding: the settings window ("CONFIGSERVER"/"CONFIGSERVICE"), entering
// ("QUORREG") or removing ("QUORUNREG") the service in the watchdog's list, or the service
// itself (which also installs and uninstalls with "/INSTALL" and "/UNINSTALL").
#include "export_service/dorvane_service.h"
#include "foundation/application_params.h"
#include "foundation/custom_run_once.h"
#include "foundation/services_tools.h"
#include "platform/exception.h"
#include "platform/service_app.h"

#include <malloc.h>

#include <cstdio>
#include <memory>

using namespace quor;

namespace {

// The settings window is not part of this build: the mode still takes its single-instance
// guard (a second start finds the first and ends), then ends with a message.
int ConfigServiceMode() {
  if (TQuor_Dorvane_UIRunOnce::ActivateUI()) return 0;
  TQuor_Dorvane_UIRunOnce::ApplicationAddAtom();
  std::fprintf(stderr, "Das Einstellungsfenster von Quor_Dorvane ist in dieser Ausgabe nicht enthalten.\n");
  TQuor_Dorvane_UIRunOnce::ApplicationDeleteAtom();
  return 1;
}

int Run(int argc, char** argv) {
  // In every mode, before any thread runs: the start parameters and the private temporary
  // folder (it changes the environment).
  TApplicationParamList::ApplicationParamList();
  if (TQuor_Services_Tools::ConfigMode()) return ConfigServiceMode();
  if (TQuor_Services_Tools::QuorRegisterMode()) {
    TQuor_Dorvane::RegisterService();
    return 0;
  }
  if (TQuor_Services_Tools::QuorUnregisterMode()) {
    TQuor_Dorvane::UnRegisterService();
    return 0;
  }
  plat::Application().AddService(std::make_unique<TQuor_Dorvane>());
  return plat::Application().Run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  // The service runs three mostly idle threads per connection; per-thread malloc arenas would
  // keep about half a megabyte each (60 MB with 100 connections instead of 25).
  mallopt(M_ARENA_MAX, 2);
  int code = 1;
  try {
    code = Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", ExceptionClassName(e), e.what());
    code = 1;
  }
  plat::ExitProcessNow(code);
}
