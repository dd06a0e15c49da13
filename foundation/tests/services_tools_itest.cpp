// ServiceStart and ServiceStop against real service processes, with short injected timings.
#include "foundation/services_tools.h"

#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

using namespace quor;
using quor::testing::Eventually;

namespace {

const std::string kProbe = std::string(QUOR_BIN_DIR) + "/svc_probe";

class ServiceStartStopTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::mutex pausesMutex_;

  plat::ServiceHandle Install(const std::string& mode) {
    return plat::ServiceControlManager::Open().CreateService(
        "Probe", "Probe", kProbe + " --name Probe --mode " + mode + " --marker " + (root_.Path() / "marker").string());
  }
  static bool Running(const plat::ServiceHandle& s) {
    return Eventually([&] { return s.QueryStatus().CurrentState == plat::SERVICE_RUNNING; });
  }
  // Stop requests `interval` apart (at most 3), then up to 4 waits of 20 ms; each pause
  // recorded (a request interval passes in pauses of at most 50 ms).
  TServiceStopTimings Short(int interval = 30) {
    TServiceStopTimings t;
    t.StopRequestInterval = std::chrono::milliseconds(interval);
    t.MaxStopRequests = 3;
    t.WaitInterval = std::chrono::milliseconds(20);
    t.WaitCount = 4;
    t.Sleep = [this](std::chrono::milliseconds ms) {
      {
        std::lock_guard lock(pausesMutex_);
        pauses_.push_back(ms);
      }
      std::this_thread::sleep_for(ms);
    };
    return t;
  }
  int PausesOf(int ms) {
    std::lock_guard lock(pausesMutex_);
    return static_cast<int>(std::count(pauses_.begin(), pauses_.end(), std::chrono::milliseconds(ms)));
  }
};

TEST_F(ServiceStartStopTest, StartCallsAroundTheRequestOnlyWhenNeeded) {
  auto svc = Install("normal");
  std::vector<std::string> calls;
  auto before = [&] { calls.push_back("before"); };
  auto after = [&] { calls.push_back("after:" + std::to_string(svc.QueryStatus().ProcessId != 0)); };
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStart("Probe", "", before, after));
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after:1"}));
  ASSERT_TRUE(Running(svc));
  calls.clear();
  EXPECT_FALSE(TQuor_Services_Tools::ServiceStart("probe", "", before, after));
  EXPECT_TRUE(calls.empty());
  EXPECT_NE(TQuor_Services_Tools::ServiceProcessID("Probe", ""), 0u);
  EXPECT_TRUE(TQuor_Services_Tools::ServiceProcessRunning("Probe"));

  EXPECT_TRUE(TQuor_Services_Tools::ServiceStop("Probe", "", false, before, after, Short()));
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after:0"}));
  EXPECT_EQ(svc.QueryStatus().CurrentState, plat::SERVICE_STOPPED);
  EXPECT_EQ(TQuor_Services_Tools::ServiceProcessID("Probe", ""), 0u);
  EXPECT_FALSE(TQuor_Services_Tools::ServiceProcessRunning("Probe"));
  EXPECT_FALSE(TQuor_Services_Tools::ServiceProcessRunning(0u));
}

TEST_F(ServiceStartStopTest, FailedStartRequestStillCallsAfterAndIsReported) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", "/nonexistent/probe");
  int calls = 0;
  std::exception_ptr failure;
  EXPECT_FALSE(TQuor_Services_Tools::ServiceStart("Probe", "", [&] { ++calls; }, [&] { ++calls; }, &failure));
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const plat::EServiceControlError& e) {
    EXPECT_EQ(e.ErrorCode(), plat::ServiceErrors::FileNotFound);
  }
}

TEST_F(ServiceStartStopTest, UnknownServiceOrMachineRaisesBeforeAnyCallback) {
  bool called = false;
  auto mark = [&] { called = true; };
  struct Case {
    std::function<void()> call;
    const char* text;
  };
  const std::vector<Case> cases = {
      {[&] { TQuor_Services_Tools::ServiceStop("Nope", "", true, mark, mark); }, "Nope not available"},
      {[&] { TQuor_Services_Tools::ServiceStart("Nope", "", mark, mark); }, "Nope not available"},
      {[&] { TQuor_Services_Tools::ServiceProcessID("Nope", ""); }, "Nope not available"},
      {[&] { TQuor_Services_Tools::ServiceStart("Nope", "\\\\elsewhere", mark, mark); }, "ServiceManager not available"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.text;
    } catch (const EQuorServiceException& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
  EXPECT_FALSE(called);
}

// A service that refuses every stop request keeps reporting running: at most MaxStopRequests
// requests, then the kill when asked for, else it is left running.
TEST_F(ServiceStartStopTest, RefusingServiceIsKilledOnlyWhenAsked) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    pauses_.clear();
    auto svc = Install("refuse-stop");
    TQuor_Services_Tools::ServiceStart("Probe", "", {}, {});
    ASSERT_TRUE(Running(svc));
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);
    // Long enough for the refusal to be reported before the next look.
    bool stopped = TQuor_Services_Tools::ServiceStop("Probe", "", kill, {}, {}, Short(400));
    EXPECT_EQ(PausesOf(50), 3 * 8);  // a full interval after each of the three requests
    EXPECT_EQ(stopped, kill);
    EXPECT_EQ(process->IsRunning(), !kill);
    EXPECT_EQ(TQuor_Services_Tools::ServiceProcessRunning("Probe"), !kill);
    if (!kill) {
      process->Signal(SIGKILL);
      process->WaitForExit(std::chrono::seconds(15));
    }
    svc.Delete();
  }
}

// A service that hangs in its stop handler stays stop-pending: the wait phase runs out, then
// the kill.
TEST_F(ServiceStartStopTest, StopPendingServiceIsWaitedForThenKilled) {
  auto svc = Install("hang-stop");
  TQuor_Services_Tools::ServiceStart("Probe", "", {}, {});
  ASSERT_TRUE(Running(svc));
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStop("Probe", "", true, {}, {}, Short()));
  EXPECT_EQ(PausesOf(20), 4);
  EXPECT_FALSE(process->IsRunning());
  EXPECT_EQ(svc.QueryStatus().CurrentState, plat::SERVICE_STOPPED);

  // Already stopped, kill flag set: no process is touched, the service counts as stopped.
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStop("Probe", "", true, {}, {}, Short()));
}

// A service still starting refuses the stop request: it is asked again as soon as it runs,
// while the requests go on or, once they are spent, while the stop waits; it is never left to
// run on behind the stop. One that never comes to run is waited for no longer than a stopping
// one, then killed when asked.
TEST_F(ServiceStartStopTest, StartingServiceIsStoppedOnceItRuns) {
  struct Case {
    const char* what;
    int runsAtPause;  // the pause after which it comes to run; 0: never
    bool kill;
  };
  const std::vector<Case> cases = {
      {"runs during the requests", 2, false},
      {"runs while the stop waits", 5, false},
      {"never runs, not killed", 0, false},
      {"never runs, killed", 0, true},
  };
  const std::filesystem::path go = (root_.Path() / "marker").string() + ".go";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(go);
    pauses_.clear();
    auto svc = Install("wait-start");
    ASSERT_TRUE(TQuor_Services_Tools::ServiceStart("Probe", "", {}, {}));
    ASSERT_EQ(svc.QueryStatus().CurrentState, plat::SERVICE_START_PENDING);
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);
    TServiceStopTimings t = Short();
    t.WaitCount = c.runsAtPause ? 1000 : 4;  // a stop that takes long under load still ends
    int paused = 0;
    t.Sleep = [&, sleep = t.Sleep](std::chrono::milliseconds ms) {
      sleep(ms);
      if (++paused != c.runsAtPause) return;
      std::ofstream(go).put('\n');
      ASSERT_TRUE(Eventually([&] { return svc.QueryStatus().CurrentState != plat::SERVICE_START_PENDING; }));
    };
    const bool stopped = TQuor_Services_Tools::ServiceStop("Probe", "", c.kill, {}, {}, t);
    EXPECT_EQ(stopped, c.runsAtPause != 0 || c.kill);
    EXPECT_EQ(process->IsRunning(), !stopped);
    if (c.runsAtPause) {
      EXPECT_EQ(svc.QueryStatus().CurrentState, plat::SERVICE_STOPPED);
    } else {
      // Three request intervals, then the four waits.
      EXPECT_EQ(PausesOf(30), 3);
      EXPECT_EQ(PausesOf(20), 4);
    }
    if (process->IsRunning()) {
      process->Signal(SIGKILL);
      process->WaitForExit(std::chrono::seconds(15));
    }
    svc.Delete();
  }
}

// A service that is stopping is left alone: no update step, no start request (which it would
// refuse as already running); it is started once it has stopped.
TEST_F(ServiceStartStopTest, StartLeavesAStoppingServiceAlone) {
  auto svc = Install("hang-stop");
  ASSERT_TRUE(TQuor_Services_Tools::ServiceStart("Probe", "", {}, {}));
  ASSERT_TRUE(Running(svc));
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  svc.Control(plat::SERVICE_CONTROL_STOP);
  ASSERT_EQ(svc.QueryStatus().CurrentState, plat::SERVICE_STOP_PENDING);
  int calls = 0;
  std::exception_ptr failure;
  EXPECT_FALSE(TQuor_Services_Tools::ServiceStart("Probe", "", [&] { ++calls; }, [&] { ++calls; }, &failure));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(failure);
  process->Signal(SIGKILL);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStart("Probe", "", [&] { ++calls; }, [&] { ++calls; }, &failure));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStop("Probe", "", true, {}, {}, Short()));
}

// Kill phase with a remote machine name: refused before any process is touched.
TEST_F(ServiceStartStopTest, KillOnAnotherMachineRaisesStopFailed) {
  auto svc = Install("refuse-stop");
  TQuor_Services_Tools::ServiceStart("Probe", "", {}, {});
  ASSERT_TRUE(Running(svc));
  auto process = svc.OpenProcess();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  try {
    TQuor_Services_Tools::ServiceStop("Probe", host, true, {}, {}, Short());
    ADD_FAILURE();
  } catch (const EQuorServiceException& e) {
    EXPECT_STREQ(e.what(), "Probe stop failed");
  }
  EXPECT_TRUE(process->IsRunning());
  process->Signal(SIGKILL);
  process->WaitForExit(std::chrono::seconds(15));
}

// The watchdog's order: the update step right before the start request, so the service runs
// the newer executable.
TEST_F(ServiceStartStopTest, NewerUpdateIsInstalledBeforeTheStart) {
  namespace fs = std::filesystem;
  fs::path dir = root_.Path() / "opt";
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms(0755));
  fs::path exe = dir / "QuorProbe", upd = dir / "QuorProbe.upd";
  auto make = [](const fs::path& to, const std::string& version) {
    fs::copy_file(kProbe, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
    plat::ReplaceVersionResource(to, plat::BuildVersionRecord({}, {{"FileVersion", version}}));
  };
  make(exe, "1.0.0.0");
  make(upd, "1.0.0.7");
  auto svc = plat::ServiceControlManager::Open().CreateService("QuorProbe", "QuorProbe", exe.string());
  ASSERT_TRUE(TQuor_Services_Tools::ServiceStart(
      "QuorProbe", "", [] { TQuor_Services_Tools::CheckServiceUpdate("QuorProbe"); }, {}));
  ASSERT_TRUE(Running(svc));
  struct stat running {}, installed {}, update {};
  std::string procExe = "/proc/" + std::to_string(svc.QueryStatus().ProcessId) + "/exe";
  ASSERT_EQ(::stat(procExe.c_str(), &running), 0);
  ASSERT_EQ(::stat(exe.c_str(), &installed), 0);
  ASSERT_EQ(::stat(upd.c_str(), &update), 0);
  EXPECT_EQ(running.st_ino, installed.st_ino);
  EXPECT_EQ(installed.st_mtim.tv_sec, update.st_mtim.tv_sec);
  EXPECT_EQ(TQuor_Services_Tools::CompareFilesByVersionAndFileDate(exe.string(), upd.string()), 0);
  EXPECT_TRUE(TQuor_Services_Tools::ServiceStop("QuorProbe", "", true, {}, {}, Short()));
}

}  // namespace
