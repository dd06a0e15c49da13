// The registry's German error texts, shared by the registry class and the checked key of the
// settings (fmt format strings; the argument is the value's or key's name).
#pragma once

namespace quor::plat {

inline constexpr const char* kRegGetDataFailed = "Fehler beim Holen der Daten für '{}'";
inline constexpr const char* kRegSetDataFailed = "Fehler beim Setzen der Daten für '{}'";
inline constexpr const char* kRegInvalidType = "Ungültiger Datentyp für '{}'";
inline constexpr const char* kRegCreateKeyFailed = "Erzeugung von Schlüssel {} misslungen";
inline constexpr const char* kRegOpenKeyFailed = "Fehler beim Öffnen des Schlüssels {}";
inline constexpr const char* kRegDeleteKeyFailed = "Fehler beim Löschen des Schlüssels {}";

}  // namespace quor::plat
