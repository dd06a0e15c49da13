// The channel through xrdp's own channel library against quor-t2-peer playing xrdp's endpoint
// and the client module (tests run as root: the endpoint lives below /run/xrdp).
#include "terminal_client/terminal_client.h"
#include "terminal_client/xrdp_channel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "foundation/digests/hash_hex.h"
#include "platform/tests/test_support.h"

// Runs the xrdp channel code end to end against a separate quor-t2-peer process that plays the
// other side. The fixture derives a display number and publishes it in DISPLAY, and the same
// number goes to the peer on its command line, so both sides meet at one endpoint. The peer must
// have reported ready before a channel is opened. One test fetches a file and pushes one back,
// then checks the bytes and the peer's log; the other checks how opening fails and how a display
// name becomes an endpoint path.
extern char** environ;

namespace quor {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// quor-t2-peer running until the test ends.
class PeerProcess {
 public:
  // Blocks until the child writes to its stdout or exits, so a test can open a channel as soon as
  // the constructor returns.
  explicit PeerProcess(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/quor-t2-peer");
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copy that dup2 puts on
    // descriptor 1 stays open there.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv;
    // These pointers reach into the strings of args, so args must not change from here until the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    char line[16] = {};
    // With the parent's write end closed, a child that dies silently gives end of file, so read
    // returns 0 and ready_ stays false instead of the test hanging.
    ready_ = pid_ > 0 && ::read(out[0], line, sizeof line - 1) > 0 && std::string(line).rfind("ready", 0) == 0;
    ::close(out[0]);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting here means the peer has ended before the next step of a test runs.
      testing::WaitForChildOrKill(pid_, std::chrono::seconds(10));
    }
  }
  bool Ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The fixed seed yields the same bytes on every run, with values from 0 to 6.
std::string RandomBytes(std::size_t n) {
  std::mt19937 gen(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() % 7);  // compressible, not trivial
  return s;
}

// A file that can't be opened reads as an empty string, which the polling loop below relies on.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class XrdpChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kXrdpApiLibrary)) GTEST_SKIP() << "xrdp's channel library is not installed";
    // Keeps the display between 7000 and 26999 and lets parallel test processes differ: pid 43210
    // gives 10210, so DISPLAY becomes ":10210.0".
    display_ = 7000 + ::getpid() % 20000;
    ::setenv("DISPLAY", (":" + std::to_string(display_) + ".0").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }
  int display_ = 0;
  testing::TempDir dir_{"quor-xrdp"};
};

TEST_F(XrdpChannel, FetchAndPushThroughTheLibrary) {
  const std::string data = RandomBytes(600000);
  fs::create_directories(dir_.Path() / "files");
  std::ofstream(dir_.Path() / "files" / "data.bin", std::ios::binary) << data;
  const std::string log = (dir_.Path() / "peer.log").string();
  PeerProcess peer({"--xrdp-display", std::to_string(display_), "--files", (dir_.Path() / "files").string(), "--log",
                    log, "--dummies", "2"});
  ASSERT_TRUE(peer.Ready());

  TClientInformation info;
  // Locals are destroyed in reverse order, so the client goes before the holder and info it points
  // to, and the peer goes last.
  TChannelHolder holder([](std::string_view name) { return OpenXrdpChannel(name); });
  TTerminalClient client(nullptr, &holder, &info);
  std::uint8_t rec[276] = {7};
  info.Assign(rec);

  TMemoryStream fetched;
  ASSERT_TRUE(client.ReadStreamFromClient(fetched, "data.bin", milliseconds(5000), "LOAD_CLIENT_FILE"));
  // Comparing digests keeps a failure message to two short hex strings instead of 600000 raw
  // bytes.
  EXPECT_EQ(HashHex(kHashTypeSHA256, std::string_view(reinterpret_cast<const char*>(fetched.Memory().data()),
                                                      fetched.Memory().size())),
            HashHex(kHashTypeSHA256, data));

  TMemoryStream source;
  source.WriteBuffer(data.data(), data.size());
  ASSERT_TRUE(client.WriteStreamToClient(source, "C:\\Temp\\report.pdf", false));
  holder.ReNew();  // the peer writes what it got when the channel ends

  const fs::path pushed = dir_.Path() / "files" / "pushed" / "report.pdf";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The peer writes in its own time, so poll until the file has full length; a timeout just falls
  // through to the comparison, which then fails.
  while (ReadFile(pushed).size() < data.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ReadFile(pushed), data);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("open QUOR_T2"), std::string::npos) << text;
  EXPECT_NE(text.find(" compressed"), std::string::npos) << text;
}

TEST_F(XrdpChannel, RefusedAndMissingEndpointsFailFast) {
  {
    // The inner scope ends this peer before the next open, which must then report Unavailable
    // rather than Refused.
    PeerProcess peer({"--xrdp-display", std::to_string(display_), "--refuse"});
    ASSERT_TRUE(peer.Ready());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OpenXrdpChannel("QUOR_T2").Failure, TOpenFailure::Refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  EXPECT_EQ(OpenXrdpChannel("QUOR_T2").Failure, TOpenFailure::Unavailable);  // the endpoint went with the peer
  ::unsetenv("DISPLAY");
  EXPECT_EQ(OpenXrdpChannel("QUOR_T2").Failure, TOpenFailure::Unavailable);
  // Only the number after the colon counts: the screen suffix ".0" and a host name are both
  // dropped.
  EXPECT_EQ(XrdpEndpointForDisplay(":10.0"), "/run/xrdp/sockdir/xrdpapi_10");
  EXPECT_EQ(XrdpEndpointForDisplay("host:3"), "/run/xrdp/sockdir/xrdpapi_3");
  EXPECT_EQ(XrdpEndpointForDisplay("nonsense"), "");
}

}  // namespace
}  // namespace quor
