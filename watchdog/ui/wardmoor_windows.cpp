/*
 * Both modes run through the template RunGuardedWindow and differ just in the guard and form they
 * name, so start-up, exit code and guard release stay alike.
 */
#include "watchdog/ui/wardmoor_windows.h"

#include "foundation/custom_run_once.h"
#include "watchdog/ui/help_form.h"
#include "watchdog/ui/overview_form.h"
#include "watchdog/ui/window_support.h"

namespace quor::wardmoor {

int RunHelpMode(int argc, char** argv) {
  return RunGuardedWindow<TQuorWardmoor_HelpRunOnce, TQuorWardmoor_HelpForm>(argc, argv);
}

int RunOverviewMode(int argc, char** argv) {
  return RunGuardedWindow<TQuorWardmoor_UIRunOnce, TQuor_Wardmoor_OverviewForm>(argc, argv);
}

}  // namespace quor::wardmoor
