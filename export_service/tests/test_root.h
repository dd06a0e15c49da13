// Gives the test process its own machine store (QUOR_ROOT), removed at the end.
#pragma once

#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace quor::testing_support {

class PrivateStoreRoot : public ::testing::Environment {
 public:
  void SetUp() override { root_.emplace("quor-set-test"); }
  void TearDown() override { root_.reset(); }
  const std::filesystem::path& Root() const { return root_->Path(); }

 private:
  std::optional<quor::testing::TempStoreRoot> root_;
};

inline PrivateStoreRoot* const gStoreRoot =
    static_cast<PrivateStoreRoot*>(::testing::AddGlobalTestEnvironment(new PrivateStoreRoot));

}  // namespace quor::testing_support
