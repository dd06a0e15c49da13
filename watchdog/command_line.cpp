/*
 * Turns the parameter list into one mode, plus the value DISABLE and ENABLE carry.
 * ChooseWardmoorMode asks one switch test after another, each scanning the list through
 * SwitchBody, and stops at the first that succeeds. MatchesAnyOf and MonitoringState then tell the
 * caller which entries that value selects and what their new state is. No state is kept between
 * calls.
 */
#include "watchdog/command_line.h"

#include <cstddef>

#include "platform/casefold.h"

namespace quor {

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool SameTextAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool IsSwitchChar(char c) { return c == '-' || c == '/' || c == '\\'; }

// The parameter without its prefix character, or nullopt-like empty flag when it is no switch.
bool SwitchBody(const std::string& param, std::string_view& body) {
  if (param.empty() || !IsSwitchChar(param.front())) return false;
  // A view into the parameter, valid only as long as the list is unchanged.
  body = std::string_view(param).substr(1);
  return true;
}

}  // namespace

bool IsCmdLineSwitch(const TParamList& params, std::string_view aSwitch) {
  for (const auto& p : params) {
    std::string_view body;
    if (SwitchBody(p, body) && SameTextAscii(body, aSwitch)) return true;
  }
  return false;
}

bool FindCmdLineSwitchValue(const TParamList& params, std::string_view aSwitch, std::string& aValue) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::string_view body;
    // Only the start of the body has to match, so the value may follow the switch word directly.
    if (!SwitchBody(params[i], body) || body.size() < aSwitch.size() ||
        !SameTextAscii(body.substr(0, aSwitch.size()), aSwitch))
      continue;
    std::string_view rest = body.substr(aSwitch.size());
    // "/DISABLE:Spooler" and "/DISABLESpooler" both give "Spooler"; "/DISABLE:" gives an empty
    // value and does not look at the next parameter.
    if (!rest.empty()) {
      if (rest.front() == ':') rest.remove_prefix(1);
      aValue.assign(rest);
    } else if (i + 1 < params.size()) {
      // Taken as it stands, even when it begins with a switch character.
      aValue = params[i + 1];
    } else {
      aValue.clear();
    }
    return true;
  }
  aValue.clear();
  return false;
}

bool IsHelpSwitch(const TParamList& params) {
  return IsCmdLineSwitch(params, "HELP") || IsCmdLineSwitch(params, "?");
}
bool IsStopSwitch(const TParamList& params) { return IsCmdLineSwitch(params, "STOP"); }
bool IsStartSwitch(const TParamList& params) { return IsCmdLineSwitch(params, "START"); }
bool IsDisableSwitch(const TParamList& params, std::string& aValue) {
  return FindCmdLineSwitchValue(params, "DISABLE", aValue);
}
bool IsEnableSwitch(const TParamList& params, std::string& aValue) {
  return FindCmdLineSwitchValue(params, "ENABLE", aValue);
}
bool ConfigMode(const TParamList& params) {
  return IsCmdLineSwitch(params, "CONFIGSERVER") || IsCmdLineSwitch(params, "CONFIGSERVICE");
}

TQuorWardmoor_CommandLine ChooseWardmoorMode(const TParamList& params) {
  using M = TQuorWardmoor_Mode;
  TQuorWardmoor_CommandLine r;
  // Once a test succeeds the later ones don't run: "/ENABLE Spooler /STOP" gives wmStop with an
  // empty Value. A failed DISABLE test clears Value before ENABLE is tried.
  if (IsHelpSwitch(params)) r.Mode = M::wmHelp;
  else if (IsStopSwitch(params)) r.Mode = M::wmStop;
  else if (IsStartSwitch(params)) r.Mode = M::wmStart;
  else if (IsDisableSwitch(params, r.Value)) r.Mode = M::wmDisable;
  else if (IsEnableSwitch(params, r.Value)) r.Mode = M::wmEnable;
  else if (ConfigMode(params)) r.Mode = M::wmConfig;
  else r.Mode = M::wmService;
  return r;
}

bool MatchesAnyOf(std::string_view aValue, std::string_view aServiceName) {
  // Keeps a switch without a value from selecting an entry whose name is empty.
  if (aValue.empty()) return false;
  return aValue == "*" || plat::SameTextIgnoringCase(aValue, aServiceName);
}

std::int32_t MonitoringState(std::int32_t aState, bool aEnable) {
  // Disabling turns 7 into 6 and enabling turns 6 into 7; repeating either changes nothing.
  return aEnable ? (aState | 1) : (aState & ~std::int32_t{1});
}

}  // namespace quor
