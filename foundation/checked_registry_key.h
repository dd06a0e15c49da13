// A registry key for the settings of both programs whose failures raise ERegistryException
// with the registry's German texts, followed in parentheses by what went wrong (the hive's own
// problem text when there is one, else the error code's text). A key or value that is not there
// is an answer rather than a failure: the calls that can meet one say so in their result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace quor {

class TCheckedKey {
 public:
  TCheckedKey() = default;
  explicit TCheckedKey(plat::RegistryKey aKey) : FKey(std::move(aKey)) {}

  // hive\path; nothing when it does not exist, "Fehler beim Öffnen des Schlüssels" otherwise.
  static std::optional<TCheckedKey> Open(plat::Hive aHive, std::string_view aPath, std::uint32_t aAccess);
  // The same below this key.
  std::optional<TCheckedKey> OpenSub(std::string_view aName, std::uint32_t aAccess) const;
  // Nothing on any failure: for readers that skip what they cannot open.
  std::optional<TCheckedKey> OpenSubIfAble(std::string_view aName, std::uint32_t aAccess) const;
  // Opens or creates; "Erzeugung von Schlüssel ... misslungen".
  TCheckedKey CreateSub(std::string_view aName, std::uint32_t aAccess) const;
  // False when it did not exist; "Fehler beim Löschen des Schlüssels" on a failure.
  bool DeleteSubTree(std::string_view aName) const;

  // "Fehler beim Holen der Daten für '<aWhat>'" on a failure.
  std::vector<std::string> SubKeyNames(std::string_view aWhat) const;
  std::vector<plat::RegistryValue> Values(std::string_view aWhat) const;
  // The subkeys down to aDepth levels with their values, in one read (RegistryKey::ReadSubtree).
  plat::RegistrySubtree Subtree(std::string_view aWhat, std::size_t aDepth) const;
  // Nothing when the value is missing; "Fehler beim Holen der Daten" on another failure.
  std::optional<plat::RegistryValue> Value(std::string_view aName) const;
  bool HasValue(std::string_view aName) const;

  // "Fehler beim Setzen der Daten für '<aName>'" on a failure.
  void Set(std::string_view aName, std::uint32_t aType, std::span<const std::uint8_t> aData) const;
  void SetString(std::string_view aName, std::string_view aValue) const;
  void SetDword(std::string_view aName, std::int32_t aValue) const;
  void SetQword(std::string_view aName, std::int64_t aValue) const;

  const plat::RegistryKey& Raw() const { return FKey; }

 private:
  plat::RegistryKey FKey;
};

}  // namespace quor
