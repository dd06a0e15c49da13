// The entry of Quor_Dorvane's window module (built beside the program, see
// export_service/CMakeLists.txt): the program loads it only for the settings window, so the
// service and the command-line modes never map Qt. The entry is RunSettingsWindowMode of
// export_settings/settings_window.h with its exit code.
#pragma once

extern "C" {
int QuorDorvaneSettingsWindowMode(int argc, char** argv);
}
