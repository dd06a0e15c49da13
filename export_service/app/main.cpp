// Quor_Dorvane: the export service program. The command line picks one of four modes, the
// first that holds deciding: the settings window ("CONFIGSERVER"/"CONFIGSERVICE"), entering
// ("QUORREG") or removing ("QUORUNREG") the service in the watchdog's list, or the service
// itself (which also installs and uninstalls with "/INSTALL" and "/UNINSTALL").
#include "export_service/app/windows_module.h"
#include "export_service/dorvane_service.h"
#include "foundation/application_params.h"
#include "foundation/services_tools.h"
#include "platform/exception.h"
#include "platform/program_module.h"
#include "platform/service_app.h"
#include "terminal_client/terminal_client.h"

#include <malloc.h>

#include <cstdio>
#include <memory>

using namespace quor;

namespace {

// The settings window, from the window module beside the program (QUOR_WINDOWS_MODULE, set by
// the build); only this mode loads Qt.
int RunSettingsWindow(int argc, char** argv) {
  return plat::ModuleFunction<decltype(QuorDorvaneSettingsWindowMode)>(
      plat::BesideExecutable(QUOR_WINDOWS_MODULE), "QuorDorvaneSettingsWindowMode",
      plat::kWindowsModuleBuild)(argc, argv);
}

int Run(int argc, char** argv) {
  // In every mode, before any thread runs: the start parameters and the private temporary
  // folder (it changes the environment).
  TApplicationParamList::ApplicationParamList();
  // Remote-session detection and the terminal client's state; opens no channel.
  InitializeTerminalClient();
  if (TQuor_Services_Tools::ConfigMode()) return RunSettingsWindow(argc, argv);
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
