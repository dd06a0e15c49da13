/*
 * Checks number rounding, the expansion of path texts, and the making, listing and deleting of
 * temporary files and folders. The temporary file tests share process-wide state: the current temp
 * folder with its environment variables, the replaceable maker of temporary files and the list
 * kept by TFileTemp_AutoDelete. The fixture therefore points the temp folder at a fresh directory
 * before each test and puts the standard maker back afterwards. Because the list outlives a single
 * test, checks on it compare with an earlier size or look at its last entry.
 */
#include "foundation/application_utilities.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "platform/guid.h"
#include "foundation/tests/temp_environment.h"
#include "platform/tests/test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;


// The unnamed stream is destroyed at the end of the statement, so the text is written out before
// the function returns. A file that cannot be opened raises nothing here.
void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// lstat looks at a link itself, not its target. If it fails, the zeroed structure gives mode 0,
// which matches none of the expected modes.
unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(RoundToNiceValue, Table) {
  // The value is rounded to the given number of leading digits, the last of them to a multiple of
  // step. For 1234 with 2 digits and step 5, 12.34 / 5 is about 2.47, rounded to 2, which gives 10
  // and so 1000. Halves go to the even neighbour: 125 becomes 120 and 135 becomes 140; 0.75 with
  // step 5 is 1.5 steps, so 2, giving 1. Zero digits act like one.
  struct Case {
    double value;
    int digits, step;
    double expected;
  } cases[] = {
      {1234, 2, 5, 1000},   {1234, 2, 1, 1200},  {0.0123, 2, 1, 0.012}, {0, 2, 1, 0},
      {-1234, 2, 5, -1000}, {125, 2, 1, 120},    {135, 2, 1, 140},      {1234, 2, 3, 1200},
      {1234, 0, 1, 1000},   {1234, 2, 2, 1200},  {100, 2, 1, 100},      {1e-17, 2, 1, 1e-17},
      {0.75, 1, 5, 1},      {0.25, 1, 5, 0},    {-0.0123, 2, 1, -0.012},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(RoundToNiceValue(c.value, c.digits, c.step), c.expected)
        << c.value << " " << c.digits << " " << c.step;
}

TEST(RoundToNiceValue, NonFiniteValuesComeBackUnchanged) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(RoundToNiceValue(inf, 2, 1), inf);
  EXPECT_EQ(RoundToNiceValue(-inf, 2, 5), -inf);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(RoundToNiceValue(std::nan(""), 2, 1)));
}

TEST(ExpandPathText, QuotesAndVariables) {
  ::setenv("QUOR_X", "/srv/x", 1);
  ::unsetenv("QUOR_UNDEFINED");
  // Outer blanks go first, then a pair of quotes; a single quote stays. An undefined variable
  // keeps its text, and the percent sign that ended it may open the next name: in
  // "%QUOR_UNDEFINED%QUOR_X%" the second sign starts %QUOR_X%.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  \"/a b/c\"  ", "/a b/c"}, {"\"", "\""},        {"%QUOR_X%/t", "/srv/x/t"},
      {"%QUOR_UNDEFINED%/t", "%QUOR_UNDEFINED%/t"},      {"50%", "50%"},
      {"%QUOR_UNDEFINED%QUOR_X%", "%QUOR_UNDEFINED/srv/x"}, {"\"%QUOR_X%\"", "/srv/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandPathText(c.in), c.out) << c.in;
}

TEST(TempFolder, WritingAMissingFolderIsRefused) {
  testing::TempDir dir;
  testing::TempEnvironmentGuard environment;
  const std::string missing = (dir.Path() / "missing").string();
  try {
    SetTempFolder(missing);
    ADD_FAILURE();
  } catch (const Exception& e) {
    // The message shows the folder with the slash already added, so the text is completed before
    // its existence is checked.
    EXPECT_EQ(std::string(e.what()), "Verzeichnis " + missing + "/ ist nicht vorhanden");
  }
  SetTempFolder("\"" + dir.Path().string() + "\"");
  EXPECT_EQ(TempFolder(), dir.Path().string() + "/");
  EXPECT_EQ(std::string(::getenv("TMPDIR")), dir.Path().string() + "/");
}

class TempFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTempFolder(dir.Path().string()); }
  testing::TempEnvironmentGuard environment;
  // Without this the lambda of one test would go on making the files of the next.
  void TearDown() override { SetTempFileMakerForTesting(nullptr); }
  testing::TempDir dir;
};

TEST_F(TempFileTest, NewFileIsPrivateAndCarriesTheExtension) {
  const fs::path f = CreateTempFileName(".quortmp", false, false);
  EXPECT_EQ(f.parent_path(), dir.Path());
  EXPECT_EQ(f.extension(), ".quortmp");
  EXPECT_TRUE(f.filename().string().starts_with("TMP"));
  EXPECT_EQ(fs::file_size(f), 0u);
  EXPECT_EQ(Mode(f), 0600u);
  // The second argument of CreateTempFileName decides about listing: false here, true in the next
  // test. The check for an empty list keeps back() from being called on nothing.
  EXPECT_TRUE(TFileTemp_AutoDelete::ListedFiles().empty() ||
              TFileTemp_AutoDelete::ListedFiles().back() != f.string());
}

TEST_F(TempFileTest, TakenCandidatesAreSkippedNeverReplaced) {
  // The replacement maker returns the same name each time, so the clash is certain. As the real
  // one must, it creates the file and returns its full path.
  SetTempFileMakerForTesting([](const std::string& folder) {
    const std::string made = folder + "TMPFIXED";
    WriteFile(made, "");
    return made;
  });
  WriteFile(dir.Path() / "TMPFIXED.quortmp", "someone else's");
  const fs::path f = CreateTempFileName(".quortmp", true, false);
  EXPECT_EQ(f, dir.Path() / "TMPFIXED_2.quortmp");
  EXPECT_EQ(ReadWholeFile(dir.Path() / "TMPFIXED.quortmp"), "someone else's");
  // The file without extension only reserved the name and has to be gone once the final file
  // exists.
  EXPECT_FALSE(fs::exists(dir.Path() / "TMPFIXED"));
  EXPECT_EQ(Mode(f), 0600u);
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles().back(), f.string());
  TFileTemp_AutoDelete::DoDelete(0);
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(TempFileTest, NoFreeCandidateIsAnErrorNotAName) {
  SetTempFileMakerForTesting([](const std::string& folder) {
    const std::string made = folder + "TMPFULL";
    WriteFile(made, "");
    return made;
  });
  WriteFile(dir.Path() / "TMPFULL.x", "1");
  // Together with TMPFULL.x this takes 501 names, the plain one and _2 to _501. The attempt must
  // end there with an exception, without trying _502, and still remove the maker's own file.
  for (int i = 2; i <= 501; ++i) WriteFile(dir.Path() / ("TMPFULL_" + std::to_string(i) + ".x"), std::to_string(i));
  EXPECT_THROW(CreateTempFileName(".x", false, false), Exception);
  EXPECT_FALSE(fs::exists(dir.Path() / "TMPFULL"));
  EXPECT_EQ(ReadWholeFile(dir.Path() / "TMPFULL_501.x"), "501");
  EXPECT_FALSE(fs::exists(dir.Path() / "TMPFULL_502.x"));
}

TEST_F(TempFileTest, UnmakeableSystemFileIsAnError) {
  SetTempFolder(dir.Path().string());
  ::chmod(dir.Path().c_str(), 0500);
  // Mode 0500 stops ordinary users from creating files but not root, so for root the maker itself
  // throws. The mode is set back at the end so that the directory can be emptied again.
  if (::geteuid() == 0) {
    // Root writes anyway: make the folder a file's place instead.
    SetTempFileMakerForTesting([](const std::string&) -> std::string {
      throw std::system_error(ENOSPC, std::generic_category(), "full");
    });
  }
  EXPECT_ANY_THROW(CreateTempFileName(".x", false, false));
  ::chmod(dir.Path().c_str(), 0700);
}

TEST_F(TempFileTest, DoDeleteDeletesListedFilesAndKeepsWhatItCannotDelete) {
  const fs::path a = dir.Path() / "a", b = dir.Path() / "b", busy = dir.Path() / "busy";
  WriteFile(a, "a");
  WriteFile(b, "b");
  fs::create_directory(busy);
  WriteFile(busy / "inside", "x");  // a non-empty folder cannot be deleted as a file
  const auto before = TFileTemp_AutoDelete::ListedFiles().size();
  TFileTemp_AutoDelete::AddTempFile(a.string());
  TFileTemp_AutoDelete::AddTempFile(b.string());
  TFileTemp_AutoDelete::AddTempFile(busy.string());
  TFileTemp_AutoDelete::AddTempFile((dir.Path() / "never-made").string());
  // Four paths were added but the list grew by three: a path at which nothing exists is not
  // listed.
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles().size(), before + 3);

  TFileTemp_AutoDelete::DoDelete(60000);  // all younger than a minute: kept
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles().size(), before + 3);

  TFileTemp_AutoDelete::DoDelete(0);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles().back(), busy.string());

  fs::remove(busy / "inside");
  // DoDelete takes a minimum age in milliseconds. The pause makes the entry older than the 1 ms
  // asked for; the folder, now empty, can be deleted on this second try because its failed
  // deletion left it in the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TFileTemp_AutoDelete::DoDelete(1);
  EXPECT_FALSE(fs::exists(busy));
  EXPECT_EQ(TFileTemp_AutoDelete::ListedFiles().size(), before);
}

TEST(SettleStaleTempFolders, RemovesOnlyUnlockedGuidFoldersOfThisUser) {
  testing::TempDir dir;
  const fs::path stale = dir.Path() / plat::GUIDToString(plat::CreateGUID());
  const fs::path live = dir.Path() / plat::GUIDToString(plat::CreateGUID());
  const fs::path other = dir.Path() / "{not-a-guid}";
  const fs::path target = dir.Path() / "target";
  // A link with a GUID name must not lead the clean-up into its target; the file "keep" would show
  // it.
  const fs::path link = dir.Path() / plat::GUIDToString(plat::CreateGUID());
  for (const auto& p : {stale, live, other, target}) fs::create_directory(p);
  WriteFile(stale / "left-over", "x");
  WriteFile(target / "keep", "x");
  fs::create_directory_symlink(target, link);
  // An flock lock belongs to the open file description, so it also conflicts with a second open in
  // the same process. Closing fd releases it, and the second run then removes this folder too,
  // again counting 1.
  const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // The lock is held by another open of the folder, as another process holds it.
  EXPECT_EQ(SettleStaleTempFolders(dir.Path().string()), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(target / "keep"));
  ::close(fd);
  EXPECT_EQ(SettleStaleTempFolders(dir.Path().string()), 1);
  EXPECT_FALSE(fs::exists(live));
}

}  // namespace
}  // namespace quor
