// The window start-up as a real process: without a display it must neither abort nor hang.
#include "ui_components/ui_application.h"

#include "platform/process.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quor::ui {
namespace {

struct ProbeRun {
  int exitCode = -1;
  std::string out, err;
};

// Sends the child's output to files instead of pipes, so it can write any amount while the parent
// just waits. Both files are read before the temporary directory goes out of scope.
ProbeRun RunProbe(const std::map<std::string, std::string>& env, const std::string& arg = "") {
  quor::testing::TempDir dir("quor-uiprobe");
  const std::string outPath = (dir.Path() / "out").string(), errPath = (dir.Path() / "err").string();
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  plat::SpawnOptions o;
  o.argv = {std::string(QUOR_BIN_DIR) + "/ui_window_probe"};
  if (!arg.empty()) o.argv.push_back(arg);
  o.set_environment = env;
  // Set after the caller's map is copied, so these two win over it and keep the probe inside the
  // temporary directory.
  o.set_environment["XDG_RUNTIME_DIR"] = dir.Path().string();
  o.set_environment["QUOR_ROOT"] = (dir.Path() / "root").string();
  o.stdout_fd = out;
  o.stderr_fd = err;
  plat::ChildProcess child = plat::StartProcess(o);
  ::close(out);
  ::close(err);
  ProbeRun r;
  // Waiting comes before reading, or the files could still be incomplete.
  r.exitCode = plat::ExitCodeOfStatus(child.Wait());
  auto slurp = [](const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  };
  r.out = slurp(outPath);
  r.err = slurp(errPath);
  return r;
}

// The variables are emptied, not removed, which overrides whatever the test machine has set.
const std::map<std::string, std::string> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

TEST(WindowStartUpTest, WithoutADisplayOneGermanLineAndExit1) {
  const ProbeRun r = RunProbe(kNoDisplay);
  EXPECT_EQ(r.exitCode, 1);
  // Compares the whole of standard error, so one extra line from Qt or the probe would fail the
  // test.
  EXPECT_EQ(r.err, std::string(kNoDisplayMessage) + "\n");
  EXPECT_NE(r.err.find("QT_QPA_PLATFORM=vnc:port=5901"), std::string::npos);
  // The guard is released on the failing path too.
  EXPECT_EQ(r.out, "guard released\n");
}

TEST(WindowStartUpTest, OffscreenRunsTheBodyThenReleasesTheGuard) {
  auto env = kNoDisplay;
  env["QT_QPA_PLATFORM"] = "offscreen";
  ProbeRun r = RunProbe(env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "window\nguard released\n");

  r = RunProbe(env, "throw");
  // Code 7 tells a run that met an exception from the 1 of a missing display and the 0 of a normal
  // end.
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(r.out, "window\nshown: kaputt <b>\nguard released\n");
}

TEST(WindowStartUpTest, ExceptionsAtTheLoopShowAnErrorDialogOfTheDialogsService) {
  auto env = kNoDisplay;
  env["QT_QPA_PLATFORM"] = "offscreen";
  const ProbeRun r = RunProbe(env, "throw-dialog");
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(r.out, "window\ndialog: ui_window_probe | kaputt <b> | [OK] | icon 1\nguard released\n");
}

}  // namespace
}  // namespace quor::ui
