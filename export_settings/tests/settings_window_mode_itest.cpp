// "Quor_Dorvane /CONFIGSERVICE" as a real program, offscreen: one window per user and store,
// the guard's close request, and the start without a display.
#include "export_service/tests/settings_registry.h"
#include "foundation/custom_run_once.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"
#include "ui_components/ui_application.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace quor {
namespace {

using namespace std::chrono_literals;
using testing_support::Dump;

// Start launches the program with stdout and stderr going into a file, and the tests judge it by
// polling that file for words such as "shown" and "raised" and by its exit code. The launches of
// one test share the fixture's temporary root as XDG_RUNTIME_DIR. Waits are limited to 60 seconds,
// so a program that hangs fails its test instead of stalling the run.
const std::string kDorvane = std::string(QUOR_BIN_DIR) + "/Quor_Dorvane";

struct Window {
  std::string out;
  plat::ChildProcess child;
};

class SettingsWindowModeTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_{"quor-setmode"};

  Window Start(const std::string& sw, std::map<std::string, std::string> env) {
    Window w;
    // The counter gives each launch its own file (out0, out1), so what two running programs print
    // can be told apart.
    w.out = (root_.Path() / ("out" + std::to_string(n_++))).string();
    const int fd = ::open(w.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    plat::SpawnOptions o;
    o.argv = {kDorvane, sw};
    // emplace leaves an entry that is already there, so a value given by the caller wins over
    // these two defaults.
    env.emplace("XDG_RUNTIME_DIR", root_.Path().string());
    env.emplace("QUOR_TEST_LOG_RAISE", "1");
    o.set_environment = std::move(env);
    o.stdout_fd = fd;
    o.stderr_fd = fd;
    w.child = plat::StartProcess(o);
    ::close(fd);
    return w;
  }
  static std::string Output(const Window& w) {
    std::ifstream f(w.out);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static bool WaitForOutput(const Window& w, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Output(w).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static std::optional<int> Exit(Window& w) {
    auto st = quor::testing::WaitForChildOrKill(w.child.Pid(), 60s);
    if (!st) return std::nullopt;
    // Death by signal n becomes 128 + n, so SIGKILL (9) reads as 137 and can't pass for the 0 or 1
    // the tests expect.
    return WIFEXITED(*st) ? WEXITSTATUS(*st) : 128 + WTERMSIG(*st);
  }

 private:
  int n_ = 0;
};

const std::map<std::string, std::string> kOffscreen = {{"QT_QPA_PLATFORM", "offscreen"}};
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST_F(SettingsWindowModeTest, ASecondStartRaisesTheFirstAndACloseRequestSavesNothing) {
  const auto before = Dump();
  Window first = Start("/CONFIGSERVICE", kOffscreen);
  // Without this wait the second launch could take the guard before the first, and the roles would
  // be swapped.
  ASSERT_TRUE(WaitForOutput(first, "shown")) << Output(first);
  Window second = Start("-configserver", kOffscreen);
  EXPECT_EQ(Exit(second), 0) << Output(second);
  EXPECT_TRUE(WaitForOutput(first, "raised")) << Output(first);
  // The second program has exited, so its output is complete and the missing word is conclusive.
  EXPECT_EQ(Output(second).find("shown"), std::string::npos);

  EXPECT_TRUE(TQuor_Dorvane_UIRunOnce::CloseUI());
  EXPECT_EQ(Exit(first), 0) << Output(first);
  EXPECT_EQ(Dump(), before);
}

TEST_F(SettingsWindowModeTest, WithoutADisplayTheGermanMessageExit1AndTheGuardReleased) {
  for (int i = 0; i < 2; ++i) {  // the second start finds no window: the first let the guard go
    Window w = Start("/configservice", kNoDisplay);
    EXPECT_EQ(Exit(w), 1);
    EXPECT_EQ(Output(w), std::string(ui::kNoDisplayMessage) + "\n");
  }
}

}  // namespace
}  // namespace quor
