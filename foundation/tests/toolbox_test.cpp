#include "foundation/toolbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include "platform/tests/test_support.h"
#include "platform/thread.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;

void WriteFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Keeps the process's separators as they were.
struct FormatGuard {
  TFormatSettings saved = FormatSettings();
  ~FormatGuard() { SetFormatSettings(saved); }
};

TEST(Toolbox, FormatDiskSpaceTable) {
  FormatGuard guard;
  SetFormatSettings({".", ","});
  struct Case {
    std::int64_t bytes;
    int digits;
    const char* text;
  } cases[] = {
      {0, 2, "0 B (0 Bytes)"},
      {1023, 2, "1023 B (1023 Bytes)"},
      {1024, 2, "1 kB (1024 Bytes)"},
      {1536, 2, "1.5 kB (1536 Bytes)"},
      {1280, 1, "1.3 kB (1280 Bytes)"},  // a half rounds away from zero
      {2560, 0, "3 kB (2560 Bytes)"},
      {1048575, 2, "1024 kB (1048575 Bytes)"},
      {1234567, 5, "1.177 MB (1234567 Bytes)"},  // digits above 3 count as 3
      {-5, 2, "-5 B (-5 Bytes)"},
      {INT64_MAX, 2, "8 EB (9223372036854775807 Bytes)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TToolbox::FormatDiskSpace(c.bytes, static_cast<std::uint8_t>(c.digits)), c.text) << c.bytes;
  SetFormatSettings({",", "."});
  EXPECT_EQ(TToolbox::FormatDiskSpace(1536, 2), "1,5 kB (1536 Bytes)");
}

TEST(Toolbox, ShortUIDOfAKnownGUIDAndOfFreshOnes) {
  EXPECT_EQ(TToolbox::ShortUID(plat::StringToGUID("{00112233-4455-6677-8899-AABBCCDDEEFF}")), "yIRAFVEd2a");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = TToolbox::ShortUID();
    EXPECT_LE(id.size(), 10u);
    EXPECT_EQ(id.find_first_of("+/="), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_GT(seen.size(), 990u);
}

TEST(Toolbox, StringContainsAnyOfAndSplitString) {
  EXPECT_TRUE(TToolbox::StringContainsAnyOf("a;b", {U';'}));
  EXPECT_FALSE(TToolbox::StringContainsAnyOf("abc", {U'A', U'B'}));  // exact case
  EXPECT_FALSE(TToolbox::StringContainsAnyOf("abc", {}));
  EXPECT_TRUE(TToolbox::StringContainsAnyOf("Maß", {U'ß'}));
  EXPECT_EQ(TToolbox::SplitString("a;b,,c;", {U';', U','}), (std::vector<std::string>{"a", "b", "", "c", ""}));
  EXPECT_EQ(TToolbox::SplitString("", {U';'}), (std::vector<std::string>{""}));
  EXPECT_EQ(TToolbox::SplitString("xäy", {U'ä'}), (std::vector<std::string>{"x", "y"}));
}

TEST(Toolbox, ParentFolderTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {" /a/b ", "/a"}, {"/a", "/"},
      {"/", "/"},     {"a", ""},       {"/srv/x:y/z", "/srv/x:y"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TToolbox::ParentFolder(in), out) << in;
}

TEST(Toolbox, ExpandEnvironmentVarTable) {
  ::setenv("QUOR_TB_HOME", "/root", 1);
  ::unsetenv("QUOR_TB_NOPE");
  const std::pair<const char*, const char*> cases[] = {
      {"%QUOR_TB_HOME%/x", "/root/x"},
      {"%quor_tb_home%", "/root"},  // without regard to case when the exact name is missing
      {"%QUOR_TB_NOPE%/x", "%QUOR_TB_NOPE%/x"},
      {"\"%QUOR_TB_HOME%\"", "\"/root\""},  // the value itself is expanded, quotes kept
      {"50%", "50%"},
      {"$QUOR_TB_HOME", "$QUOR_TB_HOME"},
      {" plain ", " plain "},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TToolbox::ExpandEnvironmentVar(in), out) << in;
}

TEST(Toolbox, FolderCheckWriteAccess) {
  testing::TempDir dir;
  EXPECT_TRUE(TToolbox::FolderCheckWriteAccess(dir.Path().string()));
  EXPECT_TRUE(fs::is_empty(dir.Path()));
  EXPECT_FALSE(TToolbox::FolderCheckWriteAccess((dir.Path() / "missing").string()));
  WriteFile(dir.Path() / "file", "x");
  EXPECT_FALSE(TToolbox::FolderCheckWriteAccess((dir.Path() / "file").string()));
  EXPECT_FALSE(TToolbox::FolderCheckWriteAccess(""));

  // A link planted at the fixed probe name of old must not lead the check to another file.
  WriteFile(dir.Path() / "victim", "precious");
  const fs::path sub = dir.Path() / "shared";
  fs::create_directory(sub);
  fs::create_symlink(dir.Path() / "victim",
                     sub / "{7BC34CE0-C273-4B44-B631-2951A5A8E309}.{01019505-8108-446A-922D-C10A2E22E6A1}");
  EXPECT_TRUE(TToolbox::FolderCheckWriteAccess(sub.string()));
  EXPECT_EQ(ReadWholeFile(dir.Path() / "victim"), "precious");
  EXPECT_TRUE(fs::exists(dir.Path() / "victim"));
}

TEST(Toolbox, DiskSpace) {
  testing::TempDir dir;
  const std::string d = dir.Path().string();
  const std::int64_t free = TToolbox::GetFreeDiskSpace(d);
  const std::int64_t total = TToolbox::GetTotalDiskSpace(d);
  EXPECT_GT(free, 0);
  EXPECT_GE(total, free);
  EXPECT_EQ(TToolbox::GetFreeDiskSpace("/no/such/dir"), 0);
  EXPECT_EQ(TToolbox::GetTotalDiskSpace("/no/such/dir"), 0);

  std::uint64_t f = 7, t = 7;
  ASSERT_TRUE(TToolbox::VolumeFreeDiskSpace((dir.Path() / "missing.file").string(), f, t));
  EXPECT_EQ(t, static_cast<std::uint64_t>(total));
  EXPECT_GT(f, 0u);
  f = 7;
  EXPECT_FALSE(TToolbox::VolumeFreeDiskSpace("/no/such/dir/file", f, t));
  EXPECT_EQ(f, 7u);  // outputs untouched on failure

  EXPECT_TRUE(TToolbox::CheckMinimalDiskSpace(d, 0));
  EXPECT_FALSE(TToolbox::CheckMinimalDiskSpace(d, UINT64_MAX));
  EXPECT_FALSE(TToolbox::CheckMinimalDiskSpace("/no/such/dir", 0));

  WriteFile(dir.Path() / "f", std::string(1234, 'x'));
  EXPECT_EQ(TToolbox::FileSize((dir.Path() / "f").string()), 1234);
  EXPECT_EQ(TToolbox::FileSize(d), 0);  // a folder is no regular file
  EXPECT_EQ(TToolbox::FileSize((dir.Path() / "none").string()), 0);
}

TEST(Toolbox, ErrorTexts) {
  EXPECT_EQ(TToolbox::GetErrorMessage(0), "");
  EXPECT_EQ(TToolbox::GetErrorMessage(2), "The system cannot find the file specified.");
  EXPECT_EQ(TToolbox::GetErrorMessage(999999), "");
  EXPECT_EQ(TToolbox::ShellErrorMessage(0x80070002u), "The system cannot find the file specified");
  EXPECT_EQ(TToolbox::ShellErrorMessage(0x12345678u), "Cannot complete this function");
  EXPECT_EQ(TToolbox::ShellErrorMessage(0), "The operation completed successfully");
  EXPECT_EQ(TToolbox::ShellErrorMessage(0x80070005u), "Access is denied");
}

TEST(Toolbox, ShellOperationsReportFailuresAsDesigned) {
  testing::TempDir dir;
  const fs::path src = dir.Path() / "src.txt";
  WriteFile(src, "s");
  const std::string blocked = (src / "dst.txt").string();  // its folder would be a file
  try {
    TToolbox::SHCopyFile(src.string(), blocked, nullptr, true);
    FAIL() << "no exception";
  } catch (const EToolboxException& e) {
    EXPECT_STREQ(e.ClassName(), "EToolboxException");
    EXPECT_STREQ(e.what(), "SHCopyFile failure. The system cannot find the file specified (x80070002)");
  }
  EXPECT_FALSE(TToolbox::SHCopyFile(src.string(), blocked, nullptr, false));
  EXPECT_FALSE(TToolbox::SHMoveFile(src.string(), blocked, nullptr, false));
  try {
    TToolbox::SHMoveFile(src.string(), blocked, nullptr, true);
    ADD_FAILURE() << "no exception";
  } catch (const EToolboxException& e) {
    EXPECT_STREQ(e.what(), "SHMoveFile failure. The system cannot find the file specified (x80070002)");
  }
  EXPECT_EQ(ReadWholeFile(src), "s");

  // A named source that does not exist is a failure, raised when asked for; a wildcard that
  // matches nothing is skipped: a success, nothing done.
  const std::string missing = (dir.Path() / "missing.txt").string();
  const std::string dst = (dir.Path() / "dst.txt").string();
  const struct {
    const char* name;
    std::function<bool(bool)> call;
  } failing[] = {
      {"SHCopyFile", [&](bool raise) { return TToolbox::SHCopyFile(missing, dst, nullptr, raise); }},
      {"SHMoveFile", [&](bool raise) { return TToolbox::SHMoveFile(missing, dst, nullptr, raise); }},
      {"SHDelete", [&](bool raise) { return TToolbox::SHDelete(missing, nullptr, raise); }},
  };
  for (const auto& f : failing) {
    SCOPED_TRACE(f.name);
    EXPECT_FALSE(f.call(false));
    try {
      f.call(true);
      ADD_FAILURE() << "no exception";
    } catch (const EToolboxException& e) {
      EXPECT_EQ(e.what(), std::string(f.name) + " failure. The system cannot find the file specified (x80070002)");
    }
  }
  EXPECT_TRUE(TToolbox::SHCopyFile((dir.Path() / "*.none").string(), dst, nullptr, true));
  EXPECT_TRUE(TToolbox::SHMoveFile((dir.Path() / "*.none").string(), dst, nullptr, true));
  EXPECT_TRUE(TToolbox::SHDelete((dir.Path() / "*.none").string(), nullptr, true));
  EXPECT_FALSE(fs::exists(dst));
}

TEST(Toolbox, ShellOperationsWork) {
  testing::TempDir dir;
  const fs::path src = dir.Path() / "src.bin";
  WriteFile(src, std::string(3 << 20, 'q'));
  std::int64_t lastTotal = 0, calls = 0;
  ASSERT_TRUE(TToolbox::SHCopyFile(src.string(), (dir.Path() / "copy.bin").string(),
                                   [&](std::int64_t t, std::int64_t) { lastTotal = t, ++calls; }, true));
  EXPECT_EQ(ReadWholeFile(dir.Path() / "copy.bin"), ReadWholeFile(src));
  EXPECT_GT(calls, 0);
  EXPECT_GT(lastTotal, 3 << 20);

  ASSERT_TRUE(TToolbox::SHRenameFile((dir.Path() / "copy.bin").string(), "renamed.bin", nullptr, true));
  EXPECT_TRUE(fs::exists(dir.Path() / "renamed.bin"));
  ASSERT_TRUE(TToolbox::SHCreateDirectory((dir.Path() / "made").string(), nullptr, true));
  EXPECT_TRUE(fs::is_directory(dir.Path() / "made"));
  ASSERT_TRUE(TToolbox::SHMoveFile((dir.Path() / "renamed.bin").string(), (dir.Path() / "made" / "m.bin").string(),
                                   nullptr, true));
  EXPECT_TRUE(fs::exists(dir.Path() / "made" / "m.bin"));
  ASSERT_TRUE(TToolbox::SHRemoveDirectory((dir.Path() / "made/").string(), nullptr, true));
  EXPECT_FALSE(fs::exists(dir.Path() / "made"));
  EXPECT_FALSE(TToolbox::SHRemoveDirectory((dir.Path() / "made").string(), nullptr, true));

  // A progress procedure that raises cancels: nothing under the destination name.
  EXPECT_FALSE(TToolbox::SHCopyFile(src.string(), (dir.Path() / "cancelled.bin").string(),
                                    [](std::int64_t, std::int64_t) { throw std::runtime_error("stop"); }, false));
  EXPECT_FALSE(fs::exists(dir.Path() / "cancelled.bin"));
}

TEST(Toolbox, AsyncExecution) {
  EXPECT_TRUE(TToolbox::AsyncExecution([] {}));
  EXPECT_FALSE(TToolbox::AsyncExecution([] { throw std::runtime_error("x"); }));
  // The worker hands work to the calling (main) thread while it waits: no deadlock.
  ASSERT_TRUE(plat::IsMainThread());
  std::atomic<bool> ranOnMain{false};
  EXPECT_TRUE(TToolbox::AsyncExecution([&] { plat::Synchronize([&] { ranOnMain = plat::IsMainThread(); }); }));
  EXPECT_TRUE(ranOnMain);
  // Off the main thread it just waits.
  bool offMain = false;
  std::thread t([&] { offMain = TToolbox::AsyncExecution([] {}); });
  t.join();
  EXPECT_TRUE(offMain);
}

TEST(Toolbox, AsyncTwins) {
  testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir.Path() / "data").c_str(), 1);  // deletes go to the trash there
  const fs::path src = dir.Path() / "src.bin";
  WriteFile(src, std::string(3 << 20, 'z'));
  std::atomic<int> mainCalls{0};
  EXPECT_TRUE(TToolbox::AsyncSHCopyFile(src.string(), (dir.Path() / "a.bin").string(),
                                        [&](std::int64_t, std::int64_t) { mainCalls += plat::IsMainThread(); }, true));
  EXPECT_GT(mainCalls.load(), 0);
  EXPECT_EQ(ReadWholeFile(dir.Path() / "a.bin"), ReadWholeFile(src));

  // A raising progress procedure makes the twin false, the operation still completes.
  EXPECT_FALSE(TToolbox::AsyncSHCopyFile(src.string(), (dir.Path() / "b.bin").string(),
                                         [](std::int64_t, std::int64_t) { throw std::runtime_error("p"); }, true));
  EXPECT_EQ(ReadWholeFile(dir.Path() / "b.bin"), ReadWholeFile(src));

  // An error raised by the operation ends in AsyncExecution: false, nothing escapes.
  EXPECT_FALSE(TToolbox::AsyncSHCopyFile(src.string(), (src / "below-a-file.bin").string(), nullptr, true));
  EXPECT_TRUE(TToolbox::AsyncSHDelete((dir.Path() / "b.bin").string(), nullptr, true));
}

TEST(Toolbox, TerminalModeRunningFollowsItsHook) {
  EXPECT_FALSE(TToolbox::TerminalModeRunning());
  TToolbox::SetTerminalModeHook([] { return true; });
  EXPECT_TRUE(TToolbox::TerminalModeRunning());
  TToolbox::SetTerminalModeHook(nullptr);
  EXPECT_FALSE(TToolbox::TerminalModeRunning());
}

}  // namespace
}  // namespace quor
