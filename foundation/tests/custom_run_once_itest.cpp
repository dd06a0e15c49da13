/*
 * Starts real probe processes that compete for one run-once name and judges them by the lines they
 * print. A Probe runs its child with QUOR_ROOT set to a temporary directory, reads the child's
 * output through a pipe, and kills a child that is still running when it goes out of scope. Where
 * the roles of first and second matter, a test reads "RUN" from the first probe before it starts
 * another, so the order is settled without sleeping.
 */
#include "foundation/custom_run_once.h"
#include "platform/tests/test_support.h"

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quor::plat::ChildProcess;
using quor::plat::SpawnOptions;

namespace {

const std::string kProbe = std::string(QUOR_BIN_DIR) + "/quor_runonce_probe";

// One probe process with its output read line by line.
class Probe {
 public:
  Probe(const fs::path& root, std::vector<std::string> args, int stdin_fd = -1) {
    int p[2];
    // Close-on-exec keeps this pipe out of probes started later. Together with closing the
    // parent's write end, that lets the reader see the end of output once the child is gone.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    SpawnOptions o;
    o.argv = {kProbe};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.set_environment = {{"QUOR_ROOT", root.string()}};
    o.stdout_fd = p[1];
    o.stdin_fd = stdin_fd;
    child_ = quor::plat::StartProcess(o);
    ::close(p[1]);
    out_ = p[0];
  }
  ~Probe() {
    // The zero wait only polls, so a finished child is left alone and a running one is killed and
    // reaped before the scope ends.
    if (child_.Pid() > 0 && !child_.WaitFor(0ms)) {
      child_.Signal(SIGKILL);
      child_.Wait();
    }
    ::close(out_);
  }

  // The next line, or "" when none comes within a generous deadline (or the output ends).
  std::string NextLine() {
    // One deadline covers the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (true) {
      // The buffer is searched before reading, because one read may bring several lines:
      // "RUN\nDONE\n" gives "RUN" now and leaves "DONE\n" for the next call.
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int Wait() { return quor::plat::ExitCodeOfStatus(child_.Wait()); }
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Wait();
  }

 private:
  ChildProcess child_;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace

TEST(RunOnce, SecondStartAsksTheFirstToComeToTheFrontAndEnds) {
  quor::testing::TempDir root("quor-runonce");
  Probe first(root.Path(), {"QUOR_TEST_A"});
  ASSERT_EQ(first.NextLine(), "RUN");
  // The second pass shows that the first probe goes on answering after it was raised once.
  for (int i = 0; i < 2; ++i) {
    Probe second(root.Path(), {"QUOR_TEST_A"});
    EXPECT_EQ(second.NextLine(), "OTHER");
    EXPECT_EQ(second.Wait(), 0);
    EXPECT_EQ(first.NextLine(), "RAISED");
  }
}

TEST(RunOnce, AfterSigkillOfTheFirstANewOneStarts) {
  quor::testing::TempDir root("quor-runonce");
  Probe first(root.Path(), {"QUOR_TEST_B"});
  ASSERT_EQ(first.NextLine(), "RUN");
  // SIGKILL lets the probe run no cleanup, and Kill reaps it before the next one starts.
  first.Kill();
  Probe next(root.Path(), {"QUOR_TEST_B"});
  EXPECT_EQ(next.NextLine(), "RUN");
  Probe third(root.Path(), {"QUOR_TEST_B"});
  EXPECT_EQ(third.NextLine(), "OTHER");
}

TEST(RunOnce, RaiseBeforeTheWindowExistsIsKept) {
  quor::testing::TempDir root("quor-runonce");
  // The delay gives the second probe time to send its request before the first has a window; the
  // request must still show up as "RAISED".
  Probe first(root.Path(), {"QUOR_TEST_C", "--window-after", "1500"});
  ASSERT_EQ(first.NextLine(), "RUN");
  Probe second(root.Path(), {"QUOR_TEST_C"});
  EXPECT_EQ(second.NextLine(), "OTHER");
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_EQ(first.NextLine(), "RAISED");
}

TEST(RunOnce, SimultaneousStartsExactlyOneRuns) {
  quor::testing::TempDir root("quor-runonce");
  for (int round = 0; round < 3; ++round) {
    // The probes get the read end as stdin and nothing is written to it: closing the write end
    // releases them together by end of file. A child that inherited the write end would hold them
    // all back, hence O_CLOEXEC.
    int barrier[2];
    ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < 8; ++i)
      probes.push_back(std::make_unique<Probe>(root.Path(), std::vector<std::string>{"QUOR_TEST_D", "--barrier"}, barrier[0]));
    ::close(barrier[0]);
    ::close(barrier[1]);  // all start now
    int runs = 0, others = 0;
    for (auto& p : probes) {
      const std::string line = p->NextLine();
      // An empty line from a timeout counts as neither, so the sums 1 and 7 also prove that all
      // eight answered.
      runs += line == "RUN";
      others += line == "OTHER";
    }
    EXPECT_EQ(runs, 1) << "round " << round;
    EXPECT_EQ(others, 7) << "round " << round;
  }  // the runner is killed with its probe; the next round starts afresh
}

TEST(RunOnce, ScopedByNameAndStore) {
  quor::testing::TempDir r1("quor-runonce"), r2("quor-runonce");
  Probe a1(r1.Path(), {"QUOR_TEST_E"});
  Probe a2(r2.Path(), {"QUOR_TEST_E"});
  Probe b1(r1.Path(), {"QUOR_TEST_F"});
  EXPECT_EQ(a1.NextLine(), "RUN");
  EXPECT_EQ(a2.NextLine(), "RUN");
  EXPECT_EQ(b1.NextLine(), "RUN");
}

TEST(RunOnce, DeletingTheAtomLetsTheNextStart) {
  quor::testing::TempDir root("quor-runonce");
  Probe first(root.Path(), {"QUOR_TEST_G", "--run-for", "200"});
  ASSERT_EQ(first.NextLine(), "RUN");
  EXPECT_EQ(first.NextLine(), "DONE");
  EXPECT_EQ(first.Wait(), 0);
  Probe next(root.Path(), {"QUOR_TEST_G"});
  EXPECT_EQ(next.NextLine(), "RUN");
}

TEST(RunOnce, DescendantsNameTheirAtoms) {
  EXPECT_EQ(quor::TQuor_Dorvane_UIRunOnce::AtomName(), "QUOR_DORVANE");
  EXPECT_EQ(quor::TQuorWardmoor_UIRunOnce::AtomName(), "QUOR_WARDMOOR");
  EXPECT_EQ(quor::TQuorWardmoor_HelpRunOnce::AtomName(), "QUOR_WARDMOOR_HELP");
}
