// Test support: the temporary-folder variables of a test process kept as they were.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::testing {

// Keeps the temporary-folder variables of the test process as they were (SetTempFolder
// changes them, and a later test's TempDir would land in a removed folder).
class TempEnvironmentGuard {
 public:
  TempEnvironmentGuard() {
    for (const char* n : kNames) {
      const char* v = ::getenv(n);
      saved_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~TempEnvironmentGuard() {
    for (std::size_t i = 0; i < 3; ++i) {
      if (saved_[i]) ::setenv(kNames[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kNames[i]);
    }
  }

 private:
  static constexpr const char* kNames[3] = {"TEMP", "TMP", "TMPDIR"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace quor::testing
