// Additions to the registry class for 64-bit values and renaming keys. Like the class's own
// reads and writes they work on the registry object's current key and raise ERegistryException
// with the class's German texts; they keep no state of their own.
#pragma once

#include "platform/registry.h"

#include <cstdint>
#include <string>

namespace quor {

// The REG_QWORD value of the current key.
// "Fehler beim Holen der Daten für '%s'": missing, longer than 8 bytes, no access, or a
//   REG_QWORD shorter than 8 bytes (never read with undefined upper bytes);
// "Ungültiger Datentyp für '%s'": another type (a REG_DWORD too).
std::int64_t ReadQWord(plat::TRegistry& reg, const std::string& name);

// Writes REG_QWORD, 8 bytes little-endian; "Fehler beim Setzen der Daten für '%s'" on failure.
void WriteQWord(plat::TRegistry& reg, const std::string& name, std::int64_t value);

// Renames a subkey of the current key. Raises "Erzeugung von Schlüssel %s misslungen" with the
// new name when the subkey is missing, the new name is taken (compared without case) or the
// key may not be written; true otherwise.
bool RenameRegistryKey(plat::TRegistry& reg, const std::string& oldName, const std::string& newName);

}  // namespace quor
