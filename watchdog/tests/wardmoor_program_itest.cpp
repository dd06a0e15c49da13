// QuorWardmoor as a program, end to end, with real processes under a private machine store:
// installed and started as the service "Quor_Wardmoor", it keeps a monitored service running,
// installs its update before a start, obeys /DISABLE and /ENABLE, and stops it when it stops
// itself (/STOP), writing its stop entry last.
#include "foundation/common_settings.h"
#include "foundation/custom_run_once.h"
#include "foundation/service_helper.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "watchdog/tests/wardmoor_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace quor {
namespace {

using namespace wardmoor_test;
namespace fs = std::filesystem;

const fs::path kBin = QUOR_BIN_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a program to its end; its exit code (128 + signal when killed).
int RunProgram(std::vector<std::string> argv, std::string* err = nullptr) {
  const fs::path errFile = fs::temp_directory_path() / fmt::format("wardmoor-err-{}", ::getpid());
  int fd = ::open(errFile.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  plat::SpawnOptions o;
  o.argv = std::move(argv);
  o.stderr_fd = fd;
  auto child = plat::StartProcess(o);
  ::close(fd);
  auto status = child.WaitFor(std::chrono::minutes(3));
  if (!status) {
    child.Signal(SIGKILL);
    status = child.Wait();
  }
  if (err) *err = ReadFile(errFile);
  fs::remove(errFile);
  return plat::ExitCodeOfStatus(*status);
}

plat::ServiceStatus Status(const std::string& name) {
  return plat::ServiceControlManager::Open().OpenService(name).QueryStatus();
}
bool Running(const std::string& name) { return Status(name).CurrentState == plat::SERVICE_RUNNING; }
bool Stopped(const std::string& name) {
  auto s = Status(name);
  return s.CurrentState == plat::SERVICE_STOPPED && s.ProcessId == 0;
}

std::int32_t ListedState(const std::string& guid) {
  auto items = CreateCommonSettings(true)->GetServiceItems();
  const int i = items->IndexOfGUID(plat::StringToGUID(guid));
  return i < 0 ? -1 : items->GetItem(i)->GetState();
}

class WardmoorProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& name : {std::string("Quor_Wardmoor"), monitored_}) {
      try {
        auto s = Status(name);
        if (s.ProcessId > 0) ::kill(static_cast<pid_t>(s.ProcessId), SIGKILL);
      } catch (...) {
      }
    }
  }

  // The whole run against the service `name` (listed under `guid`, executable `exe`).
  void RunScenario(const std::string& name, const std::string& guid, const fs::path& exe) {
    monitored_ = name;
    const std::string wardmoor = (kBin / "QuorWardmoor").string();
    std::string err;
    ASSERT_EQ(RunProgram({wardmoor, "/INSTALL", "/SILENT"}, &err), 0) << err;
    ASSERT_EQ(RunProgram({wardmoor, "/START"}, &err), 0) << err;

    ASSERT_TRUE(Eventually([&] { return Running("Quor_Wardmoor"); }));
    const auto self = plat::ServiceControlManager::Open().OpenService("Quor_Wardmoor");
    EXPECT_EQ(self.QueryConfig().StartType, plat::SERVICE_AUTO_START);
    EXPECT_EQ(self.QueryConfig().DisplayName, "Quor_Wardmoor");
    EXPECT_EQ(self.QueryDescription(), "Überwacht die Ausführung der einzelnen Quor-Services.");
    ASSERT_TRUE(Eventually([&] { return Running(name); }));
    EXPECT_EQ(ListedState(guid), 1);

    // Killed with SIGKILL: runs again with a new process id.
    const auto pid1 = Status(name).ProcessId;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid1), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] {
      auto s = Status(name);
      return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid1;
    }));

    // An update file of the same version and a later date is installed before the next start.
    const fs::path upd = fs::path(exe).replace_extension(".upd");
    fs::copy_file(exe, upd, fs::copy_options::overwrite_existing);
    { std::ofstream(upd, std::ios::app | std::ios::binary) << "update-marker"; }
    fs::last_write_time(upd, fs::last_write_time(exe) + std::chrono::hours(1));
    const auto pid2 = Status(name).ProcessId;
    ASSERT_EQ(::kill(static_cast<pid_t>(pid2), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] {
      auto s = Status(name);
      return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid2;
    }));
    EXPECT_EQ(ReadFile(exe), ReadFile(upd));
    const auto pid3 = Status(name).ProcessId;
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid3) / "exe"), exe)
        << "the update must be in place before the start, not behind the running process";

    // "/DISABLE:<name>" stops it, and it stays stopped.
    ASSERT_EQ(RunProgram({wardmoor, "/DISABLE:" + name}, &err), 0) << err;
    EXPECT_EQ(ListedState(guid), 0);
    ASSERT_TRUE(Eventually([&] { return Stopped(name); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(Stopped(name));

    // "/ENABLE <name in lower case>" brings it back.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(RunProgram({wardmoor, "/ENABLE", lower}, &err), 0) << err;
    EXPECT_EQ(ListedState(guid), 1);
    ASSERT_TRUE(Eventually([&] { return Running(name); }));

    // Stopping the watchdog stops every monitored service and writes its stop entry last.
    ASSERT_EQ(RunProgram({wardmoor, "/STOP"}, &err), 0) << err;
    ASSERT_TRUE(Eventually([&] { return Stopped("Quor_Wardmoor"); }, std::chrono::minutes(2)));
    EXPECT_TRUE(Stopped(name));

    const auto log = ReadLog("Quor_Wardmoor");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "Quor_Wardmoor stop");
    EXPECT_EQ(log.back().type, plat::EVENTLOG_SUCCESS);
    EXPECT_GE(IndexOfEntry(log, "Quor_Wardmoor start"), 0);
    EXPECT_EQ(CountEntries(log, name + " started", plat::EVENTLOG_INFORMATION_TYPE), 4);
    EXPECT_EQ(CountEntries(log, name + " stopped", plat::EVENTLOG_INFORMATION_TYPE), 2);
    EXPECT_EQ(CountEntries(log, "Quor_Wardmoor\r\n\r\nstarting monitoring thread for id: " + guid,
                           plat::EVENTLOG_INFORMATION_TYPE),
              2);
    EXPECT_EQ(CountEntries(log, "Quor_Wardmoor\r\n\r\nstopping all monitored Quor services",
                           plat::EVENTLOG_INFORMATION_TYPE),
              1);
    EXPECT_LT(IndexOfEntry(log, "Quor_Wardmoor\r\n\r\nstopping all monitored Quor services"),
              static_cast<int>(log.size()) - 1);
    for (const auto& e : log) {
      EXPECT_EQ(e.category, 0);
      EXPECT_EQ(e.id, 0u);
    }

    ASSERT_EQ(RunProgram({wardmoor, "/UNINSTALL", "/SILENT"}, &err), 0) << err;
  }

  TempRoot root_;
  std::string monitored_ = "Quor_Wardmoor";
};

TEST_F(WardmoorProgramTest, KeepsTestServiceRunning) {
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "WdSvcA";
  fs::copy_file(kBin / "wardmoor_test_service", exe);
  plat::ServiceControlManager::Open().CreateService("WdSvcA", "WdSvcA", exe.string());
  const std::string guid = "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}";
  TQuor_Services_ServiceHelper::RegisterMonitoredService("WdSvcA", guid, 1, 2);
  RunScenario("WdSvcA", guid, exe);
}

TEST_F(WardmoorProgramTest, KeepsQuorDorvaneRunning) {
  if (!fs::exists(kBin / "Quor_Dorvane")) GTEST_SKIP() << "Quor_Dorvane is not built";
  // A copy in the private store: the update step overwrites the service's executable.
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "Quor_Dorvane";
  fs::copy_file(kBin / "Quor_Dorvane", exe);
  std::string err;
  ASSERT_EQ(RunProgram({exe.string(), "/INSTALL", "/SILENT"}, &err), 0) << err;
  RunScenario("Quor_Dorvane", "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}", exe);
}

// As a systemd unit runs it: started directly, stopped with SIGTERM.
TEST_F(WardmoorProgramTest, DirectStartStopsItsServicesOnSigterm) {
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  const fs::path exe = bin / "WdSvcA";
  fs::copy_file(kBin / "wardmoor_test_service", exe);
  plat::ServiceControlManager::Open().CreateService("WdSvcA", "WdSvcA", exe.string());
  TQuor_Services_ServiceHelper::RegisterMonitoredService(
      "WdSvcA", "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}", 1, 0);
  monitored_ = "WdSvcA";
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  ASSERT_EQ(RunProgram({wardmoor, "/INSTALL", "/SILENT"}), 0);

  plat::SpawnOptions o;
  o.argv = {wardmoor};
  auto child = plat::StartProcess(o);
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  child.Signal(SIGTERM);
  auto status = child.WaitFor(std::chrono::minutes(2));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(plat::ExitCodeOfStatus(*status), 0);
  EXPECT_TRUE(Stopped("WdSvcA"));
  const auto log = ReadLog("Quor_Wardmoor");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "Quor_Wardmoor stop");
  EXPECT_EQ(CountEntries(log, "WdSvcA stopped", plat::EVENTLOG_INFORMATION_TYPE), 1);
}

TEST_F(WardmoorProgramTest, HelpAndOverviewEndWithAMessage) {
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  std::string err;
  EXPECT_NE(RunProgram({wardmoor, "/?"}, &err), 0);
  EXPECT_NE(err.find("Hilfefenster"), std::string::npos) << err;
  EXPECT_NE(RunProgram({wardmoor, "-configservice"}, &err), 0);
  EXPECT_NE(err.find("Übersichtsfenster"), std::string::npos) << err;
}

TEST_F(WardmoorProgramTest, HelpTakesItsOwnGuardSeparateFromTheOverview) {
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  // This process stands in for a running help window.
  ASSERT_FALSE(TQuorWardmoor_HelpRunOnce::ActivateUI());
  TQuorWardmoor_HelpRunOnce::ApplicationAddAtom();
  std::string err;
  EXPECT_EQ(RunProgram({wardmoor, "-HELP"}, &err), 0);
  EXPECT_EQ(err.find("Hilfefenster"), std::string::npos) << "it should have found the first one";
  // The overview's guard is another one.
  EXPECT_NE(RunProgram({wardmoor, "/CONFIGSERVER"}, &err), 0);
  EXPECT_NE(err.find("Übersichtsfenster"), std::string::npos) << err;
  TQuorWardmoor_HelpRunOnce::ApplicationDeleteAtom();
  EXPECT_NE(RunProgram({wardmoor, "/help"}, &err), 0);
  EXPECT_NE(err.find("Hilfefenster"), std::string::npos) << err;
}

}  // namespace
}  // namespace quor
