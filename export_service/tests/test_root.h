// Gives the test process its own machine store (QUOR_ROOT), removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quor::testing_support {

class PrivateStoreRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/quor-set-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    root_ = dir;
    setenv("QUOR_ROOT", dir, 1);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& Root() const { return root_; }

 private:
  std::filesystem::path root_;
};

inline PrivateStoreRoot* const gStoreRoot =
    static_cast<PrivateStoreRoot*>(::testing::AddGlobalTestEnvironment(new PrivateStoreRoot));

}  // namespace quor::testing_support
