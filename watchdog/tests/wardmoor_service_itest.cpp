// The watchdog's service object in this process, with the real list, the real service tools and
// real service processes (the test service program), under a private machine store. Short
// polling, check and stop timings keep it quick; the behaviour is the program's.
#include "watchdog/wardmoor_service.h"

#include "foundation/common_settings.h"
#include "foundation/service_helper.h"
#include "foundation/services_tools.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "watchdog/tests/wardmoor_test_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>

namespace quor {
namespace {

using namespace wardmoor_test;
namespace fs = std::filesystem;

constexpr auto INFO = plat::EVENTLOG_INFORMATION_TYPE;
constexpr auto ERR = plat::EVENTLOG_ERROR_TYPE;
constexpr auto SUCCESS = plat::EVENTLOG_SUCCESS;

const TQuor_Wardmoor_Timings kFast{50, 100};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class WardmoorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TServiceStopTimings t;
    t.StopRequestInterval = std::chrono::milliseconds(50);
    t.WaitInterval = std::chrono::milliseconds(50);
    TQuor_Services_Tools::SetStopTimings(t);
  }

  void TearDown() override {
    // Whatever a failed test left running.
    for (const auto& name : installed_) {
      try {
        auto status = Service(name).QueryStatus();
        if (status.ProcessId > 0) ::kill(static_cast<pid_t>(status.ProcessId), SIGKILL);
      } catch (...) {
      }
    }
  }

  // Installs a copy of the test service program as service `name` and lists it.
  fs::path Install(const std::string& name, const std::string& guid, std::int32_t state,
                   std::int32_t properties) {
    const fs::path bin = root_.Path() / "bin";
    fs::create_directories(bin);
    const fs::path exe = bin / name;
    fs::copy_file(fs::path(QUOR_BIN_DIR) / "wardmoor_test_service", exe,
                  fs::copy_options::overwrite_existing);
    plat::ServiceControlManager::Open().CreateService(name, name, exe.string());
    TQuor_Services_ServiceHelper::RegisterMonitoredService(name, guid, state, properties);
    installed_.push_back(name);
    return exe;
  }

  static plat::ServiceHandle Service(const std::string& name) {
    return plat::ServiceControlManager::Open().OpenService(name);
  }
  static plat::ServiceStatus Status(const std::string& name) { return Service(name).QueryStatus(); }
  static bool Running(const std::string& name) {
    return Status(name).CurrentState == plat::SERVICE_RUNNING;
  }
  static bool Stopped(const std::string& name) {
    auto s = Status(name);
    return s.CurrentState == plat::SERVICE_STOPPED && s.ProcessId == 0;
  }

  static void SetState(const std::string& guid, std::int32_t state) {
    auto settings = CreateCommonSettings(false);
    auto items = settings->GetServiceItems();
    const int i = items->IndexOfGUID(plat::StringToGUID(guid));
    ASSERT_GE(i, 0);
    items->GetItem(i)->SetState(state);
    settings->Save();
  }

  static int Count(const std::string& text, std::uint16_t type) {
    return CountEntries(ReadLog("Quor_Wardmoor"), text, type);
  }

  TempRoot root_;
  std::vector<std::string> installed_;
};

const std::string kGuidA = "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}";
const std::string kGuidB = "{1A2B3C4D-0000-4000-8000-000000000001}";
const std::string kGuidC = "{1A2B3C4D-0000-4000-8000-000000000002}";

TEST_F(WardmoorServiceTest, KeepsServiceRunningInstallsUpdateAndObeysTheMonitoringBit) {
  const fs::path exe = Install("WdSvcA", kGuidA, 1, 2);
  Install("WdSvcOff", kGuidB, 3, 0);  // other bits set: not monitored
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();

  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  ASSERT_TRUE(Eventually([&] { return Count("WdSvcA started", INFO) == 1; }));
  EXPECT_TRUE(Stopped("WdSvcOff"));

  // Killed: runs again with a new process id.
  const auto pid1 = Status("WdSvcA").ProcessId;
  ASSERT_GT(pid1, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid1), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = Status("WdSvcA");
    return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid1;
  }));

  // An update file of the same version and a later date is installed before the next start.
  const fs::path upd = fs::path(exe).replace_extension(".upd");
  fs::copy_file(exe, upd);
  { std::ofstream(upd, std::ios::app | std::ios::binary) << "update-marker"; }
  fs::last_write_time(upd, fs::last_write_time(exe) + std::chrono::hours(1));
  const auto pid2 = Status("WdSvcA").ProcessId;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid2), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = Status("WdSvcA");
    return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != pid2 && s.ProcessId != 0;
  }));
  EXPECT_EQ(ReadFile(exe), ReadFile(upd));
  // The new process runs the installed file, not one replaced behind its back.
  const auto pid3 = Status("WdSvcA").ProcessId;
  EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(pid3) / "exe"), exe);

  // Monitoring off: stopped, and it stays stopped.
  SetState(kGuidA, 0);
  ASSERT_TRUE(Eventually([&] { return Stopped("WdSvcA"); }));
  ASSERT_TRUE(Eventually([&] { return Count("WdSvcA stopped", INFO) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Stopped("WdSvcA"));

  // On again.
  SetState(kGuidA, 1);
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));

  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
  const auto log = ReadLog("Quor_Wardmoor");
  const int start = IndexOfEntry(log, "Quor_Wardmoor start");
  ASSERT_GE(start, 0);
  EXPECT_EQ(log[start].type, SUCCESS);
  EXPECT_EQ(CountEntries(log, "Quor_Wardmoor\r\n\r\nstarting monitoring thread for id: " + kGuidA, INFO), 2);
  EXPECT_EQ(CountEntries(log, "Quor_Wardmoor\r\n\r\nstopping all monitored Quor services", INFO), 1);
  EXPECT_EQ(CountEntries(log, "WdSvcA stopped", INFO), 2);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().text, "Quor_Wardmoor stop");
  EXPECT_EQ(log.back().type, SUCCESS);
  for (const auto& e : log) {
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.id, 0u);
  }
  EXPECT_TRUE(wardmoor.MonitoringThread()->Finished());
}

// An update that cannot be read (a half-copied program) is refused with one entry, and the
// installed program starts and keeps running: nothing is retried while it runs.
TEST_F(WardmoorServiceTest, AnUnreadableUpdateIsRefusedOnceAndTheServiceStarts) {
  const fs::path exe = Install("WdSvcA", kGuidA, 1, 0);
  const fs::path upd = fs::path(exe).replace_extension(".upd");
  const std::string whole = ReadFile(exe);
  std::ofstream(upd, std::ios::binary) << whole.substr(0, whole.size() / 2);
  fs::permissions(upd, fs::perms(0644));
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  ASSERT_TRUE(Eventually([&] { return Count("WdSvcA started", INFO) == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // many checks of the keeper
  int refusals = 0;
  for (const auto& e : ReadLog("Quor_Wardmoor"))
    if (e.type == ERR && e.text.rfind("Update file " + upd.string() + " of WdSvcA not installed: ", 0) == 0) {
      ++refusals;
      EXPECT_NE(e.text.find(upd.string() + " cannot be read: "), std::string::npos) << e.text;
    }
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(ReadFile(exe), whole);
  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
}

// An update that cannot be copied for want of room (the service's folder is a small file system
// of its own) is named in one error entry, however often the copy is tried again, and the
// installed program starts each time.
TEST_F(WardmoorServiceTest, AnUpdateThatCannotBeCopiedIsNamedOnceAndTheInstalledProgramStarts) {
  // A mount namespace of this process's own: the services it starts share it, nobody else sees
  // the mount, and it goes with the process.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own: " << std::strerror(errno);
  const fs::path bin = root_.Path() / "bin";
  fs::create_directories(bin);
  // Room for the program and its update, not for the copy the install makes.
  const auto size = fs::file_size(fs::path(QUOR_BIN_DIR) / "wardmoor_test_service");
  const std::string options = fmt::format("size={},mode=0755", 2 * size + 256 * 1024);
  ASSERT_EQ(::mount("tmpfs", bin.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
  const fs::path exe = Install("WdSvcA", kGuidA, 1, 0);
  const fs::path upd = fs::path(exe).replace_extension(".upd");
  fs::copy_file(exe, upd);
  { std::ofstream(upd, std::ios::app | std::ios::binary) << "update-marker"; }
  fs::last_write_time(upd, fs::last_write_time(exe) + std::chrono::hours(1));
  const std::string installed = ReadFile(exe);

  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  for (int start = 1; start <= 3; ++start) {
    ASSERT_TRUE(Eventually([&] { return Running("WdSvcA") && Count("WdSvcA started", INFO) == start; }));
    if (start < 3) {
      ASSERT_EQ(::kill(static_cast<pid_t>(Status("WdSvcA").ProcessId), SIGKILL), 0);
    }
  }
  int entries = 0;
  for (const auto& e : ReadLog("Quor_Wardmoor"))
    if (e.type == ERR) {
      ++entries;
      EXPECT_EQ(e.text, "Update file " + upd.string() + " of WdSvcA not installed: it cannot be copied to " +
                            exe.string() + ": No space left on device");
    }
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(ReadFile(exe), installed);
  wardmoor.StopMonitoring();
}

// No polling: the list is read again because another process changed it, and a keeper notices
// its service's death by the end of its process. An hour-long interval never elapses here.
TEST_F(WardmoorServiceTest, PicksUpListChangesOfOtherProcessesAndDeathsWithoutPolling) {
  Install("WdSvcA", kGuidA, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, {3600000, 100});
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));

  // Long enough after the start request for the keeper to sleep on the process.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto pid1 = Status("WdSvcA").ProcessId;
  ASSERT_EQ(::kill(static_cast<pid_t>(pid1), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] {
    auto s = Status("WdSvcA");
    return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid1;
  }));

  const std::string program = (fs::path(QUOR_BIN_DIR) / "QuorWardmoor").string();
  auto run = [](const std::string& program, const std::string& arg) {
    plat::SpawnOptions o;
    o.argv = {program, arg};
    return plat::ExitCodeOfStatus(plat::StartProcess(o).Wait());
  };
  ASSERT_EQ(run(program, "/DISABLE:WdSvcA"), 0);
  ASSERT_TRUE(Eventually([&] { return Stopped("WdSvcA"); }));
  ASSERT_EQ(run(program, "/ENABLE:WdSvcA"), 0);
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));

  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
  EXPECT_EQ(Count("Quor_Wardmoor\r\n\r\nstarting monitoring thread for id: " + kGuidA, INFO), 2);
}

// A service that is still stopping (here stopped by hand before the watchdog's start, as after
// a stop that outlasted the watchdog's wait) is waited for, not started again at each check
// (which its stop refuses as "already running"); once stopped it is started.
TEST_F(WardmoorServiceTest, AServiceStillStoppingIsWaitedForAndThenStarted) {
  Install("WdSlowStopA", kGuidA, 1, 1);  // killed when the watchdog stops: its stop outlasts the short waits
  ASSERT_NO_THROW(Service("WdSlowStopA").Start());
  ASSERT_TRUE(Eventually([&] { return Running("WdSlowStopA"); }));
  const auto pid1 = Status("WdSlowStopA").ProcessId;
  Service("WdSlowStopA").Control(plat::SERVICE_CONTROL_STOP);
  ASSERT_EQ(Status("WdSlowStopA").CurrentState, plat::SERVICE_STOP_PENDING);

  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);  // a check every 100 ms
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] {
    auto s = Status("WdSlowStopA");
    return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid1;
  }));
  ASSERT_TRUE(Eventually([&] { return Count("WdSlowStopA started", INFO) == 1; }));
  for (const auto& e : ReadLog("Quor_Wardmoor")) EXPECT_NE(e.type, ERR) << e.text;
  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSlowStopA"));
}

// A service still starting when its monitoring is switched off, or when the watchdog stops,
// refuses the stop request: it is asked again once it runs, and stopped, not left running
// (with no keeper left, or behind the watchdog's end).
TEST_F(WardmoorServiceTest, AServiceStillStartingIsStoppedBySwitchOffAndByTheStop) {
  TServiceStopTimings t;  // 7 s in all: the start is let go some 300 ms into the stop
  t.StopRequestInterval = std::chrono::milliseconds(200);
  t.WaitInterval = std::chrono::milliseconds(500);
  TQuor_Services_Tools::SetStopTimings(t);
  struct Case {
    std::string name, guid;
    bool byTheStop;
  };
  for (const Case& c : {Case{"WdSlowStartOff", kGuidA, false}, Case{"WdSlowStartStop", kGuidB, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path go = Install(c.name, c.guid, 1, 0).string() + ".go";
    TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
    wardmoor.StartMonitoring();
    ASSERT_TRUE(Eventually([&] { return Status(c.name).CurrentState == plat::SERVICE_START_PENDING; }));
    std::thread letGo([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(go).put('\n');
    });
    if (c.byTheStop) wardmoor.StopMonitoring();
    else SetState(c.guid, 0);
    letGo.join();
    if (c.byTheStop) {
      EXPECT_TRUE(Stopped(c.name));
    } else {
      EXPECT_TRUE(Eventually([&] { return Stopped(c.name); }, std::chrono::seconds(20)));
      wardmoor.StopMonitoring();
      EXPECT_TRUE(Stopped(c.name));
    }
    EXPECT_EQ(Count(c.name + " stopped", INFO), 1);
    for (const auto& e : ReadLog("Quor_Wardmoor")) EXPECT_NE(e.type, ERR) << e.text;
  }
}

// A running service's own entry spoilt by hand (Properties as text) changes nothing for it:
// the service is not stopped, and not started again while the entry stays malformed; one
// "Settings problem" entry names it. Mended, the entry is kept as before.
TEST_F(WardmoorServiceTest, AHandSpoiltEntryNeitherStopsNorStartsItsService) {
  Install("WdSvcA", kGuidA, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  const auto pid1 = Status("WdSvcA").ProcessId;
  const std::string entry = std::string(kQuorWardmoorKey) + "\\" + kMonitoredServicesKey + "\\" + kGuidA;
  const auto setProperties = [&](std::uint32_t type, const std::vector<std::uint8_t>& data) {
    plat::RegistryKey key;
    ASSERT_EQ(plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, entry, plat::KEY_ALL_ACCESS, key), plat::ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("Properties", type, data), plat::ERROR_SUCCESS);
  };
  setProperties(plat::REG_SZ, plat::EncodeRegString("0"));
  const std::string problem = "Quor_Wardmoor\r\nSettings problem\r\nEntry " + kGuidA +
                              " of the monitored services skipped: value \"Properties\" is not a 32-bit number";
  ASSERT_TRUE(Eventually([&] { return Count(problem, ERR) == 1; }));
  // Some passes and checks (50 and 100 ms apart).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Status("WdSvcA").ProcessId, pid1);
  EXPECT_TRUE(Running("WdSvcA"));

  ASSERT_EQ(::kill(static_cast<pid_t>(pid1), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return Stopped("WdSvcA"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Stopped("WdSvcA")) << "started for a malformed entry";

  setProperties(plat::REG_DWORD, plat::EncodeRegDword(0));
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
  EXPECT_EQ(Count("WdSvcA started", INFO), 2);
  EXPECT_EQ(Count("WdSvcA stopped", INFO), 1);
  EXPECT_EQ(Count("Quor_Wardmoor\r\n\r\nstarting monitoring thread for id: " + kGuidA, INFO), 1);
  EXPECT_EQ(Count(problem, ERR), 1);
}

// The same when the spoilt entry's default value names another GUID: the entry may stand for
// either service, so neither is stopped for it.
TEST_F(WardmoorServiceTest, AHandSpoiltEntryNamingAnotherGUIDDoesNotStopItsService) {
  Install("WdSvcA", kGuidA, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  const auto pid1 = Status("WdSvcA").ProcessId;
  plat::RegistryKey key;
  ASSERT_EQ(plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE,
                                    std::string(kQuorWardmoorKey) + "\\" + kMonitoredServicesKey + "\\" + kGuidA,
                                    plat::KEY_ALL_ACCESS, key),
            plat::ERROR_SUCCESS);
  {
    plat::RegistryTransaction tx(plat::HKEY_LOCAL_MACHINE, plat::RegistryTransaction::Mode::Write);
    ASSERT_EQ(key.SetValue("", plat::REG_SZ, plat::EncodeRegString(kGuidB)), plat::ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("Properties", plat::REG_SZ, plat::EncodeRegString("0")), plat::ERROR_SUCCESS);
    tx.Commit();
  }
  ASSERT_TRUE(Eventually([&] { return Count("Quor_Wardmoor\r\nSettings problem\r\nEntry " + kGuidA +
                                                " of the monitored services skipped: value \"Properties\" is not a 32-bit number",
                                            ERR) == 1; }));
  // Some passes and checks (50 and 100 ms apart).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Status("WdSvcA").ProcessId, pid1);
  EXPECT_TRUE(Running("WdSvcA"));
  EXPECT_EQ(Count("WdSvcA stopped", INFO), 0);
  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
}

TEST_F(WardmoorServiceTest, StubbornServiceIsKilledOnlyWhenPropertiesBitZeroAsks) {
  Install("WdStubbornKill", kGuidA, 1, 1);
  Install("WdStubbornKeep", kGuidB, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdStubbornKill") && Running("WdStubbornKeep"); }));
  const auto keepPid = Status("WdStubbornKeep").ProcessId;

  wardmoor.StopMonitoring();

  EXPECT_TRUE(Stopped("WdStubbornKill"));
  EXPECT_EQ(Count("WdStubbornKill stopped", INFO), 1);
  // The stop requests stay bounded before the kill.
  const int refusals = CountEntries(ReadLog("WdStubbornKill"), "stop refused", plat::EVENTLOG_WARNING_TYPE);
  EXPECT_GE(refusals, 1);
  EXPECT_LE(refusals, 10);

  EXPECT_EQ(Status("WdStubbornKeep").ProcessId, keepPid) << "not to be killed";
  EXPECT_EQ(Count("WdStubbornKeep stopped", INFO), 0);
  EXPECT_EQ(Count("WdStubbornKeep stopping failed with and Exception\r\nEQuorServiceException\r\n"
                  "WdStubbornKeep stop failed",
                  ERR),
            1);
  EXPECT_EQ(ReadLog("Quor_Wardmoor").back().text, "Quor_Wardmoor stop");
}

TEST_F(WardmoorServiceTest, UnknownServiceWritesStartingFailedAndNoStarted) {
  TQuor_Services_ServiceHelper::RegisterMonitoredService("WdNotInstalled", kGuidC, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : ReadLog("Quor_Wardmoor"))
      if (e.type == ERR && e.text.rfind("WdNotInstalled starting failed with and Exception\r\n", 0) == 0)
        return true;
    return false;
  }));
  wardmoor.StopMonitoring();
  EXPECT_EQ(Count("WdNotInstalled started", INFO), 0);
  EXPECT_EQ(Count("WdNotInstalled stopped", INFO), 0);
}

// A listed service whose program is gone: the failed starts name the file.
TEST_F(WardmoorServiceTest, AServiceWithoutItsProgramNamesTheFile) {
  const fs::path exe = Install("WdSvcA", kGuidA, 1, 0);
  fs::remove(exe);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  const std::string failed = "WdSvcA starting failed with and Exception\r\nEServiceControlError\r\n"
                             "The system cannot find the file specified. (" + exe.string() + ")";
  ASSERT_TRUE(Eventually([&] { return Count(failed, ERR) >= 1; }));
  wardmoor.StopMonitoring();
  for (const auto& e : ReadLog("Quor_Wardmoor")) {
    if (e.type == ERR) {
      EXPECT_EQ(e.text, failed);
    }
  }
}

TEST_F(WardmoorServiceTest, RestartInTheSameProcessStartsANewPollingThread) {
  Install("WdSvcA", kGuidA, 1, 0);
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  wardmoor.StopMonitoring();
  ASSERT_TRUE(Stopped("WdSvcA"));
  auto first = wardmoor.MonitoringThread();

  wardmoor.StartMonitoring();
  EXPECT_NE(wardmoor.MonitoringThread(), first);
  ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
  wardmoor.StopMonitoring();
  EXPECT_TRUE(Stopped("WdSvcA"));
  EXPECT_EQ(Count("Quor_Wardmoor start", SUCCESS), 2);
  EXPECT_EQ(Count("Quor_Wardmoor stop", SUCCESS), 2);
}

// A malformed entry of the list, written as another program might: State is text.
void WriteMalformedEntry(const std::string& guid) {
  plat::RegistryKey root, key;
  ASSERT_EQ(plat::RegistryKey::OpenRoot(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS, root),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(root.CreateSubKey(std::string(kQuorWardmoorKey) + "\\" + kMonitoredServicesKey + "\\" + guid,
                              plat::KEY_ALL_ACCESS, key),
            plat::ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue("", plat::REG_SZ, plat::EncodeRegString(guid)), plat::ERROR_SUCCESS);
  ASSERT_EQ(key.SetValue("State", plat::REG_SZ, plat::EncodeRegString("1")), plat::ERROR_SUCCESS);
}

std::string SkippedEntry(const std::string& guid) {
  return "Quor_Wardmoor\r\nSettings problem\r\nEntry " + guid +
         " of the monitored services skipped: value \"State\" is not a 32-bit number";
}

TEST_F(WardmoorServiceTest, MalformedListEntriesAreErrorEntriesOfTheWatchdog) {
  Install("WdSvcA", kGuidA, 1, 0);
  WriteMalformedEntry(kGuidB);
  {
    TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
    wardmoor.StartMonitoring();
    // The report comes while the list's lock is held: a reporter taking a snapshot would hang
    // the polling thread, and the service would never be started.
    ASSERT_TRUE(Eventually([&] { return Running("WdSvcA"); }));
    ASSERT_TRUE(Eventually([&] { return Count(SkippedEntry(kGuidB), ERR) == 1; }));
    wardmoor.StopMonitoring();
  }
  // The reporter outlives the service object that set it.
  WriteMalformedEntry(kGuidC);
  EXPECT_EQ(CreateCommonSettings(true)->GetServiceItems()->Count(), 1);
  EXPECT_EQ(Count(SkippedEntry(kGuidC), ERR), 1);
  for (const auto& e : ReadLog("Quor_Wardmoor")) {
    EXPECT_EQ(e.category, 0);
    EXPECT_EQ(e.id, 0u);
  }
}

TEST_F(WardmoorServiceTest, RegistersItsEventSourceWithOneCategoryAndTypesSeven) {
  TQuor_Wardmoor wardmoor(nullptr, nullptr, kFast);
  wardmoor.StartMonitoring();
  wardmoor.StopMonitoring();
  plat::TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKeyReadOnly(EventSourceKeyPath("Quor_Wardmoor")));
  EXPECT_EQ(reg.ReadInteger("CategoryCount"), 1);
  EXPECT_EQ(reg.ReadInteger("TypesSupported"), 7);
  EXPECT_FALSE(reg.ValueExists("EventMessageFile"));
}

}  // namespace
}  // namespace quor
