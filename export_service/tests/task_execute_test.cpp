#include "export_service/task_execute.h"
#include "platform/tests/service_test_support.h"

#include "export_service/dorvane_exception.h"
#include "platform/os_error.h"
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;

const std::string kProbe = std::string(QUOR_BIN_DIR) + "/action_probe";

class ActionTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-action"};
  const fs::path dir_ = store_.Path();

  void SetUp() override {
    out_ = dir_ / "probe.out";
    setenv("ACTION_PROBE_OUT", out_.c_str(), 1);
    unsetenv("ACTION_PROBE_EXIT");
  }

  // Working folder first, then the arguments; empty when the probe did not run.
  std::vector<std::string> ProbeOutput() const {
    std::ifstream file(out_, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] != '\0') continue;
      parts.push_back(all.substr(start, i - start));
      start = i + 1;
    }
    return parts;
  }

  fs::path out_;
};

struct Counting : TTaskItem {
  int changes = 0;
  void Changed() override { ++changes; }
};

TEST_F(ActionTest, ArgumentsBecomeAnArgumentVectorWithoutShell) {
  struct Case {
    const char* arguments;
    std::vector<std::string> expected;
  } cases[] = {
      {"", {}},
      {"one two  three", {"one", "two", "three"}},
      {"\"two words\" next", {"two words", "next"}},
      {"say \\\"hi\\\"", {"say", "\"hi\""}},
      {"'not grouped'", {"'not", "grouped'"}},
      {"a;b $HOME *.txt | `id` > out", {"a;b", "$HOME", "*.txt", "|", "`id`", ">", "out"}},
      {"\"\"", {""}},
      {"\"$(id)\" ~", {"$(id)", "~"}},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    TTaskItem action;
    action.SetFileName(kProbe);
    action.SetArguments(c.arguments);
    action.SetDirectory(dir_.string());
    ASSERT_TRUE(action.Execute(true)) << c.arguments;
    auto out = ProbeOutput();
    ASSERT_FALSE(out.empty()) << c.arguments;
    EXPECT_EQ(out.front(), dir_.string()) << c.arguments;
    EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), c.expected) << c.arguments;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));  // nothing was redirected
}

TEST_F(ActionTest, ProgramInTheWorkingFolderAndExitCodeIgnored) {
  fs::copy_file(kProbe, dir_ / "local-probe");
  setenv("ACTION_PROBE_EXIT", "1", 1);
  TTaskItem action;
  action.SetFileName("local-probe");  // a bare name found in Directory
  action.SetArguments("x");
  action.SetDirectory(dir_.string());
  action.SetVerb("");  // no meaning here
  EXPECT_TRUE(action.Execute(true));
  EXPECT_EQ(ProbeOutput(), (std::vector<std::string>{dir_.string(), "x"}));
}

TEST_F(ActionTest, EmptyProgramSucceedsWithoutStartingAnything) {
  TTaskItem action;
  action.SetArguments("anything");
  action.SetDirectory("/does/not/exist");
  action.SetVerb("print");
  EXPECT_TRUE(action.Execute(true));
  EXPECT_TRUE(action.Execute(false));
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(ActionTest, StartFailuresAreErrorsOfTheCaller) {
  auto notExecutable = dir_ / "plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\necho hi\n";
  chmod(notExecutable.c_str(), 0644);
  struct Case {
    const char* what;
    std::string program;
    std::string directory;
    int code;
  } cases[] = {
      {"missing program", (dir_ / "missing").string(), "", ENOENT},
      {"missing program on the path", "quor-no-such-program", "", ENOENT},
      {"bad folder", kProbe, (dir_ / "no-folder").string(), ENOENT},
      {"not executable", notExecutable.string(), "", EACCES},
  };
  for (const auto& c : cases) {
    TTaskItem action;
    action.SetFileName(c.program);
    action.SetDirectory(c.directory);
    EXPECT_FALSE(action.Execute(false)) << c.what;
    try {
      action.Execute(true);
      ADD_FAILURE() << c.what << ": no error raised";
    } catch (const plat::EOSError& e) {
      EXPECT_EQ(e.ErrorCode(), static_cast<std::uint32_t>(c.code)) << c.what;
      EXPECT_NE(std::string(e.what()).find(std::strerror(c.code)), std::string::npos) << c.what << ": " << e.what();
      EXPECT_STREQ(e.ClassName(), "EOSError");
    }
  }
  EXPECT_FALSE(fs::exists(out_));
}

// A stop bounds a running action: after the grace its process is ended, SIGTERM first and
// SIGKILL for one that ignores it; the failure names the stop's reason.
// The action's process group ends: the script and what it started, also a child that ignores
// SIGTERM or outlives the script.
TEST_F(ActionTest, StopEndsARunningActionAndWhatItStartedAfterTheGrace) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* script;  // writes its own and its child's process id to $0, never ends by itself
  } cases[] = {
      {"ends on SIGTERM", "sleep 60 & echo $$ $! > \\\"$0\\\"; wait"},
      {"ignores SIGTERM", "trap '' TERM; sleep 60 & echo $$ $! > \\\"$0\\\"; while :; do sleep 1; done"},
      {"child outlives it", "(trap '' TERM; exec sleep 60) & echo $$ $! > \\\"$0\\\"; wait"},
  };
  for (const auto& c : cases) {
    const fs::path pidFile = dir_ / "action.pid";
    fs::remove(pidFile);
    TActionStop stop(100ms, 300ms);
    TTaskItem action;
    action.SetFileName("/bin/sh");
    action.SetArguments(std::string("-c \"") + c.script + "\" \"" + pidFile.string() + "\"");
    const auto written = [&] {
      std::ifstream file(pidFile);
      std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      return all.find('\n') != std::string::npos;
    };
    std::thread requester([&] {
      for (int i = 0; i < 3000 && !written(); ++i) std::this_thread::sleep_for(10ms);
      stop.Request("the service stops");
    });
    try {
      action.Execute(true, stop);
      ADD_FAILURE() << c.what << ": no error raised";
    } catch (const EQuorDorvaneException& e) {
      EXPECT_STREQ(e.what(),
                   "Action ended because the service stops: /bin/sh still ran 0.1 seconds after "
                   "the stop request")
          << c.what;
    }
    requester.join();
    pid_t script = 0, child = 0;
    std::ifstream(pidFile) >> script >> child;
    ASSERT_GT(script, 0) << c.what;
    ASSERT_GT(child, 0) << c.what;
    EXPECT_FALSE(plat::IsProcessRunning(script)) << c.what;
    // Reparented when the script ended: its new parent reaps it, or it stays a zombie.
    EXPECT_TRUE(quor::testing::Eventually([&] { return !plat::IsProcessRunning(child); }))
        << c.what << ": the action's child lives on";
    if (plat::IsProcessRunning(child)) ::kill(child, SIGKILL);
  }
}

// A script that ends at once leaves its background child running: the action has ended, and the
// child lives until the stop, which ends it (SIGTERM at the request, SIGKILL after the kill grace)
// and reaps the script's process, kept until then.
TEST_F(ActionTest, StopEndsWhatAnEndedActionLeftRunningInItsGroup) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    const char* script;  // writes its own and its child's process id to $0 and ends
  } cases[] = {
      {"ends on SIGTERM", "sleep 60 </dev/null >/dev/null 2>&1 & echo $$ $! > \\\"$0\\\"; exit 0"},
      {"ignores SIGTERM", "(trap '' TERM; exec sleep 60) </dev/null >/dev/null 2>&1 & echo $$ $! > \\\"$0\\\"; exit 0"},
  };
  for (const auto& c : cases) {
    const fs::path pidFile = dir_ / "action.pid";
    fs::remove(pidFile);
    TActionStop stop(30s, 300ms);
    TTaskItem action;
    action.SetFileName("/bin/sh");
    action.SetArguments(std::string("-c \"") + c.script + "\" \"" + pidFile.string() + "\"");
    EXPECT_TRUE(action.Execute(true, stop)) << c.what;
    pid_t script = 0, child = 0;
    std::ifstream(pidFile) >> script >> child;
    ASSERT_GT(script, 0) << c.what;
    ASSERT_GT(child, 0) << c.what;
    EXPECT_TRUE(plat::IsProcessRunning(child)) << c.what << ": the child ended with the action";
    // Kept unreaped while its group runs: the group's id is still the script's.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(script))) << c.what;

    stop.Request("the service stops");
    stop.EndKeptGroups("the service stops");
    EXPECT_TRUE(quor::testing::Eventually([&] { return !plat::IsProcessRunning(child); }))
        << c.what << ": the action's child outlives the stop";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(script))) << c.what << ": the script is left unreaped";
    if (plat::IsProcessRunning(child)) ::kill(child, SIGKILL);
  }
}

// A group that empties by itself is let go when the next action ends, whether that one leaves a
// group running or not: its script is reaped, and no signal of the stop reaches its id afterwards.
// The first action's child runs until a go file is there, so that it is still running when the
// action's end is looked at, however slow the machine.
TEST_F(ActionTest, AGroupThatEmptiesByItselfIsReleased) {
  using namespace std::chrono_literals;
  const struct {
    const char* what;
    const char* next;  // the next action's script; $0: the pid file
  } cases[] = {
      {"next leaves a group", "sleep 60 </dev/null >/dev/null 2>&1 & echo $$ $! > \\\"$0\\\"; exit 0"},
      {"next leaves nothing", "echo $$ > \\\"$0\\\""},
  };
  for (const auto& c : cases) {
    TActionStop stop(30s, 300ms);
    const fs::path pidFile = dir_ / "action.pid";
    const fs::path go = dir_ / "go";
    fs::remove(go);
    const auto run = [&](const std::string& aScript) {
      fs::remove(pidFile);
      TTaskItem action;
      action.SetFileName("/bin/sh");
      action.SetArguments("-c \"" + aScript + "\" \"" + pidFile.string() + "\" \"" + go.string() + "\"");
      EXPECT_TRUE(action.Execute(true, stop)) << c.what;
      pid_t script = 0, child = 0;
      std::ifstream(pidFile) >> script >> child;
      return std::make_pair(script, child);
    };
    const auto [first, child] =
        run("(while [ ! -e \\\"$1\\\" ]; do sleep 0.02; done) </dev/null >/dev/null 2>&1 & echo $$ $! > \\\"$0\\\"; exit 0");
    ASSERT_GT(first, 0) << c.what;
    ASSERT_GT(child, 0) << c.what;
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(first))) << c.what << ": the running group was let go";
    std::ofstream(go).put('x');
    ASSERT_TRUE(quor::testing::Eventually([&] { return !plat::IsProcessRunning(child); })) << c.what;
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(first))) << c.what;  // still held
    const auto second = run(c.next);
    ASSERT_GT(second.first, 0) << c.what;
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first))) << c.what << ": the emptied group is still held";
    stop.EndKeptGroups("the service stops");
    if (second.second > 0) {
      EXPECT_TRUE(quor::testing::Eventually([&] { return !plat::IsProcessRunning(second.second); })) << c.what;
      if (plat::IsProcessRunning(second.second)) ::kill(second.second, SIGKILL);
    }
  }
}

TEST_F(ActionTest, StopLeavesAnActionThatEndsWithinTheGraceAndStartsNoneAfterIt) {
  using namespace std::chrono_literals;
  TTaskItem action;
  action.SetFileName(kProbe);
  action.SetArguments("x");

  TActionStop generous(60s, 5s);
  generous.Request("the service stops");
  EXPECT_TRUE(action.Execute(true, generous));  // ends by itself within the grace
  EXPECT_EQ(ProbeOutput().size(), 2u);
  fs::remove(out_);

  TActionStop over(0ms, 5s);
  over.Request("the service stops");
  EXPECT_FALSE(action.Execute(false, over));
  try {
    action.Execute(true, over);
    ADD_FAILURE() << "no error raised";
  } catch (const EQuorDorvaneException& e) {
    EXPECT_EQ(std::string(e.what()), "Action not started because the service stops: " + kProbe);
  }
  EXPECT_FALSE(fs::exists(out_));

  TActionStop idle;  // never requested: an ordinary start and wait
  EXPECT_TRUE(action.Execute(true, idle));
  EXPECT_EQ(ProbeOutput().size(), 2u);
}

TEST(Action, SettersAssignAndLoadBracket) {
  auto made = TTaskItemFactory<Counting>::CreateTaskItem();
  auto& action = static_cast<Counting&>(*made);
  EXPECT_EQ(action.GetVerb(), "open");
  EXPECT_EQ(action.GetEventID(), 0);
  EXPECT_EQ(action.GetEventCategory(), 0);

  action.SetFileName("prog");
  action.SetFileName("prog");  // unchanged
  action.SetFileName("Prog");  // case counts
  EXPECT_EQ(action.changes, 2);

  action.EndUpdate();  // never below 0
  action.BeginUpdate();
  action.SetArguments("a");
  action.SetEventID(7);
  EXPECT_EQ(action.changes, 2);
  EXPECT_EQ(action.GetArguments(), "a");
  action.EndUpdate();
  action.SetEventCategory(3);
  EXPECT_EQ(action.changes, 3);

  TTaskItem source;
  source.SetFileName("other");
  source.SetArguments("b");
  source.SetDirectory("/tmp");
  source.SetVerb("runas");
  source.SetEventID(1000);
  source.SetEventCategory(9);
  action.Assign(source);
  EXPECT_EQ(action.GetFileName(), "other");
  EXPECT_EQ(action.GetArguments(), "b");
  EXPECT_EQ(action.GetDirectory(), "/tmp");
  EXPECT_EQ(action.GetVerb(), "runas");
  EXPECT_EQ(action.GetEventID(), 7);
  EXPECT_EQ(action.GetEventCategory(), 3);
}

}  // namespace
}  // namespace quor
