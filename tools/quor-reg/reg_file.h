// The .reg text format: parsing both "Windows Registry Editor Version 5.00" (UTF-16LE with BOM,
// or UTF-8) and "REGEDIT4" (ANSI) files, and writing Version 5.00 files; plus the key names and
// data forms that quor-reg shows.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quor::regtool {

// "HKLM\Software\X", "HKEY_CURRENT_USER", ... (any case; trailing '\' ignored). False for another
// root or a remote name. path is what follows the root, as typed.
bool ParseKeyName(const std::string& text, plat::Hive& hive, std::string& path);
// "HKEY_LOCAL_MACHINE\path" (or just the root name for an empty path).
std::string FullKeyName(plat::Hive hive, const std::string& path);

// Type names as the Windows tool prints them ("REG_SZ", ...); 0 when unknown.
std::string TypeName(std::uint32_t type);
std::uint32_t TypeFromName(const std::string& name);
// The DATA column of a query line.
std::string FormatQueryData(const plat::RegistryValue& v);

struct RegFileValue {
  std::string name;  // "" is the default value
  bool remove = false;
  std::uint32_t type = plat::REG_SZ;
  std::vector<std::uint8_t> data;
};

struct RegFileKey {
  plat::Hive hive = plat::HKEY_LOCAL_MACHINE;
  std::string path;
  bool remove = false;
  std::vector<RegFileValue> values;
};

// Parses a whole file; false with "line N: reason" in error. Nothing is applied here.
bool ParseRegFile(const std::vector<std::uint8_t>& bytes, std::vector<RegFileKey>& keys,
                  std::string& error);

// Writes a key and its subtree as Version 5.00 text (UTF-8, CR LF); the caller encodes it.
// Returns the registry error code of the first failure.
long ExportTree(const plat::RegistryKey& key, plat::Hive hive, std::string& text);

// Walks below `key` stop here: no write makes keys nested deeper, so a hive holding them is
// damaged (edited with other tools), and the walk must not recurse without end.
void CheckWalkDepth(plat::Hive hive, std::size_t depthBelowKey);

// "Windows Registry Editor Version 5.00" text as a file: BOM plus UTF-16LE.
std::vector<std::uint8_t> EncodeUtf16File(const std::string& utf8);

}  // namespace quor::regtool
