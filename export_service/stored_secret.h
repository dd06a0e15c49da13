// Credentials of a connection as the store and the connection file hold them: enciphered
// with the stored-secret encoder under the one shared key of the system.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace quor {

class IPasswordEncoder;

std::string EncipherStoredSecret(const std::string& aPlain);
std::string DecipherStoredSecret(const std::string& aEnciphered);

// While one lives on a thread, that thread's enciphering uses one encoder made with the key
// text read once, and remembers the results for the fixed default texts: a load of many
// connections then reads the key once instead of twice per connection. Nests.
class TStoredSecretBatch {
 public:
  TStoredSecretBatch();
  ~TStoredSecretBatch();
  TStoredSecretBatch(const TStoredSecretBatch&) = delete;
  TStoredSecretBatch& operator=(const TStoredSecretBatch&) = delete;

 private:
  friend std::string EncipherStoredSecret(const std::string&);
  friend std::string DecipherStoredSecret(const std::string&);
  TStoredSecretBatch* FOuter;
  std::shared_ptr<IPasswordEncoder> FEncoder;
  std::map<std::string, std::string> FDefaults;
};

}  // namespace quor
