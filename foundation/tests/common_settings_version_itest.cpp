// The version column of the watchdog's list, read by a program that carries a version record of
// its own: a service's file without a record, or no ELF file at all, shows "N/A", never the
// reader's own version.
#include "foundation/common_settings.h"

#include "foundation/service_helper.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(CommonSettingsVersionTest, EachServiceShowsItsOwnFileVersionOrNA) {
  quor::testing::TempStoreRoot root;
  const fs::path probe = fs::path(QUOR_BIN_DIR) / "service_list_probe";
  const fs::path versioned = root.Path() / "versioned";
  fs::copy_file(probe, versioned);
  plat::ReplaceVersionResource(versioned, plat::BuildVersionRecord({}, {{"FileVersion", "3.1.4.1"}}));
  const fs::path text = root.Path() / "script.txt";
  std::ofstream(text) << "not an executable\n";

  const struct {
    const char* name;
    std::string path;
  } services[] = {{"Versioned", versioned.string()},
                  {"Foreign", "/bin/true"},  // ELF without a record
                  {"Text", text.string()},   // no ELF file
                  {"Gone", (root.Path() / "missing").string()}};
  const char* guids[] = {"{10000000-0000-0000-0000-000000000001}", "{20000000-0000-0000-0000-000000000002}",
                         "{30000000-0000-0000-0000-000000000003}", "{40000000-0000-0000-0000-000000000004}"};
  for (int i = 0; i < 4; ++i) {
    plat::ServiceControlManager::Open().CreateService(services[i].name, services[i].name, services[i].path);
    TQuor_Services_ServiceHelper::RegisterMonitoredService(services[i].name, guids[i], 1, 0);
  }

  const fs::path out = root.Path() / "out";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  plat::SpawnOptions o;
  o.argv = {probe.string()};
  o.stdout_fd = fd;
  plat::ChildProcess child = plat::StartProcess(o);
  ::close(fd);
  ASSERT_EQ(plat::ExitCodeOfStatus(child.Wait()), 0);
  // The reader's own record is there (so a leak of it would show).
  ASSERT_FALSE(plat::ReadVersionResource(probe).value_or("").empty());
  EXPECT_EQ(quor::testing::ReadFile(out), "Versioned|3.1.4.1\nForeign|N/A\nText|N/A\nGone|N/A\n");
}

}  // namespace
}  // namespace quor
