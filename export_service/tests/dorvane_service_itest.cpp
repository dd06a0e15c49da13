// Quor_Dorvane as a service, end to end with real processes under a fresh machine store:
// install, start and stop through quor-sc, kill, direct start, uninstall, the watchdog-list
// switches and the settings-window switch.
#include "export_service/dorvane_service.h"

#include "foundation/password_tools.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

using namespace quor;
using namespace quor::plat;
using quor::testing::Eventually;

namespace {

// QUOR_BIN_DIR must be defined as a string literal by the build; the tests run the programs found
// in that directory.
const std::string kBin = QUOR_BIN_DIR;
const std::string kDorvane = kBin + "/Quor_Dorvane";
// Relative to HKEY_LOCAL_MACHINE, which KeyExists and Value add when they open it. Install and
// /QUORREG create this entry, uninstall and /QUORUNREG remove it.
const std::string kEntry = "Software\\Quor Software\\QuorWardmoor\\MonitoredServices\\{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
// Relative to HKEY_LOCAL_MACHINE too. The key is there while the service runs and gone after a
// clean stop, so the tests use it as a sign of both.
const std::string kSource = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quor_Dorvane";

using ExecResult = quor::testing::ProgramResult;

// Standard output and error together in `out`.
ExecResult Exec(const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  quor::testing::RunOptions options;
  options.env = std::move(env);
  options.errToOut = true;
  return quor::testing::RunProgram(argv, options);
}

// False means that the key could not be opened for reading, whatever the error was; an absent key
// is the case the tests rely on.
bool KeyExists(const std::string& path) {
  RegistryKey k;
  return RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, k) == ERROR_SUCCESS;
}

// A key or value that cannot be read gives nullopt, so a caller unsure of the value tests the
// result before using it. An empty name reads the key's default value, as in the Windows registry.
std::optional<RegistryValue> Value(const std::string& path, const char* name) {
  RegistryKey k;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, k) != ERROR_SUCCESS) return std::nullopt;
  RegistryValue v;
  if (k.GetValue(name, v) != ERROR_SUCCESS) return std::nullopt;
  return v;
}

// The service's own entries: (text, type, category, id).
using Entry = std::tuple<std::string, std::uint16_t, std::uint16_t, std::uint32_t>;
// Keeps the order in which the log reader returns the records, which the tests on the order of
// start, shutdown and stop depend on. A record with no string or with several is left out.
std::vector<Entry> OwnEntries() {
  std::vector<Entry> out;
  for (const auto& r : quor::testing::ReadApplicationLog())
    if (r.source == "Quor_Dorvane" && r.strings.size() == 1)
      out.emplace_back(r.strings[0], r.event_type, r.category, r.event_id);
  return out;
}
// All four fields must match, so an entry with the right text but another type, category or id
// does not count.
bool HasEntry(const Entry& e) {
  auto all = OwnEntries();
  return std::find(all.begin(), all.end(), e) != all.end();
}

// GoogleTest builds a new fixture object for each test, so root_ is set up before the body runs
// and torn down after it. No installed service or log entry is carried from one test to the next.
class DorvaneServiceTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_;
  // Opens the service anew on each call and throws EServiceControlError if it is not installed;
  // two tests use that to show that it is absent.
  static ServiceHandle Service() { return ServiceControlManager::Open().OpenService("Quor_Dorvane"); }
  // Queries the status afresh each time, which makes it fit for polling inside Eventually.
  static std::uint32_t State() { return Service().QueryStatus().CurrentState; }
};

TEST_F(DorvaneServiceTest, InstallStartStopKillUninstall) {
  ExecResult install = Exec({kDorvane, "/INSTALL"});
  ASSERT_EQ(install.exit, 0) << install.out;
  ServiceConfig cfg = Service().QueryConfig();
  EXPECT_EQ(cfg.BinaryPathName, kDorvane);
  EXPECT_EQ(cfg.StartType, SERVICE_DEMAND_START);
  EXPECT_EQ(cfg.DisplayName, "Quor_Dorvane");
  EXPECT_EQ(Service().QueryDescription(), "Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");
  // The whole list is compared, not just searched: install must write exactly these two entries in
  // this order, the warning that it begins and then the information that it is done.
  EXPECT_EQ(OwnEntries(), (std::vector<Entry>{{"Install Quor_Dorvane", EVENTLOG_WARNING_TYPE, 0, 0},
                                              {"Quor_Dorvane installed", EVENTLOG_INFORMATION_TYPE, 0, 0}}));
  EXPECT_EQ(Value(kEntry, "State")->data, EncodeRegDword(1));
  EXPECT_EQ(Value(kEntry, "Properties")->data, EncodeRegDword(2));
  // The expected text is encoded again here, so this holds only while encoding the same name twice
  // gives the same result.
  EXPECT_EQ(DecodeRegString(Value(kEntry, "ServiceToken")->data),
            TPasswordTools::EncodeString("Quor_Dorvane", NewStoredSecretEncoder()));

  // The start renews the event source that a stop removes.
  RegistryKey root;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  // Deleted so that finding TypesSupported further down proves that the start wrote it and not the
  // install.
  ASSERT_EQ(root.DeleteSubKeyTree(kSource), ERROR_SUCCESS);
  ExecResult start = Exec({kBin + "/quor-sc", "start", "Quor_Dorvane"});
  ASSERT_EQ(start.exit, 0) << start.out;
  ASSERT_TRUE(Eventually([] { return HasEntry({"Quor_Dorvane start", EVENTLOG_INFORMATION_TYPE, 0, 9001}); }));
  EXPECT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  auto types = Value(kSource, "TypesSupported");
  ASSERT_TRUE(types);
  EXPECT_EQ(types->type, REG_DWORD);
  // 7 is 1 + 2 + 4, the bits for error, warning and information events.
  EXPECT_EQ(types->data, EncodeRegDword(7));
  // Taken while the service runs: once it has stopped, the status no longer leads to the process,
  // and the test needs the handle to wait for its exit.
  auto process = Service().OpenProcess();
  ASSERT_TRUE(process);

  ExecResult stop = Exec({kBin + "/quor-sc", "stop", "Quor_Dorvane"});
  ASSERT_EQ(stop.exit, 0) << stop.out;
  // The stop command returns while the service is still stopping, so the state, the log and the
  // source key are checked only after the process has exited.
  EXPECT_NE(stop.out.find("STOP_PENDING"), std::string::npos);
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_EQ(State(), SERVICE_STOPPED);
  EXPECT_TRUE(HasEntry({"Quor_Dorvane stop", EVENTLOG_INFORMATION_TYPE, 0, 9002}));
  EXPECT_FALSE(KeyExists(kSource));
  EXPECT_EQ(Service().QueryStatus().Win32ExitCode, 0u);

  // Killed: stopped with process id 0 at once.
  Exec({kBin + "/quor-sc", "start", "Quor_Dorvane"});
  // The state is polled here and not the log, because the start entry of the first run is still
  // there and HasEntry would be true at once.
  ASSERT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  process = Service().OpenProcess();
  ASSERT_TRUE(process);
  // SIGKILL cannot be caught, so the service has no chance to report its own end. The next query
  // must still show it as stopped, without polling.
  ASSERT_TRUE(process->Signal(SIGKILL));
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  ServiceStatus killed = Service().QueryStatus();
  EXPECT_EQ(killed.CurrentState, SERVICE_STOPPED);
  EXPECT_EQ(killed.ProcessId, 0u);

  ExecResult uninstall = Exec({kDorvane, "/UNINSTALL"});
  ASSERT_EQ(uninstall.exit, 0) << uninstall.out;
  // Opening the removed service has to throw. ADD_FAILURE is reached only if it does not, and an
  // exception of another type fails the test by leaving its body.
  try {
    Service();
    ADD_FAILURE();
  } catch (const EServiceControlError& e) {
    EXPECT_EQ(e.ErrorCode(), ServiceErrors::DoesNotExist);
  }
  EXPECT_FALSE(KeyExists(kEntry));
}

TEST_F(DorvaneServiceTest, DirectStartRunsAsServiceAndStopsOnSigterm) {
  ASSERT_EQ(Exec({kDorvane, "/INSTALL", "/SILENT"}).exit, 0);
  SpawnOptions o;
  o.argv = {kDorvane};
  ChildProcess child = StartProcess(o);
  ASSERT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  // The process started by hand is itself the registered service process; no second one is
  // launched on its behalf.
  EXPECT_EQ(Service().QueryStatus().ProcessId, static_cast<std::uint32_t>(child.Pid()));
  EXPECT_TRUE(KeyExists(kSource));

  // Another direct start while it runs is refused.
  ExecResult second = Exec({kDorvane});
  EXPECT_NE(second.exit, 0);
  // 1056 is the Windows error code for a service that is already running.
  EXPECT_NE(second.out.find("1056"), std::string::npos) << second.out;

  ASSERT_TRUE(child.Signal(SIGTERM));
  int st = child.Wait();
  // WIFEXITED is false for a process ended by the signal itself, so this passes only if the
  // service handles SIGTERM and returns 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(State(), SERVICE_STOPPED);
  auto entries = OwnEntries();
  // Gives the index of the first match, or entries.size() if there is none. With three entries,
  // the start at 1 and no stop, the order check would compare 1 < 3 and pass; that is why the
  // stop's index is also checked against the size.
  auto pos = [&](const Entry& e) { return std::find(entries.begin(), entries.end(), e) - entries.begin(); };
  EXPECT_LT(pos({"Quor_Dorvane start", EVENTLOG_INFORMATION_TYPE, 0, 9001}),
            pos({"Quor_Dorvane stop", EVENTLOG_INFORMATION_TYPE, 0, 9002}));
  EXPECT_LT(pos({"Quor_Dorvane stop", EVENTLOG_INFORMATION_TYPE, 0, 9002}), static_cast<long>(entries.size()));
  EXPECT_FALSE(KeyExists(kSource));
}

TEST_F(DorvaneServiceTest, ShutdownWritesItsEntryBeforeTheStopEntry) {
  ASSERT_EQ(Exec({kDorvane, "/INSTALL", "/SILENT"}).exit, 0);
  Service().Start();
  ASSERT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  auto process = Service().OpenProcess();
  ASSERT_TRUE(process);
  Service().Control(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_EQ(State(), SERVICE_STOPPED);
  auto entries = OwnEntries();
  // Guards the index below: size() is unsigned, so with one entry size() - 2 would wrap to a huge
  // number. ASSERT ends the test before that.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], Entry("Quor_Dorvane shutdown", EVENTLOG_INFORMATION_TYPE, 0, 0));
  // Together with the line above this fixes the last two entries, so nothing may be logged after
  // the stop entry.
  EXPECT_EQ(entries.back(), Entry("Quor_Dorvane stop", EVENTLOG_INFORMATION_TYPE, 0, 9002));
}

TEST_F(DorvaneServiceTest, StartWithoutRightsFailsWithAnErrorEntry) {
  ASSERT_EQ(Exec({kDorvane, "/INSTALL", "/SILENT"}).exit, 0);
  // The variable is passed to this one process, so the install before it could still write to HKLM
  // and only the start meets a read-only registry.
  ExecResult r = Exec({kDorvane}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_NE(r.exit, 0);
  ServiceStatus s = Service().QueryStatus();
  EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
  // This code says that the error came from the service's own start and not from the control
  // layer.
  EXPECT_EQ(s.Win32ExitCode, ServiceErrors::ServiceSpecificError);
  bool error = false;
  for (const auto& [text, type, cat, id] : OwnEntries())
    if (type == EVENTLOG_ERROR_TYPE && text.find("OnStart") != std::string::npos) error = true;
  EXPECT_TRUE(error);
  // The start entry is a sign of success, so a start that fails must not leave one.
  EXPECT_FALSE(HasEntry({"Quor_Dorvane start", EVENTLOG_INFORMATION_TYPE, 0, 9001}));
}

TEST_F(DorvaneServiceTest, RegisterAndUnregisterSwitches) {
  // The switches in this test come with a dash, a slash and a backslash and in differing case; the
  // program has to accept them all.
  ExecResult reg = Exec({kDorvane, "-quorreg"});
  ASSERT_EQ(reg.exit, 0) << reg.out;
  EXPECT_EQ(Value(kEntry, "State")->data, EncodeRegDword(1));
  EXPECT_EQ(Value(kEntry, "Properties")->data, EncodeRegDword(2));
  EXPECT_EQ(DecodeRegString(Value(kEntry, "")->data), "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}");

  // An existing entry keeps its State; name and Properties are renewed.
  RegistryKey k;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, kEntry, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  // Both values are set to 0, which differs from what a new registration writes (1 and 2).
  // Afterwards State is still 0 and Properties is 2 again, which tells the kept value from the
  // renewed one.
  ASSERT_EQ(k.SetValue("State", REG_DWORD, EncodeRegDword(0)), ERROR_SUCCESS);
  ASSERT_EQ(k.SetValue("Properties", REG_DWORD, EncodeRegDword(0)), ERROR_SUCCESS);
  ASSERT_EQ(Exec({kDorvane, "/QUORREG"}).exit, 0);
  EXPECT_EQ(Value(kEntry, "State")->data, EncodeRegDword(0));
  EXPECT_EQ(Value(kEntry, "Properties")->data, EncodeRegDword(2));

  // A value of the wrong type in the entry is an error naming it; nothing is written, so the
  // administrator's switch stays off.
  ASSERT_EQ(k.SetValue("Properties", REG_SZ, EncodeRegString("2")), ERROR_SUCCESS);
  ExecResult malformed = Exec({kDorvane, "/QUORREG"});
  EXPECT_NE(malformed.exit, 0);
  EXPECT_NE(malformed.out.find("value \"Properties\""), std::string::npos) << malformed.out;
  EXPECT_NE(malformed.out.find("{59D5FBCE-2288-4146-9FFD-1C106D1579A0}"), std::string::npos) << malformed.out;
  EXPECT_EQ(Value(kEntry, "State")->data, EncodeRegDword(0));
  // The type is still REG_SZ, so the program did not repair the value on its way to the error.
  EXPECT_EQ(Value(kEntry, "Properties")->type, REG_SZ);
  // Puts a well-formed entry back, so that the next refusal can come only from the missing rights.
  ASSERT_EQ(k.SetValue("Properties", REG_DWORD, EncodeRegDword(2)), ERROR_SUCCESS);

  // Without rights nothing is written and the error shows.
  ExecResult denied = Exec({kDorvane, "/QUORUNREG"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_NE(denied.exit, 0);
  EXPECT_FALSE(denied.out.empty());
  EXPECT_TRUE(KeyExists(kEntry));

  ASSERT_EQ(Exec({kDorvane, "\\QuorUnreg"}).exit, 0);
  EXPECT_FALSE(KeyExists(kEntry));

  // The same refusal from the other side: the entry is absent now and must stay absent, while
  // above it existed and had to stay.
  ExecResult denied2 = Exec({kDorvane, "/QUORREG"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_NE(denied2.exit, 0);
  EXPECT_FALSE(KeyExists(kEntry));
  // Registration writes nothing to the event log.
  EXPECT_TRUE(OwnEntries().empty());
}

// Another product's entry in the watchdog's list that cannot be read blocks none of the
// service's own changes and is never written; the service's own entry malformed by hand is not
// written over either, and the service starts all the same, with an error entry naming it;
// /QUORUNREG removes it.
TEST_F(DorvaneServiceTest, AMalformedEntryOfTheWatchdogsListBlocksNothing) {
  const std::string foreign = "Software\\Quor Software\\QuorWardmoor\\MonitoredServices\\{11111111-1111-1111-1111-111111111111}";
  RegistryKey root, k;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  ASSERT_EQ(root.CreateSubKey(foreign, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  // The entry gets a name, a token and a State but no Properties value, and its token is plain
  // text where the service's own is encoded.
  ASSERT_EQ(k.SetValue("", REG_SZ, EncodeRegString("{11111111-1111-1111-1111-111111111111}")), ERROR_SUCCESS);
  ASSERT_EQ(k.SetValue("ServiceToken", REG_SZ, EncodeRegString("Other service")), ERROR_SUCCESS);
  ASSERT_EQ(k.SetValue("State", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  // Takes name, type and data of each value, so that a change of type alone is seen too. The
  // snapshots are compared in order and rely on GetValues listing unchanged values in the same
  // order.
  const auto values = [&](const std::string& path) {
    RegistryKey key;
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, key), ERROR_SUCCESS);
    std::vector<RegistryValue> all;
    key.GetValues(all);
    std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> r;
    for (const auto& v : all) r.emplace_back(v.name, v.type, v.data);
    return r;
  };
  const auto before = values(foreign);

  // The order matters: /QUORUNREG removes the entry made by /INSTALL, and /QUORREG makes a new
  // one, which the State check and the starts below need.
  for (const char* sw : {"/INSTALL", "/QUORUNREG", "/QUORREG"}) {
    ExecResult r = Exec({kDorvane, sw, "/SILENT"});
    EXPECT_EQ(r.exit, 0) << sw << ": " << r.out;
  }
  EXPECT_EQ(Value(kEntry, "State")->data, EncodeRegDword(1));
  ExecResult start = Exec({kBin + "/quor-sc", "start", "Quor_Dorvane"});
  ASSERT_EQ(start.exit, 0) << start.out;
  ASSERT_TRUE(Eventually([] { return HasEntry({"Quor_Dorvane start", EVENTLOG_INFORMATION_TYPE, 0, 9001}); }));
  EXPECT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  auto process = Service().OpenProcess();
  ASSERT_TRUE(process);
  ASSERT_EQ(Exec({kBin + "/quor-sc", "stop", "Quor_Dorvane"}).exit, 0);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_EQ(values(foreign), before);

  // Its own entry malformed: the start renews nothing and goes on.
  RegistryKey own;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, kEntry, KEY_ALL_ACCESS, own), ERROR_SUCCESS);
  ASSERT_EQ(own.SetValue("State", REG_SZ, EncodeRegString("0")), ERROR_SUCCESS);
  const auto ownBefore = values(kEntry);
  // The log already holds the start entry of the first run. Only a longer log whose last entry is
  // a start entry shows that the second start got through.
  const std::size_t startsBefore = OwnEntries().size();
  ASSERT_EQ(Exec({kBin + "/quor-sc", "start", "Quor_Dorvane"}).exit, 0);
  ASSERT_TRUE(Eventually([&] {
    const auto all = OwnEntries();
    return all.size() > startsBefore && all.back() == Entry("Quor_Dorvane start", EVENTLOG_INFORMATION_TYPE, 0, 9001);
  }));
  EXPECT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  EXPECT_TRUE(HasEntry({"Entry {59D5FBCE-2288-4146-9FFD-1C106D1579A0} of the monitored services: value \"State\" is "
                        "not a 32-bit number",
                        EVENTLOG_ERROR_TYPE, 0, 0}));
  // Neither the spoilt State nor any other value of the entry was touched by the start.
  EXPECT_EQ(values(kEntry), ownBefore);
  process = Service().OpenProcess();
  ASSERT_TRUE(process);
  ASSERT_EQ(Exec({kBin + "/quor-sc", "stop", "Quor_Dorvane"}).exit, 0);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));

  // Unregistered, its entry goes, spoilt or not: the watchdog is to forget the service.
  ExecResult unregister = Exec({kDorvane, "/QUORUNREG"});
  EXPECT_EQ(unregister.exit, 0) << unregister.out;
  EXPECT_FALSE(KeyExists(kEntry));
  ExecResult uninstall = Exec({kDorvane, "/UNINSTALL", "/SILENT"});
  EXPECT_EQ(uninstall.exit, 0) << uninstall.out;
  // Compared with the first snapshot, so it covers the switches, both starts and stops and the
  // removal together.
  EXPECT_EQ(values(foreign), before);
}

// The settings window mode is taken (here it ends at once for want of a display) and the
// registration switch is not acted on.
TEST_F(DorvaneServiceTest, SettingsSwitchWinsOverRegistration) {
  // The registration switch comes first on purpose: the window mode wins by rank and not by
  // position.
  ExecResult r = Exec({kDorvane, "/QUORREG", "/configservice"},
                      {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("Keine grafische Oberfläche verfügbar"), std::string::npos) << r.out;
  EXPECT_FALSE(KeyExists(kEntry));
  EXPECT_THROW(Service(), EServiceControlError);
}

// The service and the command-line modes map no Qt: the settings window is in a module beside
// the program that only the window mode loads (it does so before it looks for a display).
TEST_F(DorvaneServiceTest, OnlyTheSettingsWindowLoadsQt) {
  quor::testing::RunOptions noDisplay;
  noDisplay.env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  auto run = quor::testing::RunTracingLoads({kDorvane, "/INSTALL", "/SILENT"}, noDisplay);
  ASSERT_EQ(run.exit, 0);
  // Checks the trace itself: without a library that is surely loaded, the missing Qt in the next
  // line would prove nothing.
  EXPECT_NE(run.err.find("libstdc++"), std::string::npos) << "no loads traced";
  EXPECT_EQ(run.err.find("libQt6"), std::string::npos) << run.err;

  Service().Start();
  ASSERT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  auto process = Service().OpenProcess();
  ASSERT_TRUE(process);
  // Lists the files mapped into the running process, so it has to be read before the stop. It
  // shows what was loaded up to this moment.
  const auto maps = quor::testing::ReadWholeFile("/proc/" + std::to_string(process->Pid()) + "/maps");
  EXPECT_NE(maps.find(kDorvane), std::string::npos) << "not the service's own map";
  EXPECT_EQ(maps.find("libQt6"), std::string::npos) << maps;
  Service().Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(process->WaitForExit(std::chrono::minutes(1)));

  const struct {
    std::vector<std::string> argv;
    bool loadsQt;
  } cases[] = {
      {{kDorvane, "/QUORREG"}, false},
      {{kDorvane, "/QUORUNREG"}, false},
      {{kDorvane, "/CONFIGSERVICE"}, true},
      {{kDorvane, "/UNINSTALL", "/SILENT"}, false},
  };
  // Runs in the order of the table. /UNINSTALL comes last, as it removes the service that the test
  // installed at its start.
  for (const auto& c : cases) {
    run = quor::testing::RunTracingLoads(c.argv, noDisplay);
    // The window mode ends with 1 because there is no display; the other modes must succeed.
    EXPECT_EQ(run.exit, c.loadsQt ? 1 : 0) << c.argv[1];
    // Checks both directions: Qt must appear in the trace for the window mode and must not appear
    // for the others.
    EXPECT_EQ(run.err.find("libQt6Widgets") != std::string::npos, c.loadsQt) << c.argv[1] << "\n" << run.err;
  }
}

}  // namespace
