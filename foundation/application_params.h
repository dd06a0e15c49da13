// The start-parameter list: the command line plus the "[STARTPARAMS]" section of an INI file.
//
// Entries are kept as written ("/TEMP:/srv/t", "-force_font_guideline", "FONT=Arial"). A
// parameter is present when an entry names it in any of the forms "-NAME", "/NAME", "\NAME",
// with or without ":value" or "=value"; only "/NAME:value" at the start of an entry gives it a
// value. Every name asked for is recorded, so a program can report which parameters it
// consulted (RequestedParams).
//
// The INI file is the value of INIFILE, else "<program path>.INI". Its lines are UTF-8 (a byte
// order mark is skipped), or Windows-1252 when they are not valid UTF-8.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quor {

class TApplicationParamList {
 public:
  // The process-wide list, made on first call from the process's command line and INI file;
  // the first call also sets up the private temporary folder (with TEMP, retried once with the
  // default folder; an error of the retry passes to the caller and the list is not made) and
  // applies PROCESSAFFINITYMASK (1 .. 2147483647). Call it first during start-up.
  static TApplicationParamList& ApplicationParamList();

  // A list of the program path and its parameters (none without parameters), then the INI
  // file's start parameters. Nothing process-wide is touched.
  TApplicationParamList(const std::string& aProgramPath, const std::vector<std::string>& aParams);
  // A list of exactly these entries (no INI file).
  explicit TApplicationParamList(std::vector<std::string> aEntries);

  TApplicationParamList(const TApplicationParamList&) = delete;
  TApplicationParamList& operator=(const TApplicationParamList&) = delete;

  std::vector<std::string> Entries() const;

  // Whether an entry names the parameter (any form). Records the name.
  bool GetCheckParam(const std::string& Value);
  // Index of the first entry that starts with "/NAME:" (any case); -1 when none.
  int GetParamIndex(const std::string& Param) const;
  // The text after "/NAME:" of that entry, at most 255 characters, in its own case; empty when
  // none. Records the name.
  std::string GetParamValue(const std::string& Param);
  // The trimmed value as an integer; -1 when empty. Raises plat::EConvertError for a value that
  // is not a number.
  int GetParamValueInt(const std::string& Param);
  // As GetParamValueInt, but -1 also when the value is not a number.
  int ReadParamInt(const std::string& aName);
  // Replaces the "/NAME:" entry, or appends one, by "/NAME:value" (name trimmed and upper-cased,
  // value trimmed).
  void SetParamValue(const std::string& Param, const std::string& Value);
  // Deletes the "/NAME:" entry unless it is the first entry.
  void DeleteParam(const std::string& AParam);
  // The report of the names asked for: the ones given (with their values; "*********" for
  // passwords, "Flag ist gesetzt" without a value), then the ones not given. Names holding "$"
  // appear only when aHiddenValues is true.
  std::vector<std::string> RequestedParams(bool AHiddenValues);

  static constexpr std::size_t kMaxValueLength = 255;

 private:
  void RecordRequested(const std::string& aName);
  bool CheckParamLocked(const std::string& aUpperName) const;
  int ParamIndexLocked(const std::string& aUpperName) const;
  std::string ParamValueLocked(const std::string& aUpperName) const;
  void AppendIniSection(const std::string& aIniFile);

  mutable std::mutex FLock;
  std::vector<std::string> FEntries;
  std::vector<std::string> fRequestedParams;
};

}  // namespace quor
