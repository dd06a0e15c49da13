// The atomic file writer with real files: the old content stays whole when a write fails (a
// full disk stands in as a file-size limit, an unwritable folder as a child without root's
// rights), nothing is left beside the target, and the new file has the mode asked for.
#include "platform/atomic_file.h"
#include "platform/unique_fd.h"

#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;
using quor::testing::ChildLimits;
using quor::testing::ReadWholeFile;
using quor::testing::RunInChild;

constexpr uid_t kNobody = 65534;
const std::string kOld = "old content\n";

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.Path(), fs::perms(0755));  // a child without root's rights reaches in
    std::ofstream(target_, std::ios::binary) << kOld;
    fs::permissions(target_, fs::perms(0644));
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) names.push_back(e.path().filename().string());
    return names;
  }
  static ino_t Inode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  quor::testing::TempDir dir_{"quor-atomic"};
  const fs::path target_ = dir_.Path() / "record.txt";
};

// Returns the errno a failed write raised, 0 when it succeeded.
template <typename F>
int ErrnoOf(F write) {
  try {
    write();
    return 0;
  } catch (const std::system_error& e) {
    return e.code().value();
  }
}

TEST_F(AtomicFileTest, ReplacesWholeAsANewFileWithExactlyTheModeAskedFor) {
  for (const Durability durability : {Durability::Durable, Durability::ReadersOnly}) {
    const ino_t before = Inode(target_);
    const mode_t mask = ::umask(022);  // the mode asked for is not narrowed by it
    const std::string content(100000, durability == Durability::Durable ? 'd' : 'r');
    WriteFileAtomically(target_, content, 0664, durability);
    ::umask(mask);
    EXPECT_EQ(ReadWholeFile(target_), content);
    EXPECT_EQ(Mode(target_), 0664u);
    EXPECT_NE(Inode(target_), before);  // renamed over, never written in place
    EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
  }
}

TEST_F(AtomicFileTest, AFailedWriteLeavesTheOldContentWholeAndNothingBeside) {
  enum class Writer { Whole, NoReplace, Raw };
  struct Case {
    const char* name;
    Writer writer;
    ChildLimits limits;
    bool readOnlyFolder;
    int expected;
  };
  const std::string big(256 * 1024, 'n');
  const std::vector<Case> cases = {
      {"full disk", Writer::Whole, {.fileSizeLimit = 64 * 1024, .user = {}}, false, EFBIG},
      {"full disk, raw", Writer::Raw, {.fileSizeLimit = 64 * 1024, .user = {}}, false, EFBIG},
      {"unwritable folder", Writer::Whole, {}, true, EACCES},
      {"unwritable folder, raw", Writer::Raw, {}, true, EACCES},
      {"target exists, not to be replaced", Writer::NoReplace, {}, false, EEXIST},
  };
  const std::string temp = (dir_.Path() / ".record.txt.tmp").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildLimits limits = c.limits;
    if (c.readOnlyFolder) {
      fs::permissions(dir_.Path(), fs::perms(0555));
      if (::geteuid() == 0) limits.user = kNobody;  // root would write there regardless
    }
    const int got = RunInChild(limits, [&] {
      switch (c.writer) {
        case Writer::Whole:
          return ErrnoOf([&] { WriteFileAtomically(target_, big, 0600); });
        case Writer::NoReplace:
          return ErrnoOf([&] {
            AtomicFileWriter file(target_);
            file.Write(big.data(), big.size());
            file.Commit(Placement::NoReplace);
          });
        case Writer::Raw:
          return ReplaceFileRaw(temp.c_str(), target_.c_str(), big.data(), big.size(), 0600);
      }
      return -1;
    });
    fs::permissions(dir_.Path(), fs::perms(0755));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(ReadWholeFile(target_), kOld);
    EXPECT_EQ(Mode(target_), 0644u);
    EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
  }
}

// The caller that asks for the replaced file gets it open, gone from the folder, and holds the
// only way to it (so that its blocks are freed when the caller closes it); nothing on failure.
TEST_F(AtomicFileTest, ARawReplaceHandsOverTheFileItReplaced) {
  const std::string temp = (dir_.Path() / ".record.txt.tmp").string();
  int replaced = -2;
  ASSERT_EQ(ReplaceFileRaw(temp.c_str(), target_.c_str(), "new", 3, 0600, &replaced), 0);
  ASSERT_GE(replaced, 0);
  const UniqueFd old(replaced);
  EXPECT_EQ(ReadWholeFile(target_), "new");
  char buf[64] = {};
  EXPECT_EQ(::pread(old.get(), buf, sizeof buf, 0), static_cast<ssize_t>(kOld.size()));
  EXPECT_EQ(std::string(buf), kOld);
  struct stat st {};
  ASSERT_EQ(::fstat(old.get(), &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});

  const std::string fresh = (dir_.Path() / "fresh").string();
  replaced = -2;
  ASSERT_EQ(ReplaceFileRaw(temp.c_str(), fresh.c_str(), "x", 1, 0600, &replaced), 0);
  EXPECT_EQ(replaced, -1);

  const std::string nowhere = (dir_.Path() / "missing" / "t.tmp").string();
  replaced = -2;
  EXPECT_EQ(ReplaceFileRaw(nowhere.c_str(), target_.c_str(), "lost", 4, 0600, &replaced), ENOENT);
  EXPECT_EQ(replaced, -1);
  EXPECT_EQ(ReadWholeFile(target_), "new");
}

TEST_F(AtomicFileTest, AWriterDroppedBeforeItsCommitLeavesNothing) {
  {
    AtomicFileWriter file(target_);
    file.Write("half", 4);
    EXPECT_TRUE(fs::exists(file.TempName()));
    EXPECT_EQ(fs::path(file.TempName()).parent_path(), dir_.Path());  // beside: same file system
  }
  EXPECT_EQ(ReadWholeFile(target_), kOld);
  EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
}

// An unnamed writer shows nothing in the folder until it is placed (a process ended by a
// signal leaves nothing behind); its name for reopening reaches the file; it replaces, or
// refuses to where nothing may be replaced, as a named one does.
TEST_F(AtomicFileTest, AnUnnamedWriterHasNoNameUntilPlaced) {
  for (const Placement placement : {Placement::NoReplace, Placement::Replace}) {
    SCOPED_TRACE(placement == Placement::Replace ? "replace" : "no replace");
    AtomicFileWriter file(target_, Durability::ReadersOnly, Naming::Unnamed);
    file.Write("ab", 2);
    EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
    {
      std::ofstream again(file.TempName(), std::ios::binary | std::ios::app);
      again << "c";
    }
    if (placement == Placement::NoReplace) {
      EXPECT_EQ(ErrnoOf([&] { file.Commit(placement); }), EEXIST);
      EXPECT_EQ(ReadWholeFile(target_), kOld);
    } else {
      file.Commit(placement);
      EXPECT_EQ(ReadWholeFile(target_), "abc");
      EXPECT_EQ(Mode(target_), 0600u);
    }
    EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
  }
  {
    AtomicFileWriter file(target_, Durability::ReadersOnly, Naming::Unnamed);
    file.Write("dropped", 7);
  }
  EXPECT_EQ(ReadWholeFile(target_), "abc");
  EXPECT_EQ(Entries(), std::vector<std::string>{"record.txt"});
}

TEST_F(AtomicFileTest, PlacesWhereNothingIsAndHandsOverTheOpenFile) {
  const fs::path fresh = dir_.Path() / "fresh";
  AtomicFileWriter file(fresh, Durability::ReadersOnly);
  file.Write("abc", 3);
  const UniqueFd placed = file.CommitKeepOpen(Placement::NoReplace);
  struct stat st {};
  ASSERT_EQ(::fstat(placed.get(), &st), 0);
  EXPECT_EQ(st.st_ino, Inode(fresh));
  EXPECT_EQ(Mode(fresh), 0600u);  // until a mode is set
  EXPECT_EQ(ReadWholeFile(fresh), "abc");
}

TEST_F(AtomicFileTest, ALinkAtTheNameIsReplacedAndTheFileItNamedLeftAlone) {
  const fs::path elsewhere = dir_.Path() / "elsewhere";
  fs::rename(target_, elsewhere);
  fs::create_symlink(elsewhere, target_);
  WriteFileAtomically(target_, "new", 0600);
  EXPECT_FALSE(fs::is_symlink(target_));
  EXPECT_EQ(ReadWholeFile(target_), "new");
  EXPECT_EQ(ReadWholeFile(elsewhere), kOld);
}

TEST_F(AtomicFileTest, ReadersSeeTheOldOrTheNewContentWhole) {
  const std::string a(200000, 'a'), b(70000, 'b');
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      const std::string got = ReadWholeFile(target_);
      if (got != kOld && got != a && got != b) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) WriteFileAtomically(target_, i % 2 ? a : b, 0600, Durability::ReadersOnly);
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace quor::plat
