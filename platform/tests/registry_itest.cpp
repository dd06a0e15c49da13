// Several processes on one hive: a writer saving a tree again and again inside write
// transactions, a reader loading it inside read transactions.
#include "platform/registry.h"
#include "platform/tests/store_test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quor::plat {
namespace {

namespace fs = std::filesystem;

pid_t Spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!err.empty())
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return quor::testing::ExitOf(status);
}

std::string Slurp(const fs::path& p) { return quor::testing::ReadWholeFile(p); }

TEST(RegistryProcesses, ReaderNeverSeesAHalfSavedTree) {
  quor::testing::TempStoreRoot root("quor-registry-itest");
  const fs::path bin = QUOR_BIN_DIR;
  const fs::path stop = root.Path() / "stop";
  pid_t reader = Spawn({(bin / "registry_tree_reader").string(), stop.string(), "25", "100"},
                       root.Path() / "reader.out");
  ASSERT_GT(reader, 0);
  pid_t writer = Spawn({(bin / "registry_tree_writer").string(), stop.string(), "25"},
                       root.Path() / "writer.out");
  ASSERT_GT(writer, 0);
  int writerRc = Wait(writer);
  int readerRc = Wait(reader);
  std::string readerOut = Slurp(root.Path() / "reader.out");
  EXPECT_EQ(writerRc, 0) << Slurp(root.Path() / "writer.out");
  EXPECT_EQ(readerRc, 0) << readerOut;
  EXPECT_NE(readerOut.find("torn=0"), std::string::npos) << readerOut;
  // The reader asked the writer to stop only after seeing 100 different saves.
  EXPECT_TRUE(fs::exists(stop)) << readerOut;
}

// A program may return from main while a thread still reads the registry: the process-wide
// registry state must outlive the static destructors that run then.
TEST(RegistryProcesses, ExitWhileAThreadUsesTheRegistry) {
  quor::testing::TempStoreRoot root("quor-registry-itest");
  const fs::path probe = fs::path(QUOR_BIN_DIR) / "registry_exit_probe";
  for (int run = 0; run < 60; ++run) {
    pid_t pid = Spawn({probe.string()}, root.Path() / "probe.out");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(Wait(pid), 0) << "run " << run;
  }
}

// Processes that open a hive that does not exist yet, all at once: none may fail, and every
// one's value is there.
TEST(RegistryProcesses, ManyProcessesCreateTheHiveAtOnce) {
  quor::testing::TempStoreRoot root("quor-registry-itest");
  const std::string probe = (fs::path(QUOR_BIN_DIR) / "store_open_probe").string();
  constexpr int kRounds = 25, kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path store = root.Path() / std::to_string(round);
    ::setenv("QUOR_ROOT", store.c_str(), 1);
    auto statuses = quor::testing::RunTogether(
        std::vector<std::vector<std::string>>(kProcesses, {probe, "registry"}));
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "round " << round;
    RegistryKey key;
    ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Race", KEY_READ, key), ERROR_SUCCESS);
    std::vector<std::string> names;
    ASSERT_EQ(key.GetValueNames(names), ERROR_SUCCESS);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kProcesses)) << "round " << round;
  }
  ::setenv("QUOR_ROOT", root.Path().c_str(), 1);
}

// What processes committed is in the hive file itself once they ended: a backup of that file
// alone keeps it. A hive file truncated to nothing is a damaged hive, named, never a new one.
TEST(RegistryProcesses, TheHiveFileHoldsTheSettingsAndATruncatedOneIsRefused) {
  quor::testing::TempStoreRoot root("quor-registry-itest");
  const std::string tool = (fs::path(QUOR_BIN_DIR) / "quor-reg").string();
  const fs::path out = root.Path() / "tool.out";
  for (int i = 0; i < 20; ++i) {
    pid_t pid = Spawn({tool, "add", "HKLM\\Software\\Backup", "/v", "V" + std::to_string(i), "/t",
                       "REG_DWORD", "/d", std::to_string(i), "/f"},
                      out);
    ASSERT_EQ(Wait(pid), 0) << Slurp(out);
  }
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(quor::testing::RowsInFileAlone(hive, "vals"), 20);

  ASSERT_EQ(::truncate(hive.c_str(), 0), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {tool, "query", "HKLM\\Software\\Backup"},
           {tool, "add", "HKLM\\Software\\Backup", "/v", "new", "/d", "1", "/f"}}) {
    const fs::path err = root.Path() / "tool.err";
    EXPECT_EQ(Wait(Spawn(args, out, err)), 1) << args[1];
    EXPECT_NE(Slurp(err).find(hive.string()), std::string::npos) << Slurp(err);
  }
  EXPECT_EQ(fs::file_size(hive), 0u);  // left as it is, not laid out again
}

}  // namespace
}  // namespace quor::plat
