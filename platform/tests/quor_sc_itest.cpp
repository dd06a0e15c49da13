// quor-sc prints what the Windows service tool prints, and fails with its error lines.
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

using namespace quor::plat;
using quor::testing::Eventually;

namespace {

// Both programs come from the build's output folder, compiled in as QUOR_BIN_DIR, so the tests run
// the binaries just built and do not search PATH. The monitor tests below also copy kSc elsewhere.
const std::string kSc = std::string(QUOR_BIN_DIR) + "/quor-sc";
const std::string kProbe = std::string(QUOR_BIN_DIR) + "/svc_probe";

using Output = quor::testing::ProgramResult;

// Takes its arguments by value so that the program path can be put in front as argv[0]. The result
// keeps exit code, standard output and standard error apart, and the tests depend on that: an
// error must leave standard output empty.
Output Sc(std::vector<std::string> args) {
  args.insert(args.begin(), kSc);
  return quor::testing::RunProgram(args);
}

class QuorScTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each gets its own store root and the tests
  // can reuse the name Probe. Services are created in this process and read by the quor-sc child,
  // so both must be looking at this same root.
  quor::testing::TempStoreRoot root_;
};

TEST_F(QuorScTest, ConfigurationDescriptionAndStoppedStatus) {
  auto svc = ServiceControlManager::Open().CreateService("Quor_Dorvane", "Quor_Dorvane",
                                                         "/opt/quor/bin/Quor_Dorvane");
  Output qc = Sc({"qc", "Quor_Dorvane"});
  EXPECT_EQ(qc.exit, 0);
  // The whole text is compared, so column widths and blank lines count. Empty values such as
  // LOAD_ORDER_GROUP end right at the colon, with no space after it.
  EXPECT_EQ(qc.out,
            "[SC] QueryServiceConfig SUCCESS\n"
            "\n"
            "SERVICE_NAME: Quor_Dorvane\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS\n"
            "        START_TYPE         : 3   DEMAND_START\n"
            "        ERROR_CONTROL      : 1   NORMAL\n"
            "        BINARY_PATH_NAME   : /opt/quor/bin/Quor_Dorvane\n"
            "        LOAD_ORDER_GROUP   :\n"
            "        TAG                : 0\n"
            "        DISPLAY_NAME       : Quor_Dorvane\n"
            "        DEPENDENCIES       :\n"
            "        SERVICE_START_NAME : LocalSystem\n");

  svc.SetDescription("Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.");
  // The name is asked for in lower case but printed as registered: lookup ignores case and the
  // output uses the stored spelling. The ü in the text must also come through byte for byte.
  EXPECT_EQ(Sc({"qdescription", "quor_dorvane"}).out,
            "[SC] QueryServiceConfig2 SUCCESS\n\nSERVICE_NAME: Quor_Dorvane\n"
            "DESCRIPTION:  Der Quor-Dorvane steuert den Datenexport für das Quor-Didava.\n");

  // The status block shared by the three forms below. query adds only a blank line after it,
  // queryex adds PID and FLAGS first, and the listing repeats it for each service.
  const std::string stopped =
      "        TYPE               : 10  WIN32_OWN_PROCESS\n"
      "        STATE              : 1  STOPPED\n"
      "                                (NOT_STOPPABLE, NOT_PAUSABLE, IGNORES_SHUTDOWN)\n"
      "        WIN32_EXIT_CODE    : 0  (0x0)\n"
      "        SERVICE_EXIT_CODE  : 0  (0x0)\n"
      "        CHECKPOINT         : 0x0\n"
      "        WAIT_HINT          : 0x0\n";
  EXPECT_EQ(Sc({"query", "Quor_Dorvane"}).out, "\nSERVICE_NAME: Quor_Dorvane\n" + stopped + "\n");
  EXPECT_EQ(Sc({"queryex", "Quor_Dorvane"}).out,
            "\nSERVICE_NAME: Quor_Dorvane\n" + stopped +
                "        PID                : 0\n        FLAGS              :\n\n");
  // Created second but expected first in the listing, so the order is not that of creation. The
  // listing also prints DISPLAY_NAME, which a query for one named service leaves out.
  ServiceControlManager::Open().CreateService("Another", "Another Service", "/bin/true");
  EXPECT_EQ(Sc({"query"}).out, "\nSERVICE_NAME: Another\nDISPLAY_NAME: Another Service\n" + stopped +
                                    "\nSERVICE_NAME: Quor_Dorvane\nDISPLAY_NAME: Quor_Dorvane\n" +
                                    stopped + "\n");
}

TEST_F(QuorScTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // standard error
  };
  // Registered but never started, so that stop gets past OpenService and fails in ControlService
  // with 1062; an unknown name would end earlier with 1060.
  ServiceControlManager::Open().CreateService("Probe", "Probe", kProbe + " --name Probe");
  const std::vector<Case> cases = {
      {{"query", "Nope"}, "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n\n"},
      {{"qc", "Nope"}, "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n\n"},
      {{"start", "Nope"}, "[SC] OpenService FAILED 1060:\n\nThe specified service does not exist as an installed service.\n\n"},
      {{"stop", "Probe"}, "[SC] ControlService FAILED 1062:\n\nThe service has not been started.\n\n"},
  };
  for (const auto& c : cases) {
    Output o = Sc(c.args);
    EXPECT_EQ(o.exit, 1) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_EQ(o.out, "") << c.args[0];
  }
  // Three ways to misuse the command line: no command at all, an unknown command, and a command
  // without its service name. Only the word USAGE: is looked for, so the help text can change
  // without breaking this.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"bogus", "Probe"}, {"qc"}}) {
    Output o = Sc(args);
    EXPECT_EQ(o.exit, 1);
    EXPECT_NE(o.err.find("USAGE:"), std::string::npos);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(QuorScTest, StartAndStopPrintThePendingStatus) {
  auto svc = ServiceControlManager::Open().CreateService("Probe", "Probe", kProbe + " --name Probe");
  Output start = Sc({"start", "Probe"});
  EXPECT_EQ(start.exit, 0);
  EXPECT_NE(start.out.find("        STATE              : 2  START_PENDING\n"), std::string::npos);
  // 0x7d0 is 2000, a wait hint of two seconds in milliseconds.
  EXPECT_NE(start.out.find("        WAIT_HINT          : 0x7d0\n"), std::string::npos);
  // Filled from the same status snapshot that shows RUNNING, then looked for in the output start
  // printed earlier. So start must already report the final process id while the service is still
  // pending.
  std::uint32_t pid = 0;
  ASSERT_TRUE(Eventually([&] {
    ServiceStatus s = svc.QueryStatus();
    pid = s.ProcessId;
    return s.CurrentState == SERVICE_RUNNING;
  }));
  EXPECT_NE(start.out.find("        PID                : " + std::to_string(pid) + "\n"), std::string::npos);

  Output ex = Sc({"queryex", "Probe"});
  EXPECT_NE(ex.out.find("        STATE              : 4  RUNNING\n"
                         "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\n"),
            std::string::npos);
  EXPECT_NE(ex.out.find("        PID                : " + std::to_string(pid) + "\n"), std::string::npos);
  // The service is running at this point, so a second start must be refused and not launch another
  // process.
  Output again = Sc({"start", "Probe"});
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.err, "[SC] StartService FAILED 1056:\n\nAn instance of the service is already running.\n\n");

  Output stop = Sc({"stop", "Probe"});
  EXPECT_EQ(stop.exit, 0);
  EXPECT_NE(stop.out.find("        STATE              : 3  STOP_PENDING\n"), std::string::npos);
  // stop prints the short status without a PID line, unlike start, which prints the extended one.
  EXPECT_EQ(stop.out.find("PID"), std::string::npos);
  // stop returns while the service is still pending, so the end state has to be polled for.
  // Waiting here also keeps the probe from running on after the store root goes away.
  EXPECT_TRUE(Eventually([&] { return svc.QueryStatus().CurrentState == SERVICE_STOPPED; }));
}

// Every start's monitor is the program beside the starter: without it the start fails, names
// the file, and starts nothing.
TEST_F(QuorScTest, StartWithoutTheMonitorProgramBesideFailsAndNamesIt) {
  auto svc = ServiceControlManager::Open().CreateService("Probe", "Probe", kProbe + " --name Probe");
  const auto alone = root_.Path() / "alone";
  std::filesystem::create_directories(alone);
  // Only quor-sc is copied, so the folder beside it holds no monitor. The service itself is
  // registered normally, which leaves the missing monitor as the one reason to fail.
  std::filesystem::copy_file(kSc, alone / "quor-sc");
  Output start = quor::testing::RunProgram({(alone / "quor-sc").string(), "start", "Probe"});
  EXPECT_EQ(start.exit, 1);
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this. The path that follows differs from run to run and is checked separately.
  EXPECT_EQ(start.err.rfind("[SC] StartService FAILED 2:\n\nThe system cannot find the file specified.", 0), 0u)
      << start.err;
  EXPECT_NE(start.err.find((alone / "quor-service-monitor").string()), std::string::npos) << start.err;
  EXPECT_EQ(svc.QueryStatus().CurrentState, SERVICE_STOPPED);
  EXPECT_EQ(svc.QueryStatus().ProcessId, 0u);
}

// A monitor program that takes the start request and never answers (one of another build waiting
// for more bytes than were sent, or one that hangs) fails the start after a bound, naming the
// program, instead of holding the starter for good.
TEST_F(QuorScTest, AMonitorThatNeverAnswersFailsTheStartInsteadOfHoldingIt) {
  auto svc = ServiceControlManager::Open().CreateService("Probe", "Probe", kProbe + " --name Probe");
  const auto alone = root_.Path() / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(kSc, alone / "quor-sc");
  const auto monitor = alone / "quor-service-monitor";
  // Its first process ends at once, as a monitor's does; the process it leaves holds the
  // socket (descriptor 3) without reading or answering.
  std::ofstream(monitor) << "#!/bin/sh\nsleep 120 &\necho $! > \"$0.pid\"\nexit 0\n";
  // The script needs its execute bit to be launched. The temporary stream above closes at the end
  // of its statement, so the file is fully written and no longer open for writing when it is run.
  std::filesystem::permissions(monitor, std::filesystem::perms::owner_all);
  quor::testing::RunOptions options;
  // Shorter than the 120 seconds the leftover process sleeps, so within this deadline the start
  // cannot fail merely because that process ended and closed the socket. The bound has to come
  // from the starter.
  options.deadline = std::chrono::seconds(90);
  Output start = quor::testing::RunProgram({(alone / "quor-sc").string(), "start", "Probe"}, options);
  // The script writes the sleeper's id to its own path plus .pid. The sleeper is killed whatever
  // the start returned. The check for a positive id matters because kill with 0 or a negative
  // number would signal whole process groups.
  if (std::ifstream pidFile(monitor.string() + ".pid"); pidFile) {
    pid_t holder = 0;
    if (pidFile >> holder && holder > 0) ::kill(holder, SIGKILL);
  }
  EXPECT_EQ(start.exit, 1);
  EXPECT_EQ(start.err.rfind("[SC] StartService FAILED 1053:\n\nThe service did not respond to the start or "
                            "control request in a timely fashion.",
                            0),
            0u)
      << start.err;
  EXPECT_NE(start.err.find(monitor.string()), std::string::npos) << start.err;
  EXPECT_EQ(svc.QueryStatus().CurrentState, SERVICE_STOPPED);
  EXPECT_EQ(svc.QueryStatus().ProcessId, 0u);
}

// A disk that is full where the status record goes fails the start as a full disk, not as a
// refusal (shown on a small file system of its own over the status folder).
TEST_F(QuorScTest, AFullDiskAtStartIsReportedAsSuch) {
  ServiceControlManager::Open().CreateService("Probe", "Probe", kProbe + " --name Probe");
  const std::filesystem::path services = root_.Path() / "services";
  // The folder must exist before the shell can mount over it.
  std::filesystem::create_directories(services);
  // unshare -m gives the child a private mount table, so the tmpfs disappears with it. After -c
  // and the script, the first argument becomes $0, the folder, and the rest become $@, the quor-sc
  // command. head tries to write 1 MiB into 64 KiB and its failure is ignored, since running out
  // of space is the aim. exec then replaces the shell, so the exit code and error text are
  // quor-sc's own.
  Output o = quor::testing::RunProgram(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount -t tmpfs -o size=64k,mode=0700 quor-full \"$0\" || exit 125; "
       "head -c 1048576 /dev/zero > \"$0\"/fill 2>/dev/null; exec \"$@\"",
       services.string(), kSc, "start", "Probe"});
  // 125 is what the script returns when the mount is refused. It differs from the 1 of a failed
  // start, so a missing privilege is not mistaken for the result under test.
  if (o.exit == 125) GTEST_SKIP() << "no file system of its own here (unshare -m, mount): " << o.err;
  EXPECT_EQ(o.exit, 1);
  EXPECT_EQ(o.err.rfind("[SC] StartService FAILED 112:\n\nThere is not enough space on the disk. (", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("PROBE.status"), std::string::npos) << o.err;
}

TEST_F(QuorScTest, DamagedHiveStillStopsARecordedServiceAndNamesTheFile) {
  auto scm = ServiceControlManager::Open();
  auto svc = scm.CreateService("Probe", "Probe", kProbe + " --name Probe");
  scm.CreateService("NeverStarted", "NeverStarted", kProbe + " --name NeverStarted");
  ASSERT_EQ(Sc({"start", "Probe"}).exit, 0);
  ASSERT_TRUE(Eventually([&] { return svc.QueryStatus().CurrentState == SERVICE_RUNNING; }));
  // Taken while the service is running, so that the end of the process can later be awaited
  // directly and not only read from the status record.
  auto process = svc.OpenProcess();
  ASSERT_TRUE(process);

  // Overwritten with junk, its write-ahead log gone: no registry user can read it any more.
  const std::filesystem::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  // remove returns false for a file that is not there, so this works whether or not the log files
  // exist at this moment.
  std::filesystem::remove(hive.string() + "-wal");
  std::filesystem::remove(hive.string() + "-shm");
  std::ofstream(hive, std::ios::trunc | std::ios::binary) << std::string(4096, '\x5a');

  struct Case {
    std::vector<std::string> args;
    const char* call;  // the failing call named on standard error
  };
  // The failing call depends on how far each command gets. NeverStarted has no status record to
  // fall back on and fails on opening. Probe has one, so it opens, and qc and start fail only
  // where they need the configuration. That is why start reports 1009 here and not 1056, although
  // Probe is running.
  const std::vector<Case> failing = {
      {{"query"}, "[SC] EnumServicesStatus FAILED 1009:"},
      {{"queryex"}, "[SC] EnumServicesStatus FAILED 1009:"},
      {{"query", "NeverStarted"}, "[SC] OpenService FAILED 1009:"},
      {{"qc", "Probe"}, "[SC] QueryServiceConfig FAILED 1009:"},
      {{"start", "Probe"}, "[SC] StartService FAILED 1009:"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Output o = Sc(c.args);
    EXPECT_EQ(o.exit, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.call, 0), 0u) << o.err;
    // Each message must also give the path of the damaged file, so that a user knows what to
    // repair.
    EXPECT_NE(o.err.find(hive.string()), std::string::npos) << o.err;
  }

  // The service's status record carries what query and stop need.
  Output query = Sc({"query", "Probe"});
  EXPECT_EQ(query.exit, 0) << query.err;
  EXPECT_NE(query.out.find("        STATE              : 4  RUNNING\n"), std::string::npos);
  Output stop = Sc({"stop", "Probe"});
  EXPECT_EQ(stop.exit, 0) << stop.err;
  EXPECT_NE(stop.out.find("        STATE              : 3  STOP_PENDING\n"), std::string::npos);
  // Waits for the process itself first, then for the recorded state, since a record saying STOPPED
  // would not alone prove that the process had gone.
  EXPECT_TRUE(process->WaitForExit(std::chrono::seconds(15)));
  EXPECT_TRUE(Eventually([&] { return svc.QueryStatus().CurrentState == SERVICE_STOPPED; }));
  // Fallback for a stop that did not take effect: if the process can still be signalled it is
  // killed and waited for, so that it does not outlive the test.
  if (process->Signal(SIGKILL)) process->WaitForExit(std::chrono::seconds(15));
}

}  // namespace
