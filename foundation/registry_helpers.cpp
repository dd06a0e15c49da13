/*
 * Moves 64-bit values through the registry object's current key as eight raw bytes and turns
 * failures of its status-returning calls into exceptions, so callers need no result checks.
 */
#include "foundation/registry_helpers.h"

#include <array>

#include "platform/registry_texts.h"

namespace quor {

using plat::ERegistryException;

std::int64_t ReadQWord(plat::TRegistry& reg, const std::string& name) {
  std::array<std::uint8_t, 8> buf{};
  std::uint32_t type = plat::REG_NONE;
  std::uint32_t size = buf.size();
  if (reg.QueryData(name, &type, buf.data(), &size) != plat::ERROR_SUCCESS)
    ERegistryException::RaiseException(fmt::runtime(plat::kRegGetDataFailed), name);
  // Tested only for REG_QWORD, so a four-byte REG_DWORD falls through to the type error below.
  if (type == plat::REG_QWORD && size != buf.size())
    ERegistryException::RaiseException(fmt::runtime(plat::kRegGetDataFailed), name);
  if (type != plat::REG_QWORD) ERegistryException::RaiseException(fmt::runtime(plat::kRegInvalidType), name);
  std::uint64_t v = 0;
  // Starts at the highest byte because storage is little-endian: bytes 01 02 and six zeros give
  // 0x0201, or 513.
  for (int i = 7; i >= 0; --i) v = (v << 8) | buf[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

void WriteQWord(plat::TRegistry& reg, const std::string& name, std::int64_t value) {
  auto bytes = plat::EncodeRegQword(static_cast<std::uint64_t>(value));
  reg.PutData(name, plat::REG_QWORD, bytes.data(), bytes.size());
}

bool RenameRegistryKey(plat::TRegistry& reg, const std::string& oldName, const std::string& newName) {
  if (!reg.CheckResult(reg.CurrentKey().RenameSubKey(oldName, newName)))
    ERegistryException::RaiseException(fmt::runtime(plat::kRegCreateKeyFailed), newName);
  return true;
}

}  // namespace quor
