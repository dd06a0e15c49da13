// Stops of the real service programs under a private machine store: a stop while an export's
// connect hangs on a server that never answers, and SIGTERM while the init system reports the
// system going down.
#include "export_service/dorvane_common_settings.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>

using namespace quor;
using namespace quor::plat;
using quor::testing::Eventually;

namespace {

const std::string kBin = QUOR_BIN_DIR;

// Texts of the Application log's entries of `source`, oldest first.
std::vector<std::string> Texts(const std::string& source) {
  std::vector<std::string> out;
  for (const auto& r : quor::testing::ReadApplicationLog())
    if (r.source == source && !r.strings.empty()) out.push_back(r.strings[0]);
  return out;
}

long IndexOf(const std::vector<std::string>& texts, const std::string& part) {
  for (size_t i = 0; i < texts.size(); ++i)
    if (texts[i].find(part) != std::string::npos) return static_cast<long>(i);
  return -1;
}

std::uint32_t State(const std::string& name) {
  return ServiceControlManager::Open().OpenService(name).QueryStatus().CurrentState;
}

// A loopback listener that never answers. With `dropRequests` its accept queue is kept full,
// so the kernel drops further connection requests as a lost network would.
class SilentServer {
 public:
  explicit SilentServer(bool dropRequests) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      ADD_FAILURE() << "no listener";
    port_ = ntohs(a.sin_port);
    if (dropRequests) {
      // A backlog of 0 holds one connection: this one fills it.
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "no filler";
    }
  }
  ~SilentServer() {
    for (int fd : accepted_) ::close(fd);
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  int Port() const { return port_; }

  // Whether a client is connected (accepted, and kept unanswered).
  bool Accept() {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) accepted_.push_back(fd);
    return !accepted_.empty();
  }

  // Whether a connection request to the port waits for an answer (a socket in SYN-SENT).
  bool RequestPending() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char port[8];
    std::snprintf(port, sizeof port, "%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "02" && remote.size() > 5 && remote.substr(remote.size() - 4) == port) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// A bound loopback port that listens to nothing: a connect to it is refused at once.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
      ADD_FAILURE() << "no port";
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class ServiceStop : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot root_;

  // The one connection, exporting at the service's start to 127.0.0.1/<port>; its start action,
  // when given, is `/bin/sh -c <script> <argument>`.
  static void SetConnection(int aPort, const std::string& aScript = {}, const std::string& aArgument = {}) {
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    while (settings->GetConnections().Count() > 0) settings->GetConnections().DeleteConnection(0);
    IConnectionItemPtr c = settings->GetConnections().AddItem();
    c->SetName("Silent");
    c->SetServerName("127.0.0.1/" + std::to_string(aPort));
    c->SetDatabaseFileName("/srv/silent.fdb");
    c->SetUserName("SYSDBA");
    c->SetExportIntervalMinutes(120);  // fires at the start
    if (!aScript.empty()) {
      c->GetRunOnStartExport()->SetFileName("/bin/sh");
      c->GetRunOnStartExport()->SetArguments("-c \"" + aScript + "\" \"" + aArgument + "\"");
    }
    settings->Save();
  }

  // Installs and starts the service (through its monitor); its process.
  static std::optional<ProcessHandle> StartService() {
    EXPECT_EQ(quor::testing::RunProgram({kBin + "/Quor_Dorvane", "/INSTALL", "/SILENT"}).exit, 0);
    ServiceControlManager::Open().OpenService("Quor_Dorvane").Start();
    return ServiceControlManager::Open().OpenService("Quor_Dorvane").OpenProcess();
  }

  static void Uninstall() {
    ASSERT_EQ(quor::testing::RunProgram({kBin + "/Quor_Dorvane", "/UNINSTALL", "/SILENT"}).exit, 0);
  }

  // The process id an action wrote to aFile, once it is there.
  static pid_t WrittenPid(const std::filesystem::path& aFile) {
    pid_t pid = 0;
    Eventually([&] {
      std::ifstream file(aFile);
      std::string line;
      return std::getline(file, line) && !file.eof() && (pid = std::atoi(line.c_str())) > 0;
    }, std::chrono::seconds(60));
    return pid;
  }
};

// A stop while the export's connect hangs ends with the connect's time-out: a server that never
// answers ends it by the client's time-out (20 s), a host that drops the requests (whose TCP
// connection attempt the client leaves to the system, some two minutes) by the stop giving the
// connect up 5 s later. The run fails, then the stop entry follows.
TEST_F(ServiceStop, StopDuringAHangingConnectEndsWithTheConnectsTimeOut) {
  for (const bool dropRequests : {false, true}) {
    SCOPED_TRACE(dropRequests ? "requests dropped" : "accepted, never answered");
    SilentServer server(dropRequests);
    SetConnection(server.Port());
    const size_t before = Texts("Quor_Dorvane").size();
    auto process = StartService();
    ASSERT_TRUE(process);
    ASSERT_TRUE(Eventually(
        [&] { return dropRequests ? server.RequestPending() : server.Accept(); }, std::chrono::seconds(60)))
        << "the export did not connect";

    ServiceControlManager::Open().OpenService("Quor_Dorvane").Control(SERVICE_CONTROL_STOP);
    // A generous bound, below the system's connection attempts and the client's own default
    // time-out (180 s); what ended the connect is told by the entry below.
    const bool ended = process->WaitForExit(std::chrono::seconds(100));
    EXPECT_TRUE(ended) << "the stop waits for the connect";
    if (!ended) process->Signal(SIGKILL);
    ASSERT_TRUE(process->WaitForExit(std::chrono::seconds(60)));
    EXPECT_EQ(State("Quor_Dorvane"), SERVICE_STOPPED);
    std::vector<std::string> texts = Texts("Quor_Dorvane");
    texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
    const long failed = IndexOf(texts, "Didava export failed!");
    const long stop = IndexOf(texts, "Quor_Dorvane stop");
    ASSERT_GE(failed, 0);
    const bool givenUp = texts[failed].find("Connect to 127.0.0.1/" + std::to_string(server.Port()) +
                                            ":/srv/silent.fdb given up because the service stops") !=
                         std::string::npos;
    EXPECT_EQ(givenUp, dropRequests) << texts[failed];
    EXPECT_GT(stop, failed);
    Uninstall();
  }
}

// A script that ends at once, leaving a child in the background: the child ends with the stop,
// before the service's process does.
TEST_F(ServiceStop, StopEndsWhatAnEndedActionLeftRunning) {
  RefusingPort port;
  const std::filesystem::path pidFile = root_.Path() / "background.pid";
  SetConnection(port.Port(), "sleep 598 </dev/null >/dev/null 2>&1 & echo $! > \\\"$0\\\"; exit 0", pidFile.string());
  const size_t before = Texts("Quor_Dorvane").size();
  auto process = StartService();
  ASSERT_TRUE(process);
  const pid_t child = WrittenPid(pidFile);
  ASSERT_GT(child, 0) << "the action did not run";
  ASSERT_TRUE(Eventually([&] {
    const std::vector<std::string> texts = Texts("Quor_Dorvane");
    return IndexOf(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()),
                   "Didava export failed!") >= 0;
  })) << "the run did not end";
  EXPECT_TRUE(IsProcessRunning(child));

  ServiceControlManager::Open().OpenService("Quor_Dorvane").Control(SERVICE_CONTROL_STOP);
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(60)));
  // Ended by the service's stop itself, not only by its monitor after it.
  EXPECT_FALSE(IsProcessRunning(child)) << "the service ended before the action's child";
  EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(child); })) << "the action's child outlives the stop";
  if (IsProcessRunning(child)) ::kill(child, SIGKILL);
  Uninstall();
}

// A killed service's running action ends with it: its monitor ends what is left in its session.
TEST_F(ServiceStop, AKilledServicesRunningActionEndsWithIt) {
  RefusingPort port;
  const std::filesystem::path pidFile = root_.Path() / "action.pid";
  SetConnection(port.Port(), "echo $$ > \\\"$0\\\"; exec sleep 600", pidFile.string());
  auto process = StartService();
  ASSERT_TRUE(process);
  const pid_t action = WrittenPid(pidFile);
  ASSERT_GT(action, 0) << "the action did not run";
  ASSERT_TRUE(process->Signal(SIGKILL));
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(60)));
  EXPECT_TRUE(Eventually([&] { return !IsProcessRunning(action); })) << "the action outlives its service";
  if (IsProcessRunning(action)) ::kill(action, SIGKILL);
  EXPECT_TRUE(Eventually([] { return State("Quor_Dorvane") == SERVICE_STOPPED; }));
  Uninstall();
}

// A stop requested while the start action runs: the action ends by itself, and the connect after
// it does not begin (to a host that drops the requests, it would hold the stop for 25 s). The
// action runs until the stop has reached the workers, however long that takes.
TEST_F(ServiceStop, NoConnectBeginsAfterTheStop) {
  SilentServer server(true);
  const std::filesystem::path pidFile = root_.Path() / "action.pid";
  SetConnection(server.Port(), "echo $$ > \\\"$0\\\"; while [ ! -e \\\"$0.go\\\" ]; do sleep 0.05; done",
                pidFile.string());
  const size_t before = Texts("Quor_Dorvane").size();
  auto process = StartService();
  ASSERT_TRUE(process);
  ASSERT_GT(WrittenPid(pidFile), 0) << "the action did not run";
  ServiceControlManager::Open().OpenService("Quor_Dorvane").Control(SERVICE_CONTROL_STOP);
  EXPECT_TRUE(Eventually([&] {
    const std::vector<std::string> texts = Texts("Quor_Dorvane");
    return IndexOf(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()),
                   "terminating all running threads") >= 0;
  }, std::chrono::seconds(60))) << "the stop did not reach the workers";
  std::ofstream(pidFile.string() + ".go").put('x');
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(100)));
  EXPECT_FALSE(server.RequestPending());
  std::vector<std::string> texts = Texts("Quor_Dorvane");
  texts.erase(texts.begin(), texts.begin() + static_cast<long>(before));
  const long failed = IndexOf(texts, "Didava export failed!");
  ASSERT_GE(failed, 0);
  EXPECT_NE(texts[failed].find("Connect to 127.0.0.1/" + std::to_string(server.Port()) +
                               ":/srv/silent.fdb not begun because the service stops"),
            std::string::npos)
      << texts[failed];
  EXPECT_GT(IndexOf(texts, "Quor_Dorvane stop"), failed);
  Uninstall();
}

// Every stop arrives as SIGTERM; during the system's shutdown (the init system's state
// "stopping") the export service writes its shutdown entry before its stop entry. The watchdog
// has no shutdown entry and stops as always.
TEST_F(ServiceStop, SigtermDuringTheSystemsShutdownIsAShutdown) {
  struct Case {
    std::string program, service;
    std::optional<std::string> initState;
    std::vector<std::string> lastEntries;
  } cases[] = {
      {"Quor_Dorvane", "Quor_Dorvane", "stopping", {"Quor_Dorvane shutdown", "Quor_Dorvane stop"}},
      {"Quor_Dorvane", "Quor_Dorvane", "running", {"Quor_Dorvane start", "Quor_Dorvane stop"}},
      {"Quor_Dorvane", "Quor_Dorvane", std::nullopt, {"Quor_Dorvane start", "Quor_Dorvane stop"}},
      {"QuorWardmoor", "Quor_Wardmoor", "stopping", {"Quor_Wardmoor start", "Quor_Wardmoor stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.initState.value_or("(no init state)"));
    ::unsetenv("QUOR_TEST_INIT_STATE");
    ASSERT_EQ(quor::testing::RunProgram({kBin + "/" + c.program, "/INSTALL", "/SILENT"}).exit, 0);
    SpawnOptions o;
    o.argv = {kBin + "/" + c.program};
    if (c.initState) o.set_environment["QUOR_TEST_INIT_STATE"] = *c.initState;
    ChildProcess child = StartProcess(o);
    ASSERT_TRUE(Eventually([&] { return State(c.service) == SERVICE_RUNNING; }));
    ASSERT_TRUE(Eventually([&] { return IndexOf(Texts(c.service), c.service + " start") >= 0; }));
    ASSERT_TRUE(child.Signal(SIGTERM));
    const int status = child.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> texts = Texts(c.service);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()), c.lastEntries);
    ASSERT_EQ(quor::testing::RunProgram({kBin + "/" + c.program, "/UNINSTALL", "/SILENT"}).exit, 0);
  }
}

}  // namespace
