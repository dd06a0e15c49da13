/*
 * Forwards the exported C entry point to the settings window's own function.
 */
#include "export_service/app/windows_module.h"

#include "export_settings/settings_window.h"

extern "C" [[gnu::visibility("default")]] int QuorDorvaneSettingsWindowMode(int argc, char** argv) {
  return quor::RunSettingsWindowMode(argc, argv);
}
