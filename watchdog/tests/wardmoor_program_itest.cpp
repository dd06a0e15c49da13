// QuorWardmoor as a program, end to end, with real processes under a private machine store:
// installed and started as the service "Quor_Wardmoor", it keeps a monitored service running,
// installs its update before a start, obeys /DISABLE and /ENABLE, and stops it when it stops
// itself (/STOP), writing its stop entry last. Its window modes run offscreen behind their guards.
#include "foundation/common_settings.h"
#include "foundation/custom_run_once.h"
#include "foundation/service_helper.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/single_instance.h"
#include "platform/tests/test_support.h"
#include "watchdog/tests/wardmoor_test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <tuple>

namespace quor {
namespace {

using namespace wardmoor_test;
namespace fs = std::filesystem;

const fs::path kBin = QUOR_BIN_DIR;

std::int32_t ListedState(const std::string& guid) {
  auto items = CreateCommonSettings(true)->GetServiceItems();
  const int i = items->IndexOfGUID(plat::StringToGUID(guid));
  return i < 0 ? -1 : items->GetItem(i)->GetState();
}

using EntryValues = std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>>;

const std::string kForeignEntry =
    "Software\\Quor Software\\QuorWardmoor\\MonitoredServices\\{11111111-1111-1111-1111-111111111111}";

EntryValues ValuesOf(const std::string& path) {
  plat::RegistryKey key;
  EXPECT_EQ(plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ, key), plat::ERROR_SUCCESS);
  std::vector<plat::RegistryValue> all;
  key.GetValues(all);
  EntryValues r;
  for (const auto& v : all) r.emplace_back(v.name, v.type, v.data);
  return r;
}

// Another product's entry of the list whose token is not Base64: the list's readers skip it.
EntryValues PlantMalformedEntry() {
  plat::RegistryKey root, k;
  EXPECT_EQ(plat::RegistryKey::OpenRoot(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS, root), plat::ERROR_SUCCESS);
  EXPECT_EQ(root.CreateSubKey(kForeignEntry, plat::KEY_ALL_ACCESS, k), plat::ERROR_SUCCESS);
  k.SetValue("", plat::REG_SZ, plat::EncodeRegString("{11111111-1111-1111-1111-111111111111}"));
  k.SetValue("ServiceToken", plat::REG_SZ, plat::EncodeRegString("Other service"));
  k.SetValue("State", plat::REG_DWORD, plat::EncodeRegDword(1));
  return ValuesOf(kForeignEntry);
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
  // A malformed entry of another product lies beside it throughout, blocks nothing and keeps
  // every byte.
  void RunScenario(const std::string& name, const std::string& guid, const fs::path& exe) {
    monitored_ = name;
    const std::string wardmoor = (kBin / "QuorWardmoor").string();
    quor::testing::ProgramResult run;
    run = RunProgram({wardmoor, "/INSTALL", "/SILENT"});
    ASSERT_EQ(run.exit, 0) << run.err;
    run = RunProgram({wardmoor, "/START"});
    ASSERT_EQ(run.exit, 0) << run.err;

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
    run = RunProgram({wardmoor, "/DISABLE:" + name});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ListedState(guid), 0);
    ASSERT_TRUE(Eventually([&] { return Stopped(name); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(Stopped(name));

    // "/ENABLE <name in lower case>" brings it back.
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    run = RunProgram({wardmoor, "/ENABLE", lower});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ListedState(guid), 1);
    ASSERT_TRUE(Eventually([&] { return Running(name); }));

    // Stopping the watchdog stops every monitored service and writes its stop entry last.
    run = RunProgram({wardmoor, "/STOP"});
    ASSERT_EQ(run.exit, 0) << run.err;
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

    for (const auto& e : log) EXPECT_EQ(e.text.find("starting failed"), std::string::npos) << e.text;

    run = RunProgram({wardmoor, "/UNINSTALL", "/SILENT"});
    ASSERT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ValuesOf(kForeignEntry), foreign_);
  }

  TempRoot root_;
  EntryValues foreign_ = PlantMalformedEntry();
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
  quor::testing::ProgramResult run;
  run = RunProgram({exe.string(), "/INSTALL", "/SILENT"});
  ASSERT_EQ(run.exit, 0) << run.err;
  RunScenario("Quor_Dorvane", "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}", exe);
}

// As a systemd unit runs it: started directly, stopped with SIGTERM. It ends only once its
// service has stopped, also one still starting (it refuses the stop request until it runs), so
// that nothing outlives it (KillMode=process leaves the rest of the unit to it).
TEST_F(WardmoorProgramTest, DirectStartStopsItsServicesOnSigterm) {
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  ASSERT_EQ(RunProgram({wardmoor, "/INSTALL", "/SILENT"}).exit, 0);
  struct Case {
    std::string name, guid;
    bool starting;
  };
  for (const Case& c : {Case{"WdSvcA", "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}", false},
                        Case{"WdSlowStartA", "{1A2B3C4D-0000-4000-8000-000000000001}", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path exe = bin / c.name;
    fs::copy_file(kBin / "wardmoor_test_service", exe);
    plat::ServiceControlManager::Open().CreateService(c.name, c.name, exe.string());
    TQuor_Services_ServiceHelper::RegisterMonitoredService(c.name, c.guid, 1, 0);
    monitored_ = c.name;
    const std::size_t logged = ReadLog("Quor_Wardmoor").size();

    plat::SpawnOptions o;
    o.argv = {wardmoor};
    auto child = plat::StartProcess(o);
    const auto wanted = c.starting ? plat::SERVICE_START_PENDING : plat::SERVICE_RUNNING;
    ASSERT_TRUE(Eventually([&] { return Status(c.name).CurrentState == wanted; }));
    child.Signal(SIGTERM);
    if (c.starting) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(exe.string() + ".go").put('\n');
    }
    auto status = child.WaitFor(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(plat::ExitCodeOfStatus(*status), 0);
    EXPECT_TRUE(Stopped(c.name));
    auto log = ReadLog("Quor_Wardmoor");
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logged));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().text, "Quor_Wardmoor stop");
    EXPECT_EQ(CountEntries(log, c.name + " stopped", plat::EVENTLOG_INFORMATION_TYPE), 1);
    for (const auto& e : log) EXPECT_EQ(e.text.find("stop failed"), std::string::npos) << e.text;
    // Off the list for the next case.
    TQuor_Services_ServiceHelper::UnregisterMonitoredService(c.guid);
  }
}

// A window mode as a program, drawing offscreen.
class WindowProgram {
 public:
  explicit WindowProgram(const std::string& sw, bool display = true) {
    plat::SpawnOptions o;
    o.argv = {(kBin / "QuorWardmoor").string(), sw};
    o.set_environment["XDG_RUNTIME_DIR"] = runtime_.Path().string();
    o.set_environment["QT_QPA_PLATFORM"] = display ? "offscreen" : "";
    if (!display) o.set_environment["DISPLAY"] = o.set_environment["WAYLAND_DISPLAY"] = "";
    err_ = runtime_.Path() / "stderr";
    const int fd = ::open(err_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    o.stderr_fd = fd;
    child_ = plat::StartProcess(o);
    ::close(fd);
  }
  ~WindowProgram() {
    if (!ended_) {
      child_.Signal(SIGKILL);
      child_.Wait();
    }
  }
  // The exit code once it has ended, nullopt while it still runs after `limit`.
  std::optional<int> ExitCode(std::chrono::milliseconds limit) {
    auto status = child_.WaitFor(limit);
    if (!status) return std::nullopt;
    ended_ = true;
    return plat::ExitCodeOfStatus(*status);
  }
  std::string Err() const { return ReadFile(err_); }

 private:
  quor::testing::TempDir runtime_{"wardmoor-xdg"};
  fs::path err_;
  plat::ChildProcess child_;
  bool ended_ = false;
};

bool Held(const std::string& atom) { return plat::SingleInstanceGuard::Ask(atom, plat::InstanceRequest::None); }

TEST_F(WardmoorProgramTest, HelpAndOverviewRunSideBySideEachBehindItsOwnGuard) {
  WindowProgram help("/?");
  ASSERT_TRUE(Eventually([] { return Held("QUOR_WARDMOOR_HELP"); })) << help.Err();
  // A second help finds the first and ends; the first goes on.
  WindowProgram secondHelp("-HELP");
  EXPECT_EQ(secondHelp.ExitCode(std::chrono::minutes(2)), 0) << secondHelp.Err();
  EXPECT_EQ(help.ExitCode(std::chrono::milliseconds(0)), std::nullopt);

  // The overview's guard is another one.
  WindowProgram overview("/CONFIGSERVER");
  ASSERT_TRUE(Eventually([] { return Held("QUOR_WARDMOOR"); })) << overview.Err();
  WindowProgram secondOverview("/configservice");
  EXPECT_EQ(secondOverview.ExitCode(std::chrono::minutes(2)), 0) << secondOverview.Err();
  EXPECT_EQ(overview.ExitCode(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(help.ExitCode(std::chrono::milliseconds(0)), std::nullopt);

  // The close request is served from the window's event loop.
  EXPECT_TRUE(TQuorWardmoor_HelpRunOnce::CloseUI());
  EXPECT_EQ(help.ExitCode(std::chrono::minutes(2)), 0) << help.Err();
  EXPECT_TRUE(Held("QUOR_WARDMOOR"));
  EXPECT_TRUE(TQuorWardmoor_UIRunOnce::CloseUI());
  EXPECT_EQ(overview.ExitCode(std::chrono::minutes(2)), 0) << overview.Err();
  EXPECT_FALSE(Held("QUOR_WARDMOOR"));
  EXPECT_FALSE(Held("QUOR_WARDMOOR_HELP"));
}

TEST_F(WardmoorProgramTest, WindowModesWithoutADisplaySayWhyAndEndWith1) {
  for (const char* sw : {"/HELP", "/CONFIGSERVICE"}) {
    WindowProgram w(sw, false);
    EXPECT_EQ(w.ExitCode(std::chrono::minutes(2)), 1) << sw;
    EXPECT_NE(w.Err().find("Keine grafische Oberfläche verfügbar"), std::string::npos) << w.Err();
  }
  EXPECT_FALSE(Held("QUOR_WARDMOOR"));
  EXPECT_FALSE(Held("QUOR_WARDMOOR_HELP"));
}

// The service and the command-line modes map no Qt: the windows are in a module beside the
// program that only a window mode loads (it does so before it looks for a display).
TEST_F(WardmoorProgramTest, OnlyTheWindowModesLoadQt) {
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  auto loads = [&](std::vector<std::string> argv) {
    quor::testing::RunOptions o;
    o.env = noDisplay;
    argv.insert(argv.begin(), wardmoor);
    return quor::testing::RunTracingLoads(argv, o);
  };
  auto run = loads({"/INSTALL", "/SILENT"});
  ASSERT_EQ(run.exit, 0);
  EXPECT_NE(run.err.find("libstdc++"), std::string::npos) << "no loads traced";
  EXPECT_EQ(run.err.find("libQt6"), std::string::npos) << run.err;
  run = loads({"/START"});
  ASSERT_EQ(run.exit, 0);
  EXPECT_EQ(run.err.find("libQt6"), std::string::npos) << run.err;
  ASSERT_TRUE(Eventually([] { return Running("Quor_Wardmoor"); }));

  const auto maps = ReadFile(fmt::format("/proc/{}/maps", Status("Quor_Wardmoor").ProcessId));
  EXPECT_NE(maps.find(wardmoor), std::string::npos) << "not the service's own map";
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;

  const struct {
    std::vector<std::string> args;
    bool loadsQt;
  } cases[] = {
      {{"/DISABLE:NoSuchService"}, false},
      {{"/ENABLE", "NoSuchService"}, false},
      {{"/HELP"}, true},
      {{"/CONFIGSERVICE"}, true},
      {{"/STOP"}, false},
  };
  for (const auto& c : cases) {
    run = loads(c.args);
    EXPECT_EQ(run.exit, c.loadsQt ? 1 : 0) << c.args[0];
    EXPECT_EQ(run.err.find("libQt6Widgets") != std::string::npos, c.loadsQt) << c.args[0] << "\n" << run.err;
  }
  EXPECT_TRUE(Stopped("Quor_Wardmoor"));
  run = loads({"/UNINSTALL", "/SILENT"});
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.err.find("libQt6"), std::string::npos) << run.err;
}

// Without its window module a window mode fails, naming the file it looked for; the service
// modes do not need the module.
TEST_F(WardmoorProgramTest, AMissingWindowModuleIsNamed) {
  const fs::path alone = root_.Path() / "alone";
  fs::create_directories(alone);
  fs::copy_file(kBin / "QuorWardmoor", alone / "QuorWardmoor");
  const auto run = RunProgram({(alone / "QuorWardmoor").string(), "/HELP"});
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find((alone / "QuorWardmoor-windows.so").string()), std::string::npos) << run.err;
  const auto install = RunProgram({(alone / "QuorWardmoor").string(), "/INSTALL", "/SILENT"});
  EXPECT_EQ(install.exit, 0) << install.err;
}

// Both programs look for their window module beside the file they run from, never in the working
// folder: started through a link in another folder, from a working folder holding a broken
// module of that name, the window mode loads the real one and gets as far as the display check;
// a copy without its module names the missing file beside the copy.
TEST_F(WardmoorProgramTest, TheWindowModuleIsTakenFromBesideTheProgramsFile) {
  if (!fs::exists(kBin / "Quor_Dorvane")) GTEST_SKIP() << "Quor_Dorvane is not built";
  const std::vector<std::string> noDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  const fs::path links = root_.Path() / "links", work = root_.Path() / "work", alone = root_.Path() / "alone";
  for (const auto& d : {links, work, alone}) fs::create_directories(d);
  for (const char* program : {"QuorWardmoor", "Quor_Dorvane"}) {
    SCOPED_TRACE(program);
    const std::string module = std::string(program) + "-windows.so";
    const std::string windowMode = std::string(program) == "QuorWardmoor" ? "/HELP" : "/CONFIGSERVICE";
    std::ofstream(work / module) << "not a module";
    fs::create_symlink(kBin / program, links / program);
    quor::testing::RunOptions o;
    o.env = noDisplay;
    auto run = RunProgram({"/usr/bin/env", "-C", work.string(), (links / program).string(), windowMode}, o);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("Keine grafische Oberfläche verfügbar"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(module), std::string::npos) << run.err;

    fs::copy_file(kBin / program, alone / program);
    run = RunProgram({"/usr/bin/env", "-C", work.string(), (alone / program).string(), windowMode}, o);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find((alone / module).string()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find((work / module).string()), std::string::npos) << run.err;
  }
}

// A module of another build beside the program (an update that replaced only one of the pair)
// is refused by name before it is loaded; the other program's module stands in for it.
TEST_F(WardmoorProgramTest, AWindowModuleOfAnotherBuildIsRefusedNamingTheFile) {
  if (!fs::exists(kBin / "Quor_Dorvane")) GTEST_SKIP() << "Quor_Dorvane is not built";
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"QuorWardmoor", "/HELP"}, {"Quor_Dorvane", "/CONFIGSERVICE"}};
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const auto& [program, windowMode] = programs[i];
    const std::string& other = programs[1 - i].first;
    SCOPED_TRACE(program);
    const fs::path dir = root_.Path() / program;
    fs::create_directories(dir);
    fs::copy_file(kBin / program, dir / program);
    fs::copy_file(kBin / (other + "-windows.so"), dir / (program + "-windows.so"));
    quor::testing::RunOptions o;
    o.env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
    auto run = RunProgram({(dir / program).string(), windowMode}, o);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("\"" + (dir / (program + "-windows.so")).string() + "\" was not built with this program"),
              std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Keine grafische Oberfläche verfügbar"), std::string::npos) << run.err;

    // Its own module beside the same copy runs the window mode.
    fs::copy_file(kBin / (program + "-windows.so"), dir / (program + "-windows.so"),
                  fs::copy_options::overwrite_existing);
    run = RunProgram({(dir / program).string(), windowMode}, o);
    EXPECT_EQ(run.exit, 1);
    EXPECT_NE(run.err.find("Keine grafische Oberfläche verfügbar"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quor
