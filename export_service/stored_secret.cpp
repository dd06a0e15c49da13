#include "export_service/stored_secret.h"

#include "foundation/password_tools.h"

namespace quor {

std::string EncipherStoredSecret(const std::string& aPlain) {
  if (aPlain.empty()) return {};
  return TPasswordTools::EncodeString(aPlain, NewStoredSecretEncoder());
}

std::string DecipherStoredSecret(const std::string& aEnciphered) {
  if (aEnciphered.empty()) return {};
  return TPasswordTools::DecodeString(aEnciphered, NewStoredSecretEncoder());
}

}  // namespace quor
