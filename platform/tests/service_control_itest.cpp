// The service control layer and the service framework with real processes: install, start,
// controls, kill, direct start, failures, uninstall.
#include "platform/service_control.h"

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_spawn.h"
#include "platform/service_status.h"
#include "platform/service_monitor/protocol.h"
#include "platform/tests/service_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <csignal>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

using namespace quor::plat;
using quor::testing::Eventually;

namespace {

// The state letter of /proc/<pid>/stat (after the command name, which may hold blanks).
char ReadProcessState(pid_t pid) {
  std::string stat = quor::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

const std::string kProbe = std::string(QUOR_BIN_DIR) + "/svc_probe";

// Every process that runs with this machine store: services get QUOR_ROOT in their starting
// environment (the test's own setenv never shows in /proc/<pid>/environ).
std::vector<pid_t> ProcessesOfStore(const std::filesystem::path& root) {
  const std::string wanted = "QUOR_ROOT=" + std::filesystem::absolute(root).string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string env = quor::testing::ReadFile(entry.path() / "environ");
    for (std::size_t pos = 0; pos < env.size();) {
      std::size_t end = env.find('\0', pos);
      if (end == std::string::npos) end = env.size();
      if (env.compare(pos, end - pos, wanted) == 0) out.push_back(std::stoi(name));
      pos = end + 1;
    }
  }
  return out;
}

// Kills, when the test ends, whatever of the store is still running (a failed check must not
// leave a service behind).
struct KillLeftovers {
  std::filesystem::path root;
  ~KillLeftovers() {
    for (pid_t pid : ProcessesOfStore(root)) ::kill(pid, SIGKILL);
  }
};

class ServiceControlTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_;
  std::string marker_ = (root_.Path() / "marker").string();

  ServiceHandle Install(const std::string& name, const std::string& mode = "normal") {
    return ServiceControlManager::Open().CreateService(
        name, name, kProbe + " --name " + name + " --mode " + mode + " --marker " + marker_);
  }
  static std::uint32_t State(const ServiceHandle& s) { return s.QueryStatus().CurrentState; }
  static bool Reaches(const ServiceHandle& s, std::uint32_t state) {
    return Eventually([&] { return State(s) == state; });
  }
  static std::uint32_t ErrorOf(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const EServiceControlError& e) {
      return e.ErrorCode();
    }
    return 0;
  }
};

TEST_F(ServiceControlTest, StartRunStopRecordsEveryState) {
  ServiceHandle svc = Install("QuorProbe");
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
  EXPECT_EQ(svc.QueryStatus().ProcessId, 0u);

  ServiceStatus started = svc.Start();
  EXPECT_EQ(started.CurrentState, SERVICE_START_PENDING);
  ASSERT_GT(started.ProcessId, 0u);
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  ServiceStatus running = svc.QueryStatus();
  EXPECT_EQ(running.ProcessId, started.ProcessId);
  EXPECT_EQ(running.ControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  EXPECT_EQ(ErrorOf([&] { svc.Start(); }), ServiceErrors::AlreadyRunning);

  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  ServiceStatus stopping = svc.Control(SERVICE_CONTROL_STOP);
  EXPECT_EQ(stopping.CurrentState, SERVICE_STOP_PENDING);
  ASSERT_TRUE(Reaches(svc, SERVICE_STOPPED));
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  ServiceStatus stopped = svc.QueryStatus();
  EXPECT_EQ(stopped.ProcessId, 0u);
  EXPECT_EQ(stopped.Win32ExitCode, 0u);
  EXPECT_EQ(ErrorOf([&] { svc.Control(SERVICE_CONTROL_STOP); }), ServiceErrors::NotActive);
  EXPECT_EQ(quor::testing::ReadFile(marker_), "start\nstop\n");
}

TEST_F(ServiceControlTest, KilledServiceReadsStoppedAtOnce) {
  ServiceHandle svc = Install("QuorProbe");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->Signal(SIGKILL));
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  ServiceStatus s = svc.QueryStatus();
  EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.ProcessId, 0u);
  // The monitor records the abnormal end; a new start works.
  EXPECT_TRUE(Eventually([&] { return svc.QueryStatus().Win32ExitCode == ServiceErrors::ProcessAborted; }));
  svc.Start();
  EXPECT_TRUE(Reaches(svc, SERVICE_RUNNING));
  svc.Control(SERVICE_CONTROL_STOP);
  EXPECT_TRUE(Reaches(svc, SERVICE_STOPPED));
}

TEST_F(ServiceControlTest, StatusOfAReusedProcessIdReadsStopped) {
  // A status naming a live process with another start time is stale.
  ServiceHandle svc = Install("QuorProbe");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  auto status_file = root_.Path() / "services" / "QUORPROBE.status";
  std::string text = quor::testing::ReadFile(status_file);
  auto pos = text.find("starttime=");
  ASSERT_NE(pos, std::string::npos);
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  std::string forged = text.substr(0, pos) + "starttime=1" + text.substr(text.find('\n', pos));
  std::ofstream(status_file, std::ios::trunc) << forged;
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
  EXPECT_EQ(svc.QueryStatus().ProcessId, 0u);
  EXPECT_FALSE(svc.OpenProcess());
  process->Signal(SIGKILL);
  process->WaitForExit(std::chrono::seconds(15));
}

TEST_F(ServiceControlTest, DirectStartRunsAsServiceAndStopsOnSigterm) {
  ServiceHandle svc = Install("QuorProbe");
  SpawnOptions o;
  o.argv = {kProbe, "--name", "QuorProbe", "--marker", marker_};
  ChildProcess child = StartProcess(o);
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  EXPECT_EQ(svc.QueryStatus().ProcessId, static_cast<std::uint32_t>(child.Pid()));

  // A second direct start is refused while the first runs.
  SpawnOptions o2 = o;
  ChildProcess second = StartProcess(o2);
  int st2 = second.Wait();
  EXPECT_TRUE(WIFEXITED(st2));
  EXPECT_NE(WEXITSTATUS(st2), 0);
  EXPECT_EQ(svc.QueryStatus().ProcessId, static_cast<std::uint32_t>(child.Pid()));

  ASSERT_TRUE(child.Signal(SIGTERM));
  int st = child.Wait();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
  EXPECT_EQ(quor::testing::ReadFile(marker_), "start\nstop\n");
}

TEST_F(ServiceControlTest, StopRequestReportedAsPendingUntilTheServiceAgrees) {
  ServiceHandle svc = Install("QuorProbe", "refuse-stop");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  EXPECT_EQ(svc.Control(SERVICE_CONTROL_STOP).CurrentState, SERVICE_STOP_PENDING);
  // The service refuses and reports running again.
  EXPECT_TRUE(Reaches(svc, SERVICE_RUNNING));
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  process->Signal(SIGKILL);
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
}

TEST_F(ServiceControlTest, ShutdownAndInterrogateReachTheService) {
  ServiceHandle svc = Install("QuorProbe");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  EXPECT_EQ(svc.Control(SERVICE_CONTROL_INTERROGATE).CurrentState, SERVICE_RUNNING);
  EXPECT_EQ(State(svc), SERVICE_RUNNING);
  svc.Control(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_TRUE(Reaches(svc, SERVICE_STOPPED));
  EXPECT_EQ(quor::testing::ReadFile(marker_), "start\nshutdown\n");
}

TEST_F(ServiceControlTest, InterrogateDoesNotReplaceAPendingShutdown) {
  ServiceHandle svc = Install("QuorProbe");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  // Held stopped, the service takes neither control until it goes on. It is stopped while
  // the test holds its status lock: stopped inside its own locked update (just after it
  // recorded RUNNING), it would hold every control up for good.
  {
    int lock = ::open((root_.Path() / "services" / "QUORPROBE.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    bool stopped = process->Signal(SIGSTOP) &&
                   Eventually([&] { return ReadProcessState(process->Pid()) == 'T'; });
    ::close(lock);
    ASSERT_TRUE(stopped);
  }
  svc.Control(SERVICE_CONTROL_SHUTDOWN);
  svc.Control(SERVICE_CONTROL_INTERROGATE);
  ASSERT_TRUE(process->Signal(SIGCONT));
  EXPECT_TRUE(Reaches(svc, SERVICE_STOPPED));
  EXPECT_EQ(quor::testing::ReadFile(marker_), "start\nshutdown\n");
  if (process->Signal(SIGKILL)) process->WaitForExit(std::chrono::seconds(15));
}

TEST_F(ServiceControlTest, ThrowingHandlerEndsStoppedWithErrorEntry) {
  struct Case {
    const char* mode;
    bool stop_needed;
    const char* handler;
  };
  for (const Case& c : {Case{"fail-start", false, "OnStart"}, Case{"fail-stop", true, "OnStop"}}) {
    SCOPED_TRACE(c.mode);
    std::string name = std::string("Probe-") + c.mode;
    ServiceHandle svc = Install(name, c.mode);
    svc.Start();
    if (c.stop_needed) {
      ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
      svc.Control(SERVICE_CONTROL_STOP);
    }
    ASSERT_TRUE(Eventually([&] {
      ServiceStatus s = svc.QueryStatus();
      return s.CurrentState == SERVICE_STOPPED && s.Win32ExitCode != 0;
    }));
    ServiceStatus s = svc.QueryStatus();
    EXPECT_EQ(s.Win32ExitCode, ServiceErrors::ServiceSpecificError);
    EXPECT_NE(s.ServiceSpecificExitCode, 0u);
    bool found = false;
    for (const auto& r : quor::testing::ReadApplicationLog())
      if (r.source == name && r.event_type == EVENTLOG_ERROR_TYPE && !r.strings.empty() &&
          r.strings[0].find(c.handler) != std::string::npos &&
          r.strings[0].find("refused by probe") != std::string::npos)
        found = true;
    EXPECT_TRUE(found);
  }
}

TEST_F(ServiceControlTest, FailedServiceNeverExitsWithZero) {
  // Only the low byte of an exit status reaches the parent: an error code of 256 or 512 must
  // still end the process with a non-zero status.
  Install("QuorProbe", "fail-start");
  for (const char* code : {"0", "7", "256", "512"}) {
    SCOPED_TRACE(code);
    SpawnOptions o;
    o.argv = {kProbe, "--name", "QuorProbe", "--mode", "fail-start", "--err-code", code};
    ChildProcess child = StartProcess(o);
    int st = child.Wait();
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_NE(WEXITSTATUS(st), 0);
  }
}

TEST_F(ServiceControlTest, ErrorNumbers) {
  auto scm = ServiceControlManager::Open();
  EXPECT_EQ(ErrorOf([&] { scm.OpenService("NoSuchService"); }), ServiceErrors::DoesNotExist);
  Install("QuorProbe");
  EXPECT_EQ(ErrorOf([&] { Install("quorprobe"); }), ServiceErrors::Exists);
  EXPECT_EQ(scm.OpenService("QUORPROBE").Name(), "QuorProbe");
  EXPECT_EQ(ErrorOf([] { ServiceControlManager::Open("\\\\otherhost"); }),
            ServiceErrors::ServerUnavailable);

  ServiceHandle missing = scm.CreateService("Missing", "Missing", "/nonexistent/program --x");
  EXPECT_EQ(ErrorOf([&] { missing.Start(); }), ServiceErrors::FileNotFound);
  ServiceHandle relative = scm.CreateService("Relative", "Relative", "svc_probe --name Relative");
  EXPECT_EQ(ErrorOf([&] { relative.Start(); }), ServiceErrors::FileNotFound);
  // The file is named.
  for (const auto& [svc, program] : {std::pair{missing, "/nonexistent/program"}, std::pair{relative, "svc_probe"}}) {
    try {
      svc.Start();
      ADD_FAILURE() << program;
    } catch (const EServiceControlError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("The system cannot find the file specified. (") + program + ")");
    }
  }
  relative.Delete();
  EXPECT_EQ(State(missing), SERVICE_STOPPED);

  // "EventLog" under Services holds no ImagePath: not a service.
  RegistryKey k;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  RegistryKey ev;
  ASSERT_EQ(k.CreateSubKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", KEY_ALL_ACCESS, ev),
            ERROR_SUCCESS);
  EXPECT_EQ(ErrorOf([&] { scm.OpenService("EventLog"); }), ServiceErrors::DoesNotExist);
  EXPECT_EQ(scm.ServiceNames(), (std::vector<std::string>{"Missing", "QuorProbe"}));

  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  EXPECT_EQ(ErrorOf([&] { Install("Another"); }), ServiceErrors::AccessDenied);
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
}

// A program that cannot be run fails the start with the reason and its name, and the status
// keeps the error.
TEST_F(ServiceControlTest, AProgramThatCannotBeRunIsNamedWithTheReason) {
  namespace fs = std::filesystem;
  const fs::path dir = root_.Path() / "programs";
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "not-executable") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir / "not-executable", fs::perms(0644));
  std::ofstream(dir / "text") << "sleep 300\n";
  fs::permissions(dir / "text", fs::perms(0755));
  struct Case {
    const char* name;
    fs::path program;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"NotExecutable", dir / "not-executable", ServiceErrors::AccessDenied},
      {"Folder", dir / "folder", ServiceErrors::AccessDenied},
      {"Text", dir / "text", ServiceErrors::BadExeFormat},
      {"Missing", dir / "missing", ServiceErrors::FileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHandle svc = ServiceControlManager::Open().CreateService(c.name, c.name, c.program.string());
    try {
      svc.Start();
      ADD_FAILURE() << "started";
    } catch (const EServiceControlError& e) {
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(std::string(e.what()), ServiceErrorText(c.code) + " (" + c.program.string() + ")");
    }
    const ServiceStatus after = svc.QueryStatus();
    EXPECT_EQ(after.CurrentState, SERVICE_STOPPED);
    EXPECT_EQ(after.Win32ExitCode, c.code);
  }
  EXPECT_EQ(ServiceErrorText(ServiceErrors::BadExeFormat),
            "The file cannot be run as a program: it is neither a program of this system nor a script beginning "
            "with \"#!\".");
}

// A program that never reports as a service is start-pending and refuses stops until its
// start's time is up; then its monitor ends it, and the service reads stopped with the
// time-out's error. One that reported in time is left to start however long it takes. (The
// time is long enough for a probe to report on a busy machine; the slow one is started first,
// so its time is up once the sleeper's is.)
TEST_F(ServiceControlTest, AProgramThatNeverReportsIsEndedWhenItsStartsTimeIsUp) {
  const KillLeftovers leftovers{root_.Path()};
  status::SetServiceStartTimeout(std::chrono::seconds(10));
  ServiceHandle sleeper = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  ServiceHandle slow = Install("SlowProbe", "wait-start");  // start-pending until the go file exists
  slow.Start();
  sleeper.Start();
  auto process = sleeper.OpenProcess();
  ASSERT_TRUE(process);
  EXPECT_EQ(State(sleeper), SERVICE_START_PENDING);
  EXPECT_EQ(ErrorOf([&] { sleeper.Control(SERVICE_CONTROL_STOP); }), ServiceErrors::CannotAcceptControl);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(60)));
  // Until the monitor has recorded the end, the gone process reads as aborted.
  EXPECT_TRUE(Eventually([&] { return sleeper.QueryStatus().Win32ExitCode == ServiceErrors::RequestTimeout; }))
      << sleeper.QueryStatus().Win32ExitCode;
  EXPECT_EQ(State(sleeper), SERVICE_STOPPED);
  EXPECT_EQ(ServiceErrorText(ServiceErrors::RequestTimeout),
            "The service did not respond to the start or control request in a timely fashion.");

  EXPECT_EQ(State(slow), SERVICE_START_PENDING);
  std::ofstream(marker_ + ".go");
  ASSERT_TRUE(Reaches(slow, SERVICE_RUNNING));
  slow.Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(Reaches(slow, SERVICE_STOPPED));
  EXPECT_EQ(slow.QueryStatus().Win32ExitCode, 0u);
}

// A program that never reports and is ended for it takes what it started along (its process
// group: the service leads a session of its own), so that a listed service started again and
// again leaves nothing running behind each try.
TEST_F(ServiceControlTest, AProgramEndedForItsStartsTimeTakesWhatItStartedAlong) {
  const KillLeftovers leftovers{root_.Path()};
  const std::filesystem::path script = root_.Path() / "never-reports";
  std::ofstream(script) << "#!/bin/sh\n/bin/sleep 300\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  status::SetServiceStartTimeout(std::chrono::seconds(5));
  ServiceHandle svc = ServiceControlManager::Open().CreateService("Script", "Script", script.string());
  svc.Start();
  // The shell and its sleep.
  ASSERT_TRUE(Eventually([&] { return ProcessesOfStore(root_.Path()).size() == 2; }));
  EXPECT_TRUE(Eventually([&] { return svc.QueryStatus().Win32ExitCode == ServiceErrors::RequestTimeout; }))
      << svc.QueryStatus().Win32ExitCode;
  EXPECT_TRUE(Eventually([&] { return ProcessesOfStore(root_.Path()).empty(); }))
      << ProcessesOfStore(root_.Path()).size();
}

// A service's key is read once per change of the hive: every committed change, of this process
// or another, shows at the next call, a write transaction's own changes show inside it, and a
// read transaction keeps its view.
TEST_F(ServiceControlTest, ConfigurationChangesShowAtTheNextCall) {
  auto scm = ServiceControlManager::Open();
  Install("QuorProbe");
  const ServiceHandle h = scm.OpenService("quorprobe");
  const auto path = [&] { return scm.OpenService("QuorProbe").QueryConfig().BinaryPathName; };
  const auto setPath = [](const std::string& p) {
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath("QuorProbe"), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("ImagePath", REG_SZ, EncodeRegString(p)), ERROR_SUCCESS);
  };
  const auto reg = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(QUOR_BIN_DIR) + "/quor-reg"};
    argv.insert(argv.end(), args.begin(), args.end());
    return quor::testing::RunProgram(argv).exit;
  };
  const std::string key = "HKLM\\" + ServiceKeyPath("QuorProbe");
  EXPECT_EQ(h.QueryConfig().StartType, SERVICE_DEMAND_START);
  EXPECT_EQ(path().rfind(kProbe, 0), 0u) << path();

  setPath("/one");
  EXPECT_EQ(path(), "/one");
  ASSERT_EQ(reg({"add", key, "/v", "ImagePath", "/d", "/two", "/f"}), 0);
  EXPECT_EQ(path(), "/two");
  ASSERT_EQ(reg({"add", key, "/v", "Start", "/t", "REG_DWORD", "/d", "4", "/f"}), 0);
  EXPECT_EQ(ErrorOf([&] { h.Start(); }), ServiceErrors::ServiceDisabled);
  ASSERT_EQ(reg({"add", key, "/v", "DeleteFlag", "/t", "REG_DWORD", "/d", "1", "/f"}), 0);
  EXPECT_EQ(ErrorOf([&] { scm.OpenService("QuorProbe"); }), ServiceErrors::DoesNotExist);
  Install("QuorProbe");

  {
    RegistryTransaction tx(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    path();
    setPath("/three");
    EXPECT_EQ(path(), "/three");
    setPath("/four");
    EXPECT_EQ(path(), "/four");
  }  // rolled back
  EXPECT_EQ(path().rfind(kProbe, 0), 0u) << path();

  {
    RegistryTransaction view(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
    const std::string before = path();
    ASSERT_EQ(reg({"add", key, "/v", "ImagePath", "/d", "/five", "/f"}), 0);
    EXPECT_EQ(path(), before);
  }
  EXPECT_EQ(path(), "/five");
}

TEST_F(ServiceControlTest, DeleteWhileRunningMarksAndRemovesAfterStop) {
  ServiceHandle svc = Install("QuorProbe");
  svc.Start();
  ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
  svc.Delete();
  auto scm = ServiceControlManager::Open();
  EXPECT_EQ(ErrorOf([&] { scm.OpenService("QuorProbe"); }), ServiceErrors::MarkedForDelete);
  EXPECT_EQ(ErrorOf([&] { Install("QuorProbe"); }), ServiceErrors::MarkedForDelete);
  svc.Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(Reaches(svc, SERVICE_STOPPED));
  EXPECT_TRUE(Eventually([&] {
    return ErrorOf([&] { scm.OpenService("QuorProbe"); }) == ServiceErrors::DoesNotExist;
  }));
  EXPECT_TRUE(scm.ServiceNames().empty());
}

TEST_F(ServiceControlTest, InstallAndUninstallSwitchesRunTheHandlers) {
  struct Case {
    std::vector<std::string> args;
    bool installed_after;
    const char* printed;
  };
  const std::vector<Case> cases = {
      {{"/INSTALL"}, true, "Dienst erfolgreich installiert.\n"},
      {{"-uninstall", "/silent"}, false, ""},
      {{"\\Install", "-SILENT"}, true, ""},
      {{"/UNINSTALL"}, false, "Dienst erfolgreich deinstalliert.\n"},
  };
  for (const auto& c : cases) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    SpawnOptions o;
    o.argv = {kProbe, "--name", "QuorProbe", "--marker", marker_};
    o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
    o.stdout_fd = out[1];
    ChildProcess p = StartProcess(o);
    ::close(out[1]);
    std::string printed;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int st = p.Wait();
    EXPECT_EQ(WEXITSTATUS(st), 0) << c.args[0];
    EXPECT_EQ(printed, c.printed);
    bool exists = ErrorOf([] { ServiceControlManager::Open().OpenService("QuorProbe"); }) == 0;
    EXPECT_EQ(exists, c.installed_after) << c.args[0];
  }
  EXPECT_EQ(quor::testing::ReadFile(marker_),
            "before-install\nafter-install\nbefore-uninstall\nafter-uninstall\n"
            "before-install\nafter-install\nbefore-uninstall\nafter-uninstall\n");
  auto cfg = ServiceControlManager::Open();
  // A second install of an installed service fails with a non-zero exit.
  SpawnOptions o;
  o.argv = {kProbe, "--name", "QuorProbe", "/INSTALL", "/SILENT"};
  EXPECT_EQ(WEXITSTATUS(StartProcess(o).Wait()), 0);
  EXPECT_NE(WEXITSTATUS(StartProcess(o).Wait()), 0);
  EXPECT_EQ(cfg.OpenService("QuorProbe").QueryConfig().BinaryPathName, kProbe);
}

TEST_F(ServiceControlTest, ConcurrentStartsFromThreadsRunExactlyOneInstance) {
  // The watchdog starts services from several threads at once: the spawn must be safe in a
  // multi-threaded caller and the already-running test atomic.
  std::vector<ServiceHandle> services;
  for (int i = 0; i < 3; ++i) services.push_back(Install("Probe" + std::to_string(i)));
  std::atomic<int> started{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] {
      try {
        services[static_cast<std::size_t>(t % 3)].Start();
        ++started;
      } catch (const EServiceControlError& e) {
        if (e.ErrorCode() == ServiceErrors::AlreadyRunning) ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(refused.load(), 9);
  for (auto& svc : services) {
    ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
    svc.Control(SERVICE_CONTROL_STOP);
  }
  for (auto& svc : services) EXPECT_TRUE(Reaches(svc, SERVICE_STOPPED));
}

// An empty or garbled record of a running service is damage: a query and a start name the file,
// no second instance starts, and a stop still reaches the process, found through the lock its
// monitor holds (a start through the layer) or its own (a direct start). Once it has ended, its
// record is whole again and the next start works. No record at all is a service never started.
TEST_F(ServiceControlTest, DamagedRecordOfARunningServiceIsNamedRefusesAStartAndStillStops) {
  KillLeftovers leftovers{root_.Path()};
  ServiceHandle svc = Install("QuorProbe");
  const std::filesystem::path record = root_.Path() / "services" / "QUORPROBE.status";
  const std::string whole = "state=4\ncontrols=5\nwin32=0\nspecific=0\ncheckpoint=0\nwaithint=0\npid=1\nstarttime=1\ncontrol=0\n";
  const std::string damages[] = {
      "",
      "state=4\npid=abc\nstarttime=garbage\n",
      std::string("\x01\x02 not a record"),
      std::string(5000, 'x'),
      "state=99999999999999999999999\n",
      "state=4\ncontrols=5\n",                    // cut short
      whole.substr(0, whole.size() - 1),          // without its last newline
      whole + "state=1\n",                        // a field twice
      whole + "color=3\n",                        // a field of no record
  };
  std::filesystem::remove(record);
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
  auto expectNamed = [&](const std::function<void()>& fn, const char* what) {
    try {
      fn();
      ADD_FAILURE() << what << " went through";
    } catch (const EServiceControlError& e) {
      EXPECT_EQ(e.ErrorCode(), ServiceErrors::FileCorrupt) << what;
      EXPECT_NE(std::string(e.what()).find(record.string()), std::string::npos) << what << ": " << e.what();
    }
  };
  int round = 0;
  for (const auto& damage : damages) {
    const bool direct = round++ % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "damage " << round << (direct ? ", direct start" : ""));
    std::optional<ChildProcess> child;
    if (direct) {
      SpawnOptions o;
      o.argv = {kProbe, "--name", "QuorProbe", "--marker", marker_};
      child.emplace(StartProcess(o));
    } else {
      svc.Start();
    }
    ASSERT_TRUE(Reaches(svc, SERVICE_RUNNING));
    const auto running = ProcessesOfStore(root_.Path()).size();
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);

    std::ofstream(record, std::ios::trunc | std::ios::binary) << damage;
    expectNamed([&] { svc.QueryStatus(); }, "query");
    expectNamed([&] { svc.Start(); }, "start");
    if (direct) {
      SpawnOptions o;
      o.argv = {kProbe, "--name", "QuorProbe", "--marker", marker_};
      int second = StartProcess(o).Wait();
      EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) != 0) << second;
    }
    EXPECT_EQ(ProcessesOfStore(root_.Path()).size(), running);
    EXPECT_EQ(ErrorOf([&] { svc.Control(SERVICE_CONTROL_INTERROGATE); }), ServiceErrors::FileCorrupt);

    auto found = svc.OpenProcess();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Pid(), process->Pid());
    EXPECT_EQ(svc.Control(SERVICE_CONTROL_STOP).CurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
    if (child) child->Wait();
    // Recorded as stopped by whoever saw the end (not only read so for want of the process),
    // and the monitor done with the record (it lets go of its lock last).
    ASSERT_TRUE(Eventually([&] { return quor::testing::ReadFile(record).starts_with("state=1\n"); }));
    ASSERT_TRUE(Eventually([&] {
      const int fd = ::open((root_.Path() / "services" / "QUORPROBE.instance").c_str(), O_RDWR | O_CLOEXEC);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = status::kMonitorByte;
      fl.l_len = 1;
      const bool held = fd >= 0 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
      if (fd >= 0) ::close(fd);
      return !held;
    }));
    EXPECT_EQ(svc.QueryStatus().Win32ExitCode, 0u);
  }
  // Damage with nothing running: named, and the stop finds nothing to stop.
  std::ofstream(record, std::ios::trunc | std::ios::binary) << "";
  expectNamed([&] { svc.Start(); }, "start over a damaged record");
  expectNamed([&] { svc.Control(SERVICE_CONTROL_STOP); }, "stop with nothing running");
}

TEST_F(ServiceControlTest, StartThatCannotRecordItsStatusLeavesNothingRunning) {
  // A program that never reports: only the start's own record could track it. A folder where
  // the record's temporary file goes makes that record fail (tests run as root, for whom a
  // read-only folder would not).
  ServiceHandle svc = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  const KillLeftovers leftovers{root_.Path()};
  const auto blocker = root_.Path() / "services" / "SLEEPER.status.tmp";
  std::filesystem::create_directories(blocker);
  EXPECT_EQ(ErrorOf([&] { svc.Start(); }), ServiceErrors::AccessDenied);
  EXPECT_EQ(ProcessesOfStore(root_.Path()), std::vector<pid_t>{});
  EXPECT_EQ(State(svc), SERVICE_STOPPED);

  // Nothing was left behind to collide with: the next start runs the one process it records.
  std::filesystem::remove(blocker);
  ServiceStatus started = svc.Start();
  EXPECT_EQ(started.CurrentState, SERVICE_START_PENDING);
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);
  EXPECT_EQ(process->Pid(), static_cast<pid_t>(started.ProcessId));
  quor::testing::CommandLineOf(process->Pid());  // its environment, which names the store, is there
  EXPECT_EQ(ProcessesOfStore(root_.Path()), std::vector<pid_t>{process->Pid()});
  process->Signal(SIGKILL);
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_TRUE(Reaches(svc, SERVICE_STOPPED));
}

// The same guarantees when starts go through a monitor made ready beforehand, as the watchdog
// keeps one: the first start makes it, the later ones go through it.
class ReadyMonitorTest : public ServiceControlTest {
 protected:
  void SetUp() override { status::KeepServiceMonitorReady(true); }
  void TearDown() override { status::KeepServiceMonitorReady(false); }
  static std::string ParentOf(pid_t pid) {
    const std::string stat = quor::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto fields = stat.substr(stat.rfind(')') + 4);
    return fields.substr(0, fields.find(' '));
  }
  // The program file of the process's parent.
  static std::string ParentProgram(pid_t pid) {
    return std::filesystem::read_symlink("/proc/" + ParentOf(pid) + "/exe").filename().string();
  }
  // The names of the files a process maps.
  static std::set<std::string> MappedFiles(const std::string& pid) {
    std::istringstream maps(quor::testing::ReadFile("/proc/" + pid + "/maps"));
    std::set<std::string> files;
    for (std::string line; std::getline(maps, line);)
      if (const auto slash = line.find('/'); slash != std::string::npos)
        files.insert(std::filesystem::path(line.substr(slash)).filename().string());
    return files;
  }
  // The monitor has recorded the end (the status alone reads so as soon as the process is gone).
  static bool EndRecorded(const std::string& name) {
    const auto rec = status::ReadRecord(name);
    return rec.state == SERVICE_STOPPED && rec.win32 == ServiceErrors::ProcessAborted;
  }
  static std::string StatusLine(pid_t pid, const std::string& key) {
    const std::string status = quor::testing::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("\n" + key + ":");
    return at == std::string::npos ? "" : status.substr(at + key.size() + 2, status.find('\n', at + 1) - at - key.size() - 2);
  }
};

TEST_F(ReadyMonitorTest, StartsAreRecordedTheirEndsTooAndTheServiceGetsNothingOfTheCaller) {
  ServiceHandle svc = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ServiceStatus started = svc.Start();
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);
    EXPECT_EQ(process->Pid(), static_cast<pid_t>(started.ProcessId));
    // The first start, with no monitor ready yet, too: every monitor is the small program,
    // never a copy of the caller, and it maps no file but its own.
    EXPECT_EQ(ParentProgram(process->Pid()), "quor-service-monitor");
    EXPECT_EQ(MappedFiles(ParentOf(process->Pid())), std::set<std::string>{"quor-service-monitor"});
    // The program opens and closes files of its own while it starts (its libraries, the
    // locale); what it was given stays open for good, so wait for that list to settle.
    std::vector<std::string> fds;
    const auto only_standard = [&] {
      fds.clear();
      for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(process->Pid()) + "/fd"))
        fds.push_back(e.path().filename().string());
      std::sort(fds.begin(), fds.end());
      return fds == std::vector<std::string>{"0", "1", "2"};
    };
    EXPECT_TRUE(Eventually(only_standard, std::chrono::seconds(5))) << ::testing::PrintToString(fds);
    EXPECT_EQ(StatusLine(process->Pid(), "SigBlk"), "\t0000000000000000");
    EXPECT_EQ(StatusLine(process->Pid(), "SigIgn"), "\t0000000000000000");
    process->Signal(SIGKILL);
    ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
    EXPECT_TRUE(Eventually([] { return EndRecorded("Sleeper"); }));
  }
}

// A service gets the store, the time zone and the sanitizers' options of its starter (an
// instrumented build's services must report where the run asked), and nothing else of its shell.
TEST_F(ReadyMonitorTest, ServiceEnvironmentKeepsTheStoreAndSanitizerOptionsOnly) {
  const std::vector<std::string> passed = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                           "LSAN_OPTIONS", "TZ"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS", "TZ",
                           "QUOR_TEST_EDITOR", "EDITOR"}) {
    const char* old = std::getenv(name);
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  // The running test keeps its own sanitizer options (read once at its start); only the value
  // handed on is marked.
  for (const auto& name : passed) ::setenv(name.c_str(), (name + "-marker").c_str(), 1);
  ::setenv("EDITOR", "vi", 1);
  ServiceHandle svc = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  const KillLeftovers leftovers{root_.Path()};
  for (int i = 0; i < 2; ++i) {  // a fresh monitor, then the ready one
    SCOPED_TRACE(i);
    svc.Start();
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);
    quor::testing::CommandLineOf(process->Pid());  // with it, the environment is there
    const std::string env = quor::testing::ReadFile("/proc/" + std::to_string(process->Pid()) + "/environ");
    std::set<std::string> entries;
    for (std::size_t pos = 0; pos < env.size();) {
      const std::size_t end = std::min(env.find('\0', pos), env.size());
      entries.insert(env.substr(pos, end - pos));
      pos = end + 1;
    }
    for (const auto& name : passed) EXPECT_TRUE(entries.count(name + "=" + name + "-marker")) << name;
    EXPECT_FALSE(entries.count("EDITOR=vi"));
    EXPECT_TRUE(entries.count("QUOR_ROOT=" + std::filesystem::absolute(root_.Path()).string()));
    process->Signal(SIGKILL);
    ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
    ASSERT_TRUE(Eventually([&] { return EndRecorded("Sleeper"); }));
  }
  for (const auto& [name, value] : saved) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

// The monitor reads a usual request into memory it has ready and maps room for a longer one:
// command lines on either side of that boundary reach the service whole.
TEST_F(ReadyMonitorTest, CommandLinesOfEveryLengthReachTheServiceWhole) {
  const KillLeftovers leftovers{root_.Path()};
  int n = 0;
  for (const std::size_t zeros : {std::size_t{1}, std::size_t{250}, std::size_t{450}, std::size_t{40000}}) {
    SCOPED_TRACE(zeros);
    // sleep adds up its arguments: 300 and a run of zeros (each takes 10 bytes of the request,
    // its pointer and its text; 4 kB hold some 350).
    std::string command = "/bin/sleep 300";
    for (std::size_t i = 0; i < zeros; ++i) command += " 0";
    const std::string name = "Long" + std::to_string(n++);
    ServiceHandle svc = ServiceControlManager::Open().CreateService(name, name, command);
    svc.Start();  // the first through a fresh monitor, the others through the ready one
    auto process = svc.OpenProcess();
    ASSERT_TRUE(process);
    const std::string cmdline = quor::testing::CommandLineOf(process->Pid());
    std::string expected = std::string("/bin/sleep") + '\0' + "300" + '\0';
    for (std::size_t i = 0; i < zeros; ++i) expected += std::string("0") + '\0';
    EXPECT_EQ(cmdline.size(), expected.size());
    EXPECT_TRUE(cmdline == expected);
    process->Signal(SIGKILL);
    ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
    EXPECT_TRUE(Eventually([&] { return EndRecorded(name); }));
  }
}

TEST_F(ReadyMonitorTest, StartThatCannotRecordItsStatusLeavesNothingRunning) {
  ServiceHandle svc = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  const KillLeftovers leftovers{root_.Path()};
  // A first start and end make the ready monitor.
  svc.Start();
  auto first = svc.OpenProcess();
  ASSERT_TRUE(first);
  first->Signal(SIGKILL);
  ASSERT_TRUE(first->WaitForExit(std::chrono::seconds(15)));
  ASSERT_TRUE(Eventually([] { return EndRecorded("Sleeper"); }));

  const auto blocker = root_.Path() / "services" / "SLEEPER.status.tmp";
  std::filesystem::create_directories(blocker);
  EXPECT_EQ(ErrorOf([&] { svc.Start(); }), ServiceErrors::AccessDenied);
  EXPECT_EQ(ProcessesOfStore(root_.Path()), std::vector<pid_t>{});
  EXPECT_EQ(State(svc), SERVICE_STOPPED);
}

TEST_F(ReadyMonitorTest, AProgramThatCannotBeExecutedFailsTheStartAndLeavesNothing) {
  const auto program = root_.Path() / "not-a-program";
  std::ofstream(program) << "\x01\x02 no executable format";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ServiceHandle sleeper = ServiceControlManager::Open().CreateService("Sleeper", "Sleeper", "/bin/sleep 300");
  sleeper.Start();  // makes the ready monitor
  auto process = sleeper.OpenProcess();
  ASSERT_TRUE(process);
  ServiceHandle broken = ServiceControlManager::Open().CreateService("Broken", "Broken", program.string());
  EXPECT_EQ(ErrorOf([&] { broken.Start(); }), ServiceErrors::BadExeFormat);
  EXPECT_EQ(State(broken), SERVICE_STOPPED);
  quor::testing::CommandLineOf(process->Pid());
  EXPECT_EQ(ProcessesOfStore(root_.Path()), std::vector<pid_t>{process->Pid()});
  process->Signal(SIGKILL);
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
}

// A request laid out by another build (here the older one: three counts, then the status paths
// in buffers of 4096 bytes each) is refused at once, without starting anything, instead of the
// monitor waiting for bytes that never come while its starter waits for the report.
TEST(ServiceMonitorProgram, ARequestOfAnotherLayoutIsRefusedAtOnce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int mine = pair[0];
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  const std::string program = std::string(QUOR_BIN_DIR) + "/quor-service-monitor";
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  char* const envp[] = {nullptr};
  pid_t first = -1;
  ASSERT_EQ(::posix_spawn(&first, program.c_str(), &actions, nullptr, argv, envp), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::uint32_t older[3] = {1, 0, 16};
  ASSERT_EQ(::write(mine, older, sizeof older), static_cast<ssize_t>(sizeof older));
  pollfd answer{mine, POLLIN, 0};
  ASSERT_EQ(::poll(&answer, 1, 20000), 1) << "the monitor did not answer";
  status::SpawnReport report{};
  ASSERT_EQ(::read(mine, &report, sizeof report), static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report.pid, -1);
  EXPECT_EQ(report.error, EPROTO);
  // Then the monitor has gone (reset, as it left bytes of the request unread).
  char more = 0;
  const ssize_t end = ::read(mine, &more, 1);
  EXPECT_TRUE(end == 0 || (end < 0 && errno == ECONNRESET)) << end;
  ::close(mine);
}

TEST_F(ServiceControlTest, MainThreadQueueIsPumpedAndLingeringThreadsDoNotHoldTheEnd) {
  ServiceHandle sync = Install("ProbeSync", "sync");
  sync.Start();
  ASSERT_TRUE(Reaches(sync, SERVICE_RUNNING));
  EXPECT_EQ(quor::testing::ReadFile(marker_), "start\nsync-main\n");
  sync.Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(Reaches(sync, SERVICE_STOPPED));

  ServiceHandle linger = Install("ProbeLinger", "linger");
  linger.Start();
  ASSERT_TRUE(Reaches(linger, SERVICE_RUNNING));
  auto process = linger.OpenProcess();
  ASSERT_TRUE(process);
  linger.Control(SERVICE_CONTROL_STOP);
  ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_TRUE(Eventually([&] { return State(linger) == SERVICE_STOPPED; }));
  EXPECT_EQ(linger.QueryStatus().Win32ExitCode, 0u);
  bool warned = false;
  for (const auto& r : quor::testing::ReadApplicationLog())
    if (r.source == "ProbeLinger" && r.event_type == EVENTLOG_WARNING_TYPE) warned = true;
  EXPECT_TRUE(warned);
}

}  // namespace
