// The shared commit counter with real processes: what one process advances another reads, a
// process that dies between its commit and the advance still moves the count, and a damaged
// counter file is laid out anew.
#include "platform/commit_counter.h"

#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a forked child and returns its exit status.
template <typename F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class CommitCounterTest : public ::testing::Test {
 protected:
  quor::testing::TempDir dir_{"quor-counter"};
  const fs::path file_ = dir_.Path() / "store-counter";
};

TEST_F(CommitCounterTest, AnotherProcessSeesEachAdvance) {
  auto counter = CommitCounter::Open(file_);
  const std::uint64_t before = counter->Read();
  const int status = InChild([&] {
    auto own = CommitCounter::Open(file_);  // a file of its own, mapped afresh
    for (int i = 0; i < 3; ++i) CommitCounter::Commit(*own).Advance();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(counter->Read(), before + 3);
  { CommitCounter::Commit failed(*counter); }  // a commit that failed advances nothing
  EXPECT_EQ(counter->Read(), before + 3);
}

TEST_F(CommitCounterTest, AHolderThatDiedBeforeItsAdvanceStillCounts) {
  auto counter = CommitCounter::Open(file_);
  const std::uint64_t before = counter->Read();
  const int status = InChild([&] {
    // Held, never released, the file still mapped: the process ends in its commit.
    new CommitCounter::Commit(*CommitCounter::Open(file_).release());
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(counter->Read(), before + 1);
  CommitCounter::Commit(*counter).Advance();  // the lock is usable again
  EXPECT_EQ(counter->Read(), before + 2);
}

TEST_F(CommitCounterTest, ADamagedFileIsLaidOutAnew) {
  for (const std::string& content : {std::string(), std::string(4096, 'x')}) {
    { std::ofstream(file_, std::ios::binary | std::ios::trunc) << content; }
    auto counter = CommitCounter::Open(file_);
    const std::uint64_t before = counter->Read();
    CommitCounter::Commit(*counter).Advance();
    EXPECT_EQ(counter->Read(), before + 1);
    EXPECT_EQ(fs::file_size(file_), 4096u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quor::plat
