// The entries of QuorWardmoor's window module (built beside the program, see
// watchdog/CMakeLists.txt): the program loads it only when a window mode is chosen, so the
// service and the command-line modes never map Qt. Each entry is a window mode of
// watchdog/ui/wardmoor_windows.h with its exit code.
#pragma once

extern "C" {
int QuorWardmoorHelpMode(int argc, char** argv);
int QuorWardmoorOverviewMode(int argc, char** argv);
}
