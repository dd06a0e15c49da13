// The window mode on Qt's VNC platform: the real program serves its window, and a real VNC
// client (vncsnapshot) takes a picture of it that is not blank.
#include "foundation/custom_run_once.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSet>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quor {
namespace {

using namespace std::chrono_literals;

// A TCP port nobody listens on now, at or above 5900 (vncsnapshot counts displays from there).
int FreeVncPort() {
  // Tries ports 5990 to 6099 in order, which the client counts as displays 90 to 199; -1 comes
  // back when none of them can be bound.
  for (int port = 5990; port < 6100; ++port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // The bind is on every local address, so a port that another socket holds on just one
    // interface counts as taken. The socket is closed again at once because the started program
    // has to bind the port itself.
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return -1;
}

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int RunQuiet(const std::vector<std::string>& argv) {
  plat::SpawnOptions o;
  o.argv = argv;
  o.search_path = true;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  o.stdout_fd = null;
  o.stderr_fd = null;
  plat::ChildProcess p = plat::StartProcess(o);
  ::close(null);
  const int st = p.Wait();
  // One number tells both endings apart, as in a shell: exit code 3 gives 3, an end by signal 9
  // gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(SettingsWindowVncTest, ARealVncClientSeesTheWindow) {
  ASSERT_EQ(RunQuiet({"sh", "-c", "command -v vncsnapshot"}), 0) << "vncsnapshot is missing (scripts/setup.sh)";
  quor::testing::TempStoreRoot root("quor-setvnc");
  const int port = FreeVncPort();
  ASSERT_GT(port, 0);
  const std::string out = (root.Path() / "out").string();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  plat::SpawnOptions o;
  o.argv = {std::string(QUOR_BIN_DIR) + "/Quor_Dorvane", "/CONFIGSERVICE"};
  o.set_environment = {{"QT_QPA_PLATFORM", "vnc:size=538x517:port=" + std::to_string(port)},
                       {"XDG_RUNTIME_DIR", root.Path().string()},
                       {"QUOR_TEST_LOG_RAISE", "1"}};
  o.stdout_fd = fd;
  o.stderr_fd = fd;
  plat::ChildProcess window = plat::StartProcess(o);
  ::close(fd);
  // This one deadline covers the wait for "shown" and the picture loop below, so a slow start
  // leaves less time for pictures.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Slurp(out).find("shown") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(Slurp(out).find("shown"), std::string::npos) << Slurp(out);

  // The window paints after it is shown: take pictures until one holds it.
  const std::string shot = (root.Path() / "shot.jpg").string();
  // Port 5990 becomes "localhost:90".
  const std::string display = "localhost:" + std::to_string(port - 5900);
  QImage img;
  int colours = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A picture from an earlier round must not be left for img.load to find.
    std::filesystem::remove(shot);
    // timeout stops a hanging client after 20 seconds with a non-zero code, which counts as no
    // picture and leads to another round.
    if (RunQuiet({"timeout", "20", "vncsnapshot", "-quiet", "-ignoreblank", display, shot}) == 0 && img.load(QString::fromStdString(shot))) {
      QSet<QRgb> seen;
      // Samples every fourth pixel in both directions. The mask keeps the upper four bits of red,
      // green and blue, so 0xFFFFFF and 0xF8F3FA count as the one colour 0xF0F0F0.
      for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4) seen.insert(img.pixel(x, y) & 0xF0F0F0);  // JPEG noise aside
      colours = seen.size();
      if (colours > 8) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  quor::testing::SaveShot(img, "settings_window_vnc");
  EXPECT_EQ(img.size(), QSize(538, 517));
  EXPECT_GT(colours, 8) << "the picture is blank";

  // The program must then leave with exit code 0 within a fresh 60 seconds, independent of the
  // deadline above.
  EXPECT_TRUE(TQuor_Dorvane_UIRunOnce::CloseUI());
  auto st = quor::testing::WaitForChildOrKill(window.Pid(), 60s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

}  // namespace
}  // namespace quor
