/*
 * Collects start parameters into one ordered list of text entries and answers each question by
 * scanning it. Command-line entries go in before those of the INI file, and value lookups take the
 * first match, so the command line wins. Two matchers share the list: EntryName serves presence
 * checks and accepts every written form, ParamIndexLocked serves values, replacement and deletion
 * and accepts only the slash-and-colon form. The methods named Locked expect the caller to hold
 * FLock, which is not recursive; the constructor uses them without it because no other thread can
 * know the object yet.
 */
#include "foundation/application_params.h"

#include "foundation/application_utilities.h"
#include "foundation/services_tools.h"
#include "foundation/toolbox.h"
#include "platform/ansi_codepage.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/service_app.h"
#include "platform/utf16.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace quor {

namespace {

std::string Upper(std::string_view s) { return TToolbox::UpperCaseAscii(std::string(s)); }

// The name an entry gives: upper-cased, one leading "-", "/" or "\" removed, cut before its
// first ":" and then before its first "=", trimmed.
std::string EntryName(const std::string& aEntry) {
  std::string s = Upper(aEntry);
  if (!s.empty() && (s[0] == '-' || s[0] == '/' || s[0] == '\\')) s.erase(0, 1);
  // When the character is missing, find gives npos and substr keeps the whole text.
  // "/FONT=Arial:12" is "FONT=ARIAL:12" here, then "FONT=ARIAL", then "FONT".
  s = s.substr(0, s.find(':'));
  s = s.substr(0, s.find('='));
  return TToolbox::TrimBlanks(s);
}

// The whole text has to be one int: "12x" and "2147483648" give no value. from_chars takes a minus
// sign but no plus sign, so a leading plus is removed first.
std::optional<int> ParseInt(const std::string& aText) {
  std::string_view s = aText;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The file's text as UTF-8: a byte order mark skipped, Windows-1252 when not valid UTF-8.
std::string ReadIniText(const std::string& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.starts_with("\xEF\xBB\xBF")) return bytes.substr(3);
  // Only the success of the conversion matters; the UTF-16 text is thrown away.
  std::u16string probe;
  return plat::Utf8ToUtf16(bytes, probe) ? bytes : plat::Windows1252ToUtf8(bytes);
}

// Bit n stands for CPU n, so a mask of 5 selects CPUs 0 and 2. Masks below 1 change nothing, which
// leaves bits 0 to 30 to look at. The call applies to the calling thread, and threads it starts
// later inherit the setting.
void ApplyAffinityMask(int aMask) {
  if (aMask < 1) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int bit = 0; bit < 31; ++bit)
    if (aMask & (1 << bit)) CPU_SET(bit, &set);
  ::sched_setaffinity(0, sizeof set, &set);  // a refusal is ignored
}

}  // namespace

TApplicationParamList::TApplicationParamList(std::vector<std::string> aEntries)
    : FEntries(std::move(aEntries)) {}

TApplicationParamList::TApplicationParamList(const std::string& aProgramPath,
                                             const std::vector<std::string>& aParams) {
  if (!aParams.empty()) {
    FEntries.push_back(aProgramPath);
    FEntries.insert(FEntries.end(), aParams.begin(), aParams.end());
  }
  // Looked up before any INI line is added, so an INIFILE entry inside the INI file cannot
  // redirect the reading.
  std::string ini = TToolbox::TrimBlanks(ParamValueLocked("INIFILE"));
  std::error_code ec;
  // A named file that does not exist falls back as well: for "/opt/app" the list then reads
  // "/opt/app.INI".
  if (ini.empty() || !std::filesystem::is_regular_file(ini, ec)) ini = aProgramPath + ".INI";
  try {
    if (std::filesystem::is_regular_file(ini, ec)) AppendIniSection(ini);
  } catch (...) {
    // An unreadable INI file adds nothing.
  }
}

void TApplicationParamList::AppendIniSection(const std::string& aIniFile) {
  std::istringstream lines(ReadIniText(aIniFile));
  bool inSection = false;
  for (std::string line; std::getline(lines, line);) {
    // getline splits at the line feed only, so files with Windows line ends still carry a carriage
    // return here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Any other header ends the section, and a repeated header opens it again, adding to the
      // same list. The bracket must be the line's first character.
      inSection = Upper(TToolbox::TrimBlanks(line)) == "[STARTPARAMS]";
      continue;
    }
    if (!inSection) continue;
    std::string entry = TToolbox::TrimBlanks(line);
    // There is no comment syntax: a line beginning with ";" becomes an entry like the others.
    if (!entry.empty()) FEntries.push_back(std::move(entry));
  }
}

TApplicationParamList& TApplicationParamList::ApplicationParamList() {
  // Never destroyed: threads may still ask for parameters while the process ends; the private
  // folder goes with FinalizeApplicationUtilities.
  static TApplicationParamList* list = [] {
    InitializeApplicationUtilities();
    // Held by a unique_ptr until every step below has succeeded. If one throws, the list is freed,
    // the static stays unset and the next call runs this lambda again.
    auto made = std::make_unique<TApplicationParamList>(plat::ExecutablePath(),
                                                        TQuor_Services_Tools::CommandLine());
    const std::string program = std::filesystem::path(plat::ExecutablePath()).filename().string();
    // Attempted once per process: when even the default folder fails, the error goes to the
    // caller and a later call makes the list without another attempt.
    static bool setUpAttempted = false;
    if (!std::exchange(setUpAttempted, true)) {
      try {
        SetUpApplicationTempFolder(made->GetParamValue("TEMP"), program);
      } catch (...) {
        SetUpApplicationTempFolder("", program);
      }
    }
    int mask = 0;
    try {
      // A missing or non-numeric value arrives as -1 and becomes 0, which ApplyAffinityMask
      // ignores.
      mask = std::max(made->ReadParamInt("PROCESSAFFINITYMASK"), 0);
    } catch (...) {
    }
    ApplyAffinityMask(mask);
    return made.release();
  }();
  return *list;
}

// Hands out a copy, so the caller can walk it without the lock while other threads change the
// list.
std::vector<std::string> TApplicationParamList::Entries() const {
  std::lock_guard<std::mutex> g(FLock);
  return FEntries;
}

void TApplicationParamList::RecordRequested(const std::string& aName) {
  std::string s = TToolbox::TrimBlanks(Upper(aName));
  // Brings the spellings of a name together: "/temp:" and "TEMP" are both recorded as "TEMP". A
  // text made only of these characters becomes empty and is not recorded.
  s.erase(0, s.find_first_not_of(" -/\\"));
  std::erase(s, ':');
  std::erase(s, '=');
  // Only a leading "$" keeps a name out of the record; one further in is recorded, and
  // RequestedParams decides whether to show it.
  if (s.empty() || s[0] == '$') return;
  if (std::find(fRequestedParams.begin(), fRequestedParams.end(), s) == fRequestedParams.end())
    fRequestedParams.push_back(std::move(s));
}

// The name must already be upper-cased, as only the entry is converted here. "FONT=Arial" makes
// FONT present, although ParamIndexLocked finds no value for it.
bool TApplicationParamList::CheckParamLocked(const std::string& aUpperName) const {
  for (const std::string& e : FEntries)
    if (!e.empty() && EntryName(e) == aUpperName) return true;
  return false;
}

int TApplicationParamList::ParamIndexLocked(const std::string& aUpperName) const {
  // The key must open the entry: found anywhere, a value would be cut out of another entry's
  // text ("/INIFILE:/srv/TEMP:x" is no TEMP parameter).
  const std::string key = "/" + aUpperName + ":";
  // substr shortens itself for entries shorter than the key, so they simply compare unequal.
  for (std::size_t i = 0; i < FEntries.size(); ++i)
    if (Upper(FEntries[i].substr(0, key.size())) == key) return static_cast<int>(i);
  return -1;
}

std::string TApplicationParamList::ParamValueLocked(const std::string& aUpperName) const {
  const int i = ParamIndexLocked(aUpperName);
  if (i < 0) return {};
  // The 2 skips the slash and the colon: for TEMP, "/TEMP:/srv/t" is cut at 6 and leaves "/srv/t".
  // With nothing after the colon the result is empty.
  const std::string value = FEntries[static_cast<std::size_t>(i)].substr(aUpperName.size() + 2);
  return TToolbox::TrimText(value, static_cast<std::int32_t>(kMaxValueLength), "");
}

bool TApplicationParamList::GetCheckParam(const std::string& Value) {
  try {
    std::lock_guard<std::mutex> g(FLock);
    // Recorded before the check, so that absent names reach the report too.
    RecordRequested(Value);
    return CheckParamLocked(Upper(Value));
  } catch (...) {
    return false;
  }
}

// Does not record the name. The index holds only until the list changes, since DeleteParam moves
// later entries down.
int TApplicationParamList::GetParamIndex(const std::string& Param) const {
  std::lock_guard<std::mutex> g(FLock);
  return ParamIndexLocked(Upper(Param));
}

std::string TApplicationParamList::GetParamValue(const std::string& Param) {
  std::lock_guard<std::mutex> g(FLock);
  RecordRequested(Param);
  return ParamValueLocked(Upper(Param));
}

// Takes no lock itself because GetParamValue does. A written "-1" and a missing parameter give the
// same result.
int TApplicationParamList::GetParamValueInt(const std::string& Param) {
  const std::string value = TToolbox::TrimBlanks(GetParamValue(Param));
  if (value.empty()) return -1;
  if (auto v = ParseInt(value)) return *v;
  plat::EConvertError::RaiseException("'{}' ist kein gültiger Integerwert", value);
}

int TApplicationParamList::ReadParamInt(const std::string& aName) {
  try {
    return GetParamValueInt(aName);
  } catch (const plat::EConvertError&) {
    return -1;
  }
}

// Only the slash-and-colon form is replaced, in its old position. An entry such as "NAME=1" stays,
// and the new one is appended beside it.
void TApplicationParamList::SetParamValue(const std::string& Param, const std::string& Value) {
  const std::string name = Upper(TToolbox::TrimBlanks(Param));
  const std::string entry = "/" + name + ":" + TToolbox::TrimBlanks(Value);
  std::lock_guard<std::mutex> g(FLock);
  const int i = ParamIndexLocked(name);
  if (i >= 0) FEntries[static_cast<std::size_t>(i)] = entry;
  else FEntries.push_back(entry);
}

void TApplicationParamList::DeleteParam(const std::string& AParam) {
  std::lock_guard<std::mutex> g(FLock);
  const int i = ParamIndexLocked(Upper(AParam));
  // The test covers both "not found" (-1) and index 0, where the program path stands when there
  // are parameters. Only the first match goes, so a second entry of the same name then supplies
  // the value.
  if (i > 0) FEntries.erase(FEntries.begin() + i);
}

std::vector<std::string> TApplicationParamList::RequestedParams(bool AHiddenValues) {
  std::vector<std::string> names;
  {
    // The names are copied and the lock released, because GetCheckParam and GetParamValue below
    // take it again and would deadlock. Sorting the copy keeps the recorded order as it was.
    std::lock_guard<std::mutex> g(FLock);
    names = fRequestedParams;
  }
  std::sort(names.begin(), names.end());
  auto shown = [&](const std::string& n) { return AHiddenValues || n.find('$') == std::string::npos; };
  std::vector<std::string> out{"Gesetzte abgefragte Parameter:"};
  for (const std::string& n : names) {
    if (!shown(n) || !GetCheckParam(n)) continue;
    std::string value = GetParamValue(n);
    // Matches anywhere in the name, so DBPASSWORD is masked as well. It is tested first, so a
    // password given without a value also shows the asterisks.
    if (n.find("PASSWORD") != std::string::npos) value = "*********";
    else if (TToolbox::TrimBlanks(value).empty()) value = "Flag ist gesetzt";
    out.push_back("   " + n + std::string(9, ' ') + value);
  }
  out.push_back("");
  out.push_back("Nicht angegebene abgefragte Parameter:");
  for (const std::string& n : names)
    if (shown(n) && !GetCheckParam(n)) out.push_back("   " + n);
  return out;
}

}  // namespace quor
