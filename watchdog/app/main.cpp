// QuorWardmoor: the service watchdog's program. The command line picks one mode (see
// watchdog/command_line.h); without a mode switch the program is the service "Quor_Wardmoor".
#include "foundation/common_settings.h"
#include "foundation/services_tools.h"
#include "platform/exception.h"
#include "platform/program_module.h"
#include "platform/service_app.h"
#include "platform/service_control.h"
#include "platform/service_spawn.h"
#include "platform/sqlite_access.h"
#include "watchdog/app/windows_module.h"
#include "watchdog/command_line.h"
#include "watchdog/wardmoor_service.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quor;

// Sets or clears the monitoring bit of every entry the value selects; the list is saved even
// when nothing matched.
void SetMonitoring(const std::string& aValue, bool aEnable) {
  auto settings = CreateCommonSettings(false);
  auto items = settings->GetServiceItems();
  for (int i = 0; i < items->Count(); ++i) {
    auto item = items->GetItem(i);
    if (MatchesAnyOf(aValue, item->GetServiceName()))
      item->SetState(MonitoringState(item->GetState(), aEnable));
  }
  settings->Save();
}

// A window mode, from the window module beside the program (QUOR_WINDOWS_MODULE, set by the
// build); only these modes load Qt.
int RunWindowMode(const char* entry, int argc, char** argv) {
  using Mode = decltype(QuorWardmoorHelpMode);
  return plat::ModuleFunction<Mode>(plat::BesideExecutable(QUOR_WINDOWS_MODULE), entry,
                                     plat::kWindowsModuleBuild)(argc, argv);
}

int Run(int argc, char** argv) {
  const TParamList params(argv + (argc > 0 ? 1 : 0), argv + argc);
  TQuor_Services_Tools::SetCommandLine(params);
  const auto cmd = ChooseWardmoorMode(params);
  switch (cmd.Mode) {
    case TQuorWardmoor_Mode::wmHelp:
      return RunWindowMode("QuorWardmoorHelpMode", argc, argv);
    case TQuorWardmoor_Mode::wmStop:
      TQuor_Services_Tools::ServiceStop(kQuorWardmoorServiceName, "", false, {}, {});
      return 0;
    case TQuorWardmoor_Mode::wmStart: {
      // ServiceStart leaves a stopping service alone: it would not run afterwards. One that has
      // stopped since ServiceStart looked is started after all.
      for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        if (TQuor_Services_Tools::ServiceStart(kQuorWardmoorServiceName, "", {}, {}, &failure)) return 0;
        if (failure) std::rethrow_exception(failure);
        const auto state =
            plat::ServiceControlManager::Open().OpenService(kQuorWardmoorServiceName).QueryStatus().CurrentState;
        if (state == plat::SERVICE_STOP_PENDING || (state == plat::SERVICE_STOPPED && attempt > 0))
          throw plat::EServiceControlError(plat::ServiceErrors::AlreadyRunning,
                                           std::string(kQuorWardmoorServiceName) +
                                               " is still stopping: start it once it has stopped.");
        if (state != plat::SERVICE_STOPPED) return 0;
      }
    }
    case TQuorWardmoor_Mode::wmDisable:
      SetMonitoring(cmd.Value, false);
      return 0;
    case TQuorWardmoor_Mode::wmEnable:
      SetMonitoring(cmd.Value, true);
      return 0;
    case TQuorWardmoor_Mode::wmConfig:
      return RunWindowMode("QuorWardmoorOverviewMode", argc, argv);
    case TQuorWardmoor_Mode::wmService:
      break;
  }
  // The watchdog's threads (a keeper per service) wait nearly all the time: one heap serves
  // them all, where an arena of its own per thread would keep each one's freed memory apart.
  ::mallopt(M_ARENA_MAX, 1);
  plat::UseSmallSqliteMemory();
  // The watchdog restarts services: each restart wakes a monitor made beforehand.
  plat::status::KeepServiceMonitorReady();
  plat::Application().AddService(std::make_unique<TQuor_Wardmoor>());
  return plat::Application().Run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // What the run time does with an exception nobody handled: report it and end.
    std::fprintf(stderr, "%s: %s\n", ExceptionClassName(e), e.what());
    return 1;
  }
}
