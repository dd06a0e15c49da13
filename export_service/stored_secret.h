// Credentials of a connection as the store and the connection file hold them: enciphered
// with the stored-secret encoder under the one shared key of the system, a fresh encoder per
// call as the encoder is meant to be used.
#pragma once

#include <string>

namespace quor {

std::string EncipherStoredSecret(const std::string& aPlain);
std::string DecipherStoredSecret(const std::string& aEnciphered);

}  // namespace quor
