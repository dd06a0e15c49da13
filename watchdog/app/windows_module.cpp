/*
 * Exports the two window modes under unmangled C names, so the program can look them up by string.
 */
#include "watchdog/app/windows_module.h"

#include "watchdog/ui/wardmoor_windows.h"

extern "C" {

[[gnu::visibility("default")]] int QuorWardmoorHelpMode(int argc, char** argv) {
  return quor::wardmoor::RunHelpMode(argc, argv);
}

[[gnu::visibility("default")]] int QuorWardmoorOverviewMode(int argc, char** argv) {
  return quor::wardmoor::RunOverviewMode(argc, argv);
}

}  // extern "C"
