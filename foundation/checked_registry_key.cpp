/*
 * Wraps a registry key so that a failed call raises an exception instead of handing back a result
 * code. Methods call the wrapped key and pass its code to Check, which returns on success and
 * raises otherwise. Where a missing key or value is a valid answer, ERROR_FILE_NOT_FOUND is picked
 * out before Check sees it. OpenSubIfAble and HasValue do without Check and treat every failure as
 * absence. The typed setters encode their value and go through Set, so writes share one error
 * path.
 */
#include "foundation/checked_registry_key.h"

#include <fmt/format.h>

#include "platform/registry_texts.h"

namespace quor {

using namespace plat;

namespace {

// text is a template that takes the name. The finished message is passed on as an argument, not as
// a format, so braces in a key name stay plain characters.
void Check(long rc, const char* text, std::string_view name) {
  if (rc == ERROR_SUCCESS) return;
  const std::string problem = LastRegistryProblem();
  ERegistryException::RaiseException("{} ({})", fmt::format(fmt::runtime(text), name),
                                     problem.empty() ? RegistryErrorText(rc) : problem);
}

}  // namespace

std::optional<TCheckedKey> TCheckedKey::Open(Hive aHive, std::string_view aPath, std::uint32_t aAccess) {
  RegistryKey k;
  const long rc = RegistryKey::Open(aHive, aPath, aAccess, k);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  Check(rc, kRegOpenKeyFailed, aPath);
  return TCheckedKey(std::move(k));
}

std::optional<TCheckedKey> TCheckedKey::OpenSub(std::string_view aName, std::uint32_t aAccess) const {
  RegistryKey k;
  const long rc = FKey.OpenSubKey(aName, aAccess, k);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  Check(rc, kRegOpenKeyFailed, aName);
  return TCheckedKey(std::move(k));
}

std::optional<TCheckedKey> TCheckedKey::OpenSubIfAble(std::string_view aName, std::uint32_t aAccess) const {
  RegistryKey k;
  if (FKey.OpenSubKey(aName, aAccess, k) != ERROR_SUCCESS) return std::nullopt;
  return TCheckedKey(std::move(k));
}

TCheckedKey TCheckedKey::CreateSub(std::string_view aName, std::uint32_t aAccess) const {
  RegistryKey k;
  Check(FKey.CreateSubKey(aName, aAccess, k), kRegCreateKeyFailed, aName);
  return TCheckedKey(std::move(k));
}

bool TCheckedKey::DeleteSubTree(std::string_view aName) const {
  const long rc = FKey.DeleteSubKeyTree(aName);
  // Tested before Check, since another process may already have removed the key that a save wants
  // gone.
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  Check(rc, kRegDeleteKeyFailed, aName);
  return true;
}

std::vector<std::string> TCheckedKey::SubKeyNames(std::string_view aWhat) const {
  std::vector<std::string> names;
  // aWhat only names the data in the error message; it does not select what is read.
  Check(FKey.GetSubKeyNames(names), kRegGetDataFailed, aWhat);
  return names;
}

std::vector<RegistryValue> TCheckedKey::Values(std::string_view aWhat) const {
  std::vector<RegistryValue> values;
  Check(FKey.GetValues(values), kRegGetDataFailed, aWhat);
  return values;
}

RegistrySubtree TCheckedKey::Subtree(std::string_view aWhat, std::size_t aDepth) const {
  RegistrySubtree tree;
  Check(FKey.ReadSubtree(aDepth, tree), kRegGetDataFailed, aWhat);
  return tree;
}

std::optional<RegistryValue> TCheckedKey::Value(std::string_view aName) const {
  RegistryValue v;
  const long rc = FKey.GetValue(aName, v);
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  Check(rc, kRegGetDataFailed, aName);
  return v;
}

bool TCheckedKey::HasValue(std::string_view aName) const {
  std::uint32_t type = 0, size = 0;
  return FKey.QueryValue(aName, &type, nullptr, &size) == ERROR_SUCCESS;
}

void TCheckedKey::Set(std::string_view aName, std::uint32_t aType, std::span<const std::uint8_t> aData) const {
  Check(FKey.SetValue(aName, aType, aData), kRegSetDataFailed, aName);
}

void TCheckedKey::SetString(std::string_view aName, std::string_view aValue) const {
  Set(aName, REG_SZ, EncodeRegString(aValue));
}

void TCheckedKey::SetDword(std::string_view aName, std::int32_t aValue) const {
  // The cast keeps the bits: -1 is stored as 0xFFFFFFFF and becomes -1 again when a reader casts
  // it back.
  Set(aName, REG_DWORD, EncodeRegDword(static_cast<std::uint32_t>(aValue)));
}

void TCheckedKey::SetQword(std::string_view aName, std::int64_t aValue) const {
  Set(aName, REG_QWORD, EncodeRegQword(static_cast<std::uint64_t>(aValue)));
}

}  // namespace quor
