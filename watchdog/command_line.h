// The watchdog program's command line: which of its modes a start runs in.
//
// Pure functions over the parameter list (argv without the program name), so the whole
// switch table is testable without starting anything. A switch is a parameter that begins
// with '-', '/' or '\' followed by the switch word, case ignored. The switches are tested
// in a fixed order and the first one present decides, whatever the order of the parameters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

enum class TQuorWardmoor_Mode {
  wmHelp,     // "HELP" or "?": the help window
  wmStop,     // "STOP": stop the watchdog's own service
  wmStart,    // "START": start it
  wmDisable,  // "DISABLE" <name|*>: clear the monitoring bit of matching entries
  wmEnable,   // "ENABLE" <name|*>: set it
  wmConfig,   // "CONFIGSERVER" or "CONFIGSERVICE": the overview window
  wmService,  // none of them: run as the service program
};

struct TQuorWardmoor_CommandLine {
  TQuorWardmoor_Mode Mode = TQuorWardmoor_Mode::wmService;
  // The value of DISABLE and ENABLE; empty (matching no entry) when none was given.
  std::string Value;
};

using TParamList = std::vector<std::string>;

// A parameter that is exactly the switch (after its prefix character), case ignored:
// "/configservice" is CONFIGSERVICE, "/CONFIGSERVICE:1" is not.
bool IsCmdLineSwitch(const TParamList& params, std::string_view aSwitch);

// A switch that carries a value: the rest of the parameter after the switch word (one
// leading ':' skipped), or the next parameter when the parameter is the switch word alone.
// True when the switch is present, even without a value (then aValue is empty).
bool FindCmdLineSwitchValue(const TParamList& params, std::string_view aSwitch, std::string& aValue);

bool IsHelpSwitch(const TParamList& params);
bool IsStopSwitch(const TParamList& params);
bool IsStartSwitch(const TParamList& params);
bool IsDisableSwitch(const TParamList& params, std::string& aValue);
bool IsEnableSwitch(const TParamList& params, std::string& aValue);
bool ConfigMode(const TParamList& params);

// The mode a start runs in: HELP/?, STOP, START, DISABLE, ENABLE, CONFIGSERVER/CONFIGSERVICE,
// tested in this order.
TQuorWardmoor_CommandLine ChooseWardmoorMode(const TParamList& params);

// Whether a DISABLE/ENABLE value selects the entry with the given (deciphered) service name:
// "*" selects every entry, otherwise the names compare without regard to case (the registry's
// case folding, so beyond ASCII too).
// An empty value selects nothing.
bool MatchesAnyOf(std::string_view aValue, std::string_view aServiceName);

// The entry's State after the switch: only bit 0 changes.
std::int32_t MonitoringState(std::int32_t aState, bool aEnable);

}  // namespace quor
