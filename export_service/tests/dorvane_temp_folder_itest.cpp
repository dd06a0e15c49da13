// The export service's private temporary folder with the real program: present while it runs,
// gone after a stop (its exit path skips static destructors), and a killed service's folder
// removed by the next start.
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <vector>

using namespace quor;
using namespace quor::plat;
using quor::testing::Eventually;
namespace fs = std::filesystem;

namespace {

const std::string kDorvane = std::string(QUOR_BIN_DIR) + "/Quor_Dorvane";

std::vector<fs::path> GuidFolders(const fs::path& base) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(base))
    if (IsGUIDText(e.path().filename().string())) out.push_back(e.path());
  return out;
}

std::uint32_t State() {
  return ServiceControlManager::Open().OpenService("Quor_Dorvane").QueryStatus().CurrentState;
}

ChildProcess StartService(const fs::path& tmp) {
  SpawnOptions o;
  o.argv = {kDorvane};
  o.set_environment = {{"TMP", tmp.string()}, {"ORIGIN_TEMP", ""}};
  return StartProcess(o);
}

TEST(DorvaneTempFolder, RemovedAtStopAndSettledAfterAKill) {
  quor::testing::TempStoreRoot root;
  quor::testing::TempDir tmp("quor-dorvane-tmp");
  SpawnOptions install;
  install.argv = {kDorvane, "/INSTALL", "/SILENT"};
  ASSERT_EQ(ExitCodeOfStatus(StartProcess(install).Wait()), 0);
  EXPECT_TRUE(GuidFolders(tmp.Path()).empty());  // the install ran with the test's TMP

  ChildProcess killed = StartService(tmp.Path());
  ASSERT_TRUE(Eventually([] { return State() == SERVICE_RUNNING; }));
  const auto left = GuidFolders(tmp.Path());
  ASSERT_EQ(left.size(), 1u);
  killed.Signal(SIGKILL);
  killed.Wait();
  EXPECT_TRUE(fs::exists(left[0]));

  ChildProcess service = StartService(tmp.Path());
  ASSERT_TRUE(Eventually([&] { return State() == SERVICE_RUNNING && !fs::exists(left[0]); }));
  ASSERT_EQ(GuidFolders(tmp.Path()).size(), 1u);
  ASSERT_TRUE(service.Signal(SIGTERM));
  const int st = service.Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_TRUE(GuidFolders(tmp.Path()).empty());
}

}  // namespace
