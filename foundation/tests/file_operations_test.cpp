/*
 * Runs queued copy, move, delete, rename and new-item operations on real temporary folders, then
 * compares the result, the reported error codes, the events and the whole file tree with what is
 * expected. Most cases are rows of a table; separate tests cover links, trash, cancelling,
 * progress, templates and moves to a second file system. To produce read errors in a folder, the
 * program defines its own readdir and closedir, which pass through to the C library unless a fault
 * is armed. That fault state is global and guarded by a mutex, and it is armed only for the scope
 * of one Execute call.
 */
#include "foundation/file_operations.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/tests/test_support.h"

// Read errors of a folder, injected where the library reads folders: while armed, reading the
// armed folder fails with EIO after the given number of entries (".", ".." included).
namespace readdir_fault {
std::mutex lock;
// Empty means that no fault is armed.
std::string folder;
int after = 0;
// Counted per open stream, so that each new pass over the armed folder gets its full number of
// entries before failing.
std::map<DIR*, int> reads;

// Arms the fault for its own lifetime. Only one can be active at a time, because a second would
// overwrite the folder and the counts of the first.
struct Armed {
  Armed(const std::filesystem::path& aFolder, int aAfter) {
    std::lock_guard<std::mutex> g(lock);
    // The hook compares this with a path read from /proc, where links are already resolved, so it
    // must be in canonical form. The folder has to exist, or canonical throws.
    folder = std::filesystem::canonical(aFolder).string();
    after = aAfter;
    reads.clear();
  }
  ~Armed() {
    std::lock_guard<std::mutex> g(lock);
    folder.clear();
  }
};
}  // namespace readdir_fault

// A definition in the executable is found before the one in the C library, so calls from shared
// libraries such as the C++ runtime's directory iterators land here too. RTLD_NEXT then finds the
// real function behind this one.
extern "C" struct dirent* readdir(DIR* aDir) {
  using Fn = struct dirent* (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "readdir"));
  {
    std::lock_guard<std::mutex> g(readdir_fault::lock);
    if (!readdir_fault::folder.empty()) {
      char link[64], path[4096];
      // A DIR* doesn't reveal its path, but the /proc link of its descriptor does. readlink adds
      // no terminator, hence the string built from the returned length.
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::dirfd(aDir));
      const ssize_t n = ::readlink(link, path, sizeof path - 1);
      // The count goes up only when the path matches, because && stops earlier otherwise. With a
      // limit of 3, calls one to three see counts 0, 1 and 2 and pass; the fourth sees 3 and
      // fails, as do later calls on that stream.
      if (n > 0 && std::string(path, static_cast<std::size_t>(n)) == readdir_fault::folder &&
          readdir_fault::reads[aDir]++ >= readdir_fault::after) {
        // readdir returns null both at the end and on an error; errno alone tells the caller which
        // it was.
        errno = EIO;
        return nullptr;
      }
    }
  }
  return real(aDir);
}

extern "C" int closedir(DIR* aDir) {
  using Fn = int (*)(DIR*);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "closedir"));
  {
    std::lock_guard<std::mutex> g(readdir_fault::lock);
    // The count must go before the stream is really closed. Afterwards the same address may be
    // handed to a new stream, which would inherit the old count and fail too early.
    readdir_fault::reads.erase(aDir);
  }
  return real(aDir);
}

namespace quor {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using O = Tzk_FileOperationOption;
// HRESULT form of Win32 error codes: 0x8007 in the upper half, and the code in the lower half,
// here 0x50 (file exists) and, below, 2 (file not found).
constexpr std::int32_t kFileExists = static_cast<std::int32_t>(0x80070050u);
constexpr std::int32_t kFileNotFound = static_cast<std::int32_t>(0x80070002u);

// Creates missing parent folders and replaces any earlier content, so setups can name files in any
// order.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below the root as "path" (files with ":content", links with "->target").
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  // A missing root and an empty one both give an empty set, so a test that needs to tell them
  // apart must also check that the root exists.
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();  // links not resolved
    // The link test has to come first: is_directory follows links and would list a link to a
    // folder as a plain folder. The iterator itself doesn't descend into such links by default.
    if (it->is_symlink()) out.insert(rel + "->" + fs::read_symlink(it->path()).string());
    else if (it->is_directory()) out.insert(rel + "/");
    else out.insert(rel + ":" + ReadWholeFile(it->path()));
  }
  return out;
}

// A run with its events recorded.
struct Recorder {
  std::vector<std::string> events;
  std::vector<std::int32_t> errors;
  std::vector<std::int64_t> totals;
  // The handlers capture this recorder by address, so it must stay in place for as long as the
  // operation can run. Attaching replaces handlers that were set before, including OnProgress.
  void Attach(Tzk_FileOperation& op) {
    op.OnStartOperations = [this](Tzk_FileOperation&) { events.push_back("start"); };
    op.OnFinishOperations = [this](Tzk_FileOperation&) { events.push_back("finish"); };
    op.OnAborted = [this](Tzk_FileOperation&) { events.push_back("aborted"); };
    // Codes and error actions are kept apart: OnError fills the list of codes, while OnErrorAction
    // only leaves "error" among the events.
    op.OnError = [this](Tzk_FileOperation&, std::int32_t code) { errors.push_back(code); };
    op.OnErrorAction = [this](Tzk_FileOperation&, std::int32_t) { events.push_back("error"); };
    // Checks each report as it arrives: the amount done is above zero and never exceeds the total.
    op.OnProgress = [this](Tzk_FileOperation&, std::int64_t total, std::int64_t done, const Tzk_ProgressInfo&) {
      EXPECT_GT(total, 0);
      EXPECT_GT(done, 0);
      EXPECT_LE(done, total);
      totals.push_back(total);
    };
  }
};

// The test framework builds a new fixture for each test, so tests share no files in this folder.
class FileOperationsTest : public ::testing::Test {
 protected:
  fs::path P(const std::string& rel) const { return dir.Path() / rel; }
  std::string S(const std::string& rel) const { return P(rel).string(); }
  testing::TempDir dir;
};

TEST_F(FileOperationsTest, Table) {
  // One case: setup fills a fresh folder, queue adds the operations, and the rest is the expected
  // outcome. The tree covers sources as well as destinations, so an unwanted change on either side
  // fails the row.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::function<void(Tzk_FileOperationItems&, const fs::path&)> queue;
    Tzk_FileOperationOptions options;
    bool result;
    std::vector<std::int32_t> errors;
    std::set<std::string> tree;
  };
  auto src = [](const fs::path& r) {
    WriteFile(r / "src/a.txt", "A");
    WriteFile(r / "src/b.txt", "B");
    WriteFile(r / "src/c.log", "C");
    WriteFile(r / "src/sub/d.txt", "D");
  };
  const std::set<std::string> srcTree{"src/", "src/a.txt:A", "src/b.txt:B", "src/c.log:C", "src/sub/", "src/sub/d.txt:D"};
  // Takes the set by value and adds the untouched source tree to it. It can only add, so rows that
  // move, rename or delete sources spell out their whole tree.
  auto with = [&](std::set<std::string> extra) {
    extra.insert(srcTree.begin(), srcTree.end());
    return extra;
  };
  const Row rows[] = {
      {"empty queue", src, [](auto&, auto&) {}, {}, true, {}, srcTree},
      {"wildcard in an empty folder",
       [](const fs::path& r) { fs::create_directories(r / "empty"); },
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "empty/*").string(), (r / "dst/").string()); },
       {}, true, {}, {"empty/"}},
      {"copy into missing folders", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/a.txt").string(), (r / "new/sub/a.txt").string()); },
       {}, true, {}, with({"new/", "new/sub/", "new/sub/a.txt:A"})},
      {"copy under another name", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/x.txt").string()); },
       {}, true, {}, with({"dst/", "dst/x.txt:A"})},
      {"copy onto an existing file is refused",
       [&](const fs::path& r) { src(r); WriteFile(r / "dst/a.txt", "old"); },
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/a.txt").string()); },
       {}, false, {kFileExists}, with({"dst/", "dst/a.txt:old"})},
      {"copy onto an existing file with NoConfirmation",
       [&](const fs::path& r) { src(r); WriteFile(r / "dst/a.txt", "old"); },
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/a.txt").string()); },
       {O::fofNoConfirmation}, true, {}, with({"dst/", "dst/a.txt:A"})},
      {"copy onto an existing file with RenameOnCollision",
       [&](const fs::path& r) { src(r); WriteFile(r / "dst/a.txt", "old"); },
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/a.txt").string()); },
       {O::fofRenameOnCollision}, true, {}, with({"dst/", "dst/a.txt:old", "dst/a (2).txt:A"})},
      {"wildcard with FilesOnly skips folders", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/*.*").string(), (r / "dst/").string()); },
       {O::fofFilesOnly}, true, {}, with({"dst/", "dst/a.txt:A", "dst/b.txt:B", "dst/c.log:C"})},
      {"wildcard copies folders with their content", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/*").string(), (r / "dst/").string()); },
       {}, true, {}, with({"dst/", "dst/a.txt:A", "dst/b.txt:B", "dst/c.log:C", "dst/sub/", "dst/sub/d.txt:D"})},
      {"wildcard without regard to case", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/*.LOG").string(), (r / "dst/").string()); },
       {}, true, {}, with({"dst/", "dst/c.log:C"})},
      {"several matches onto one name", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/*.txt").string(), (r / "dst/one.txt").string()); },
       {O::fofNoConfirmation}, false, {kFileExists}, srcTree},
      {"one match onto one name", src,
       [](auto& q, const fs::path& r) { q.AddMoveOperation((r / "src/*.log").string(), (r / "dst/one.log").string()); },
       {}, true, {}, {"src/", "src/a.txt:A", "src/b.txt:B", "src/sub/", "src/sub/d.txt:D", "dst/", "dst/one.log:C"}},
      {"a wildcard matching nothing is skipped without a report", src,
       [](auto& q, const fs::path& r) {
         // Patterns without a match surround one real copy, which must still run. The delete
         // pattern even names a folder that doesn't exist, and that is no error either.
         q.AddCopyOperation((r / "src/*.none").string(), (r / "dst/").string());
         q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/").string());
         q.AddDeleteOperation((r / "src/gone/*.txt").string());
         q.AddMoveOperation((r / "src/?.none").string(), (r / "dst/").string());
       },
       {}, true, {}, with({"dst/", "dst/a.txt:A"})},
      // A named file that is not there fails the batch before anything runs, whatever the kind.
      {"missing plain source to copy", src,
       [](auto& q, const fs::path& r) {
         // This copy is valid, yet the expected tree has no dst folder: the missing second source
         // is found before the first copy starts.
         q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/").string());
         q.AddCopyOperation((r / "src/missing.txt").string(), (r / "dst/").string());
       },
       {}, false, {kFileNotFound}, srcTree},
      {"missing plain source to move", src,
       [](auto& q, const fs::path& r) { q.AddMoveOperation((r / "src/missing.txt").string(), (r / "dst/m.txt").string()); },
       {}, false, {kFileNotFound}, srcTree},
      {"missing plain source to delete", src,
       [](auto& q, const fs::path& r) { q.AddDeleteOperation((r / "src/gone/missing.txt").string()); },
       {}, false, {kFileNotFound}, srcTree},
      {"missing plain source to rename", src,
       [](auto& q, const fs::path& r) { q.AddRenameOperation((r / "src/missing.txt").string(), "z.txt"); },
       {}, false, {kFileNotFound}, srcTree},
      {"empty source", src,
       [](auto& q, const fs::path& r) { q.AddMoveOperation("", (r / "dst/").string()); },
       {}, false, {kFileNotFound}, srcTree},
      {"a failure in planning runs nothing", src,
       [](auto& q, const fs::path& r) {
         q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/").string());
         // Matches a.txt and b.txt, which can't both become one.txt. NoConfirmation doesn't permit
         // that, and the valid copy queued before it must not run either.
         q.AddCopyOperation((r / "src/*.txt").string(), (r / "dst/one.txt").string());
       },
       {O::fofNoConfirmation}, false, {kFileExists}, srcTree},
      {"move a folder", src,
       [](auto& q, const fs::path& r) { q.AddMoveOperation((r / "src/sub").string(), (r / "dst/moved").string()); },
       {}, true, {}, {"src/", "src/a.txt:A", "src/b.txt:B", "src/c.log:C", "dst/", "dst/moved/", "dst/moved/d.txt:D"}},
      {"rename", src,
       [](auto& q, const fs::path& r) { q.AddRenameOperation((r / "src/a.txt").string(), "z.txt"); },
       {}, true, {}, {"src/", "src/z.txt:A", "src/b.txt:B", "src/c.log:C", "src/sub/", "src/sub/d.txt:D"}},
      {"rename onto an existing name is refused", src,
       [](auto& q, const fs::path& r) { q.AddRenameOperation((r / "src/a.txt").string(), "b.txt"); },
       {}, false, {kFileExists}, srcTree},
      {"delete with a wildcard", src,
       [](auto& q, const fs::path& r) { q.AddDeleteOperation((r / "src/*.txt").string()); },
       {}, true, {}, {"src/", "src/c.log:C", "src/sub/", "src/sub/d.txt:D"}},
      // Only '*' and '?' are wildcards: brackets and backslashes in a name stand for themselves.
      {"a wildcard takes brackets and backslashes as they are",
       [](const fs::path& r) {
         // Each name is also the file's content, which is why the expected entries repeat it. The
         // names come in pairs, so that a pattern read as a character class or an escape would
         // delete the wrong partner.
         for (const char* name : {"Bericht[1].log", "Bericht1.log", "x[a-z].txt", "xq.txt", "y\\z.txt", "yz.txt"})
           WriteFile(r / "src" / name, name);
       },
       [](auto& q, const fs::path& r) {
         // Must take Bericht[1].log. Read as a character class, [1] would match Bericht1.log
         // instead.
         q.AddDeleteOperation((r / "src/*[1].log").string());
         // The question mark stands for the dot, so x[a-z].txt goes. As a class, [a-z] would take
         // xq.txt.
         q.AddDeleteOperation((r / "src/x[a-z]?txt").string());
         // In the string itself this is y, one backslash and a star. It takes y\z.txt and leaves
         // yz.txt.
         q.AddDeleteOperation((r / "src/y\\*").string());
       },
       {}, true, {}, {"src/", "src/Bericht1.log:Bericht1.log", "src/xq.txt:xq.txt", "src/yz.txt:yz.txt"}},
      {"new folder and new file", {},
       [](auto& q, const fs::path& r) {
         // The attribute alone decides between folder and file: with 0, the next line makes an
         // empty file. The missing parent n is created on the way.
         q.AddNewOperation((r / "n/folder").string(), FILE_ATTRIBUTE_DIRECTORY, "");
         q.AddNewOperation((r / "n/file.txt").string(), 0, "");
       },
       {}, true, {}, {"n/", "n/folder/", "n/file.txt:"}},
      {"NoRecursion copies a folder without its content", src,
       [](auto& q, const fs::path& r) { q.AddCopyOperation((r / "src/sub").string(), (r / "dst/sub").string()); },
       {O::fofNoRecursion}, true, {}, with({"dst/", "dst/sub/"})},
      {"EarlyFailure stops at the first failure",
       [&](const fs::path& r) { src(r); WriteFile(r / "dst/a.txt", "old"); },
       [](auto& q, const fs::path& r) {
         // Refused because dst/a.txt exists. With EarlyFailure the next copy isn't tried, so b.txt
         // is absent from the expected tree; the row after this one queues the same work without
         // the option and expects b.txt.
         q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/").string());
         q.AddCopyOperation((r / "src/b.txt").string(), (r / "dst/").string());
       },
       {O::fofxEarlyFailure}, false, {kFileExists}, with({"dst/", "dst/a.txt:old"})},
      {"without EarlyFailure the rest still runs",
       [&](const fs::path& r) { src(r); WriteFile(r / "dst/a.txt", "old"); },
       [](auto& q, const fs::path& r) {
         q.AddCopyOperation((r / "src/a.txt").string(), (r / "dst/").string());
         q.AddCopyOperation((r / "src/b.txt").string(), (r / "dst/").string());
       },
       {}, false, {kFileExists}, with({"dst/", "dst/a.txt:old", "dst/b.txt:B"})},
  };
  for (const auto& row : rows) {
    testing::TempDir root("quor-fileops");
    // Calling an empty std::function throws, and the row for new items has no setup.
    if (row.setup) row.setup(root.Path());
    Tzk_FileOperation op;
    op.Options = row.options;
    row.queue(op.Operations(), root.Path());
    Recorder rec;
    rec.Attach(op);
    EXPECT_EQ(op.Execute(), row.result) << row.name;
    // Compares the whole list, so an error reported twice fails as well as one that is missing.
    EXPECT_EQ(rec.errors, row.errors) << row.name;
    // Start and finish enclose failed runs too, including those that fail in planning.
    EXPECT_EQ(rec.events.front(), "start") << row.name;
    EXPECT_EQ(rec.events.back(), "finish") << row.name;
    EXPECT_FALSE(op.Aborted()) << row.name;
    EXPECT_EQ(Tree(root.Path()), row.tree) << row.name;
    // An empty queue succeeds with start and finish alone and reports no progress, as there is no
    // total to measure against.
    if (op.Operations().Count() == 0) {
      EXPECT_EQ(rec.events, (std::vector<std::string>{"start", "finish"}));
      EXPECT_TRUE(rec.totals.empty());
    }
  }
}

TEST_F(FileOperationsTest, QueueSurvivesExecuteAndOptionsDefaultToRefusal) {
  WriteFile(P("src/a.txt"), "A");
  Tzk_FileOperation op;
  EXPECT_TRUE(op.Options.Empty());
  EXPECT_EQ(op.Options.Flags(), 0u);
  op.Operations().AddCopyOperation(S("src/a.txt"), S("dst/"));
  EXPECT_TRUE(op.Execute());
  // Execute leaves the queue as it was, so this run repeats the copy and is refused because
  // dst/a.txt is now there.
  EXPECT_FALSE(op.Execute());  // the same queue again: the target exists now
  op.Options.Include(O::fofNoConfirmation);
  op.Options.Include(O::fofSilent);
  // The two flags combine as 0x10 for NoConfirmation and 0x04 for Silent.
  EXPECT_EQ(op.Options.Flags(), 0x14u);
  // The second option uses bit 31, so the flags have to stay unsigned.
  EXPECT_EQ((Tzk_FileOperationOptions{O::fofxDontDisplayLocations, O::fofAllowUndo}.Flags()), 0x80000040u);
  // The same queue a third time, which may now overwrite the target.
  EXPECT_TRUE(op.Execute());
}

TEST_F(FileOperationsTest, DeleteNeverFollowsALinkOutOfTheTree) {
  WriteFile(P("outside/keep.txt"), "keep");
  WriteFile(P("tree/a.txt"), "a");
  // One link to a folder and one to a file, both leading outside the tree. Deleting must remove
  // the links themselves; following the first would empty the outside folder.
  fs::create_directory_symlink(P("outside"), P("tree/link"));
  fs::create_symlink(P("outside/keep.txt"), P("tree/file-link"));
  Tzk_FileOperation op;
  op.Operations().AddDeleteOperation(S("tree"));
  EXPECT_TRUE(op.Execute());
  EXPECT_FALSE(fs::exists(P("tree")));
  EXPECT_EQ(ReadWholeFile(P("outside/keep.txt")), "keep");

  // Copies and moves take links as links.
  fs::create_directories(P("t2"));
  fs::create_directory_symlink(P("outside"), P("t2/link"));
  Tzk_FileOperation copy;
  copy.Operations().AddCopyOperation(S("t2"), S("copy/t2"));
  EXPECT_TRUE(copy.Execute());
  EXPECT_TRUE(fs::is_symlink(P("copy/t2/link")));
  // The link's text is copied unchanged, so the copy still points at the original folder.
  EXPECT_EQ(fs::read_symlink(P("copy/t2/link")), P("outside"));
}

TEST_F(FileOperationsTest, DeleteWithUndoGoesToTheHomeTrash) {
  // Copied into a string because setenv may invalidate the pointer that getenv returned. The old
  // value is put back at the end, since the environment is shared with later tests in the process.
  const std::string saved = ::getenv("XDG_DATA_HOME") ? ::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", S("data").c_str(), 1);
  WriteFile(P("src/a b%.txt"), "A");
  // Takes the plain name in the trash in advance, so the two deletions below have to find free
  // names, ending in .2 and .3.
  WriteFile(P("data/Trash/files/a b%.txt"), "earlier");
  // Either option alone must send the file to the trash.
  for (auto option : {O::fofAllowUndo, O::fofxRecycleOnDelete}) {
    Tzk_FileOperation op;
    op.Options = {option};
    op.Operations().AddDeleteOperation(S("src/a b%.txt"));
    // Written anew in each pass, because the pass before moved the file away.
    WriteFile(P("src/a b%.txt"), "A");
    EXPECT_TRUE(op.Execute());
    EXPECT_FALSE(fs::exists(P("src/a b%.txt")));
  }
  EXPECT_EQ(ReadWholeFile(P("data/Trash/files/a b%.txt")), "earlier");
  EXPECT_EQ(ReadWholeFile(P("data/Trash/files/a b%.txt.2")), "A");
  EXPECT_EQ(ReadWholeFile(P("data/Trash/files/a b%.txt.3")), "A");
  const std::string info = ReadWholeFile(P("data/Trash/info/a b%.txt.2.trashinfo"));
  // The blank becomes %20 and the percent sign %25, while slashes stay. The temporary folder's own
  // path is used as it is, so it must contain nothing that needs encoding.
  const std::string encoded = (dir.Path() / "src/a%20b%25.txt").string();
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + encoded + "\nDeletionDate=")) << info;
  // The deletion time isn't predictable, so only the total length is compared; any timestamp of
  // the same width would serve.
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=" + encoded + "\nDeletionDate=2026-12-17T09:30:00\n").size());
  if (saved.empty()) ::unsetenv("XDG_DATA_HOME");
  else ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

// Cancels from another thread at the first progress report, and waits until it has.
struct CancelAtFirstProgress {
  // Takes over OnProgress and captures both this object and the operation by address, so both must
  // outlive the run.
  explicit CancelAtFirstProgress(Tzk_FileOperation& op) {
    op.OnProgress = [this, &op](Tzk_FileOperation&, std::int64_t total, std::int64_t, const Tzk_ProgressInfo&) {
      // Zero can stand for "not set yet" because reported totals are positive.
      if (firstTotal == 0) firstTotal = total;
      if (done) return;
      // Joining makes sure the cancel request is in place before the handler returns and the copy
      // goes on. A Cancel that waited for the running Execute would hang here.
      std::thread([&op] { op.Cancel(); }).join();
      done = true;
    };
  }
  std::int64_t firstTotal = 0;
  bool done = false;
};

TEST_F(FileOperationsTest, CancelDuringALargeCopyLeavesNoDestinationFile) {
  // Sparse: the size counts, the disk holds nothing; 5 GiB shows 64-bit progress totals.
  const std::int64_t size = 5LL << 30;
  fs::create_directories(P("src"));
  { std::ofstream(P("src/big.bin")); }
  // 5 GiB is 5368709120 bytes, above what 32 bits can hold; a total cut to 32 bits would come out
  // near 1 GiB and fail the check against size below.
  fs::resize_file(P("src/big.bin"), static_cast<std::uintmax_t>(size));
  Tzk_FileOperation op;
  op.Cancel();  // before Execute: no effect on the run
  CancelAtFirstProgress cancel(op);
  Recorder rec;
  // Set directly instead of through Attach, which would replace the progress handler that does the
  // cancelling.
  op.OnAborted = [&](Tzk_FileOperation&) { rec.events.push_back("aborted"); };
  op.Operations().AddCopyOperation(S("src/big.bin"), S("dst/big.bin"));
  EXPECT_FALSE(op.Execute());
  // Also shows that the early Cancel was forgotten: a run that stopped at once would never have
  // reported progress.
  EXPECT_TRUE(cancel.done);
  EXPECT_TRUE(op.Aborted());
  EXPECT_EQ(rec.events, std::vector<std::string>{"aborted"});
  // Greater, not equal, because the total counts the operation itself on top of its bytes.
  EXPECT_GT(cancel.firstTotal, size);
  // The partial file is gone, but the dst folder created for it stays.
  EXPECT_TRUE(fs::is_empty(P("dst")));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(P("src/big.bin"))), size);
}

// A folder on another file system (tmpfs), when the machine has one beside the test folder.
std::optional<fs::path> OtherFileSystem(const fs::path& here) {
  struct stat a {}, b {};
  // Differing device numbers mean that a plain rename between the two folders can't work, which is
  // the case these tests need.
  if (::stat(here.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
  if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
  return fs::path("/dev/shm");
}

TEST_F(FileOperationsTest, MoveAcrossFileSystemsCopiesThenDeletesAndLosesNothingWhenCancelled) {
  auto other = OtherFileSystem(dir.Path());
  if (!other) GTEST_SKIP() << "no second file system beside " << dir.Path();
  // A writable array, since mkdtemp puts the final name in place of the X characters. The folder
  // lies outside the fixture's own, so the test has to remove it itself.
  char tmpl[] = "/dev/shm/quor-fileops-XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const fs::path target(tmpl);
  WriteFile(P("src/tree/a.txt"), "A");
  WriteFile(P("src/tree/sub/b.txt"), "B");
  // Larger than one block of 1048576 bytes, so the first progress report comes while data is still
  // to be copied. The 5 extra bytes make the last block a short one.
  std::string big(3 * 1048576 + 5, 'x');
  WriteFile(P("src/big.bin"), big);

  Tzk_FileOperation cancelled;
  CancelAtFirstProgress cancel(cancelled);
  cancelled.Operations().AddMoveOperation(S("src/big.bin"), (target / "big.bin").string());
  EXPECT_FALSE(cancelled.Execute());
  EXPECT_TRUE(cancelled.Aborted());
  // The source may be deleted only after a complete copy, so cancelling in the middle leaves it
  // whole.
  EXPECT_EQ(ReadWholeFile(P("src/big.bin")), big);
  EXPECT_TRUE(fs::is_empty(target));

  Tzk_FileOperation move;
  Recorder rec;
  rec.Attach(move);
  move.Operations().AddMoveOperation(S("src/*"), (target / "moved/").string());
  EXPECT_TRUE(move.Execute());
  EXPECT_TRUE(rec.errors.empty());
  // The wildcard moves the entries of src, not src itself, so the folder remains and is empty.
  EXPECT_TRUE(fs::is_empty(P("src")));
  EXPECT_EQ(Tree(target / "moved"), (std::set<std::string>{"big.bin:" + big, "tree/", "tree/a.txt:A", "tree/sub/", "tree/sub/b.txt:B"}));
  fs::remove_all(target);
}

// Whatever the options, a folder moved to another disk is found whole in one place: moved
// completely (success), or its files left where they were (a reported failure).
TEST_F(FileOperationsTest, MoveAcrossFileSystemsLosesNothingWithAnyOption) {
  auto other = OtherFileSystem(dir.Path());
  if (!other) GTEST_SKIP() << "no second file system beside " << dir.Path();
  // Win32 code 0x91, directory not empty, in HRESULT form.
  constexpr std::int32_t kDirNotEmpty = static_cast<std::int32_t>(0x80070091u);
  const std::set<std::string> tree{"a.txt:A", "link->a.txt", "sub/", "sub/b.txt:B", "sub/deeper/",
                                   "sub/deeper/c.txt:C"};
  std::vector<std::optional<O>> sets{std::nullopt};
  // Tries each option alone, not in combination. The cast relies on the enumerators running from 0
  // up to this last one without gaps.
  for (unsigned i = 0; i <= static_cast<unsigned>(O::fofxDontDisplayLocations); ++i) sets.push_back(static_cast<O>(i));
  for (const auto& option : sets) {
    const std::string name = option ? std::to_string(static_cast<unsigned>(*option)) : "none";
    testing::TempDir root("quor-fileops");
    WriteFile(root.Path() / "src/tree/a.txt", "A");
    WriteFile(root.Path() / "src/tree/sub/b.txt", "B");
    WriteFile(root.Path() / "src/tree/sub/deeper/c.txt", "C");
    // A relative target, so the link's entry reads the same in the old place and the new one.
    fs::create_symlink("a.txt", root.Path() / "src/tree/link");
    char tmpl[] = "/dev/shm/quor-fileops-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    const fs::path target(tmpl);

    Tzk_FileOperation op;
    if (option) op.Options.Include(*option);
    Recorder rec;
    rec.Attach(op);
    op.Operations().AddMoveOperation((root.Path() / "src/tree").string(), (target / "moved/tree").string());
    const bool ok = op.Execute();
    // Both sides are read before any check, because which one must hold the tree depends on the
    // option.
    const auto left = Tree(root.Path() / "src/tree"), moved = Tree(target / "moved/tree");
    if (option == O::fofNoRecursion) {
      // Without recursion a folder's entries cannot follow it to another disk.
      EXPECT_FALSE(ok);
      EXPECT_EQ(rec.errors, std::vector<std::int32_t>{kDirNotEmpty});
      EXPECT_EQ(left, tree);
      // Passes whether the destination folder is missing or merely empty, as Tree doesn't tell
      // these apart.
      EXPECT_TRUE(moved.empty());
    } else {
      EXPECT_TRUE(ok) << name;
      EXPECT_TRUE(rec.errors.empty()) << name;
      EXPECT_FALSE(fs::exists(root.Path() / "src/tree")) << name;
      EXPECT_EQ(moved, tree) << name;
    }
    fs::remove_all(target);
  }
}

// A folder that cannot be read to its end is a reported failure, never an exception, and what
// was not read is not lost.
TEST_F(FileOperationsTest, FolderReadErrorIsReportedAndLosesNothing) {
  // Without a second file system only the row that needs one is passed over; the others still run.
  const auto other = OtherFileSystem(dir.Path());
  const std::set<std::string> tree{"a.txt:A", "b.txt:B", "c.txt:C", "d.txt:D"};
  struct Row {
    const char* name;
    bool merge;  // the destination folder exists already
    std::function<void(Tzk_FileOperationItems&, const fs::path& src, const fs::path& dst)> queue;
    // False allows the files to be split between both places after the failure; true demands that
    // the source is still complete.
    bool sourceStays;
  };
  const Row rows[] = {
      {"copy a folder", false, [](auto& q, auto& s, auto& d) { q.AddCopyOperation(s.string(), (d / "tree").string()); }, true},
      {"wildcard source", false, [](auto& q, auto& s, auto& d) { q.AddCopyOperation((s / "*").string(), (d / "").string()); }, true},
      {"move into an existing folder", true, [](auto& q, auto& s, auto& d) { q.AddMoveOperation(s.string(), (d / "tree").string()); }, false},
      {"move to another disk", false, [](auto& q, auto& s, auto& d) { q.AddMoveOperation(s.string(), (d / "tree").string()); }, true},
  };
  for (const auto& row : rows) {
    // The row is recognised by its text, so renaming it there means changing it here too.
    const bool otherDisk = std::string(row.name) == "move to another disk";
    if (otherDisk && !other) continue;
    testing::TempDir root("quor-fileops");
    const fs::path src = root.Path() / "src/tree";
    // Relies on names of exactly five characters: "a.txt:A" gives the name "a.txt" and the content
    // "A".
    for (const auto& entry : tree) WriteFile(src / entry.substr(0, 5), entry.substr(6));
    fs::path dst = root.Path() / "dst";
    if (otherDisk) {
      char tmpl[] = "/dev/shm/quor-fileops-XXXXXX";
      ASSERT_TRUE(::mkdtemp(tmpl));
      dst = tmpl;
    }
    if (row.merge) fs::create_directories(dst / "tree");
    Tzk_FileOperation op;
    Recorder rec;
    rec.Attach(op);
    row.queue(op.Operations(), src, dst);
    // Starts as true, so an exception that skips the assignment also fails the check for false
    // below.
    bool ok = true;
    {
      // Three entries include at least one file even if "." and ".." come first, and at most three
      // of the four files, so reading stops midway in any order. The block ends before Tree reads
      // the same folder, which would otherwise hit the fault itself.
      readdir_fault::Armed fault(src, 3);
      EXPECT_NO_THROW(ok = op.Execute()) << row.name;
    }
    EXPECT_FALSE(ok) << row.name;
    EXPECT_EQ(rec.errors, std::vector<std::int32_t>{E_FAIL_HRESULT}) << row.name;
    // Every file is in one of the two places, whole.
    std::set<std::string> both = Tree(src);
    // Identical entries merge in the set, while a truncated copy would add one with different
    // content and break the comparison.
    for (const auto& e : Tree(dst / "tree")) both.insert(e);
    EXPECT_EQ(both, tree) << row.name;
    if (row.sourceStays) {
      EXPECT_EQ(Tree(src), tree) << row.name;
    }
    if (otherDisk) fs::remove_all(dst);
  }
}

TEST_F(FileOperationsTest, KeepNewerFileKeepsTheNewerTarget) {
  WriteFile(P("src/a.txt"), "new source");
  WriteFile(P("dst/a.txt"), "newer target");
  WriteFile(P("src/b.txt"), "newer source");
  WriteFile(P("dst/b.txt"), "older target");
  const auto now = fs::file_time_type::clock::now();
  // Set explicitly, since files written moments apart might get equal times. For a.txt the target
  // is an hour newer and stays; b.txt in src keeps its time of writing, two hours newer than its
  // target, and replaces it.
  fs::last_write_time(P("src/a.txt"), now - std::chrono::hours(2));
  fs::last_write_time(P("dst/a.txt"), now - std::chrono::hours(1));
  fs::last_write_time(P("dst/b.txt"), now - std::chrono::hours(2));
  Tzk_FileOperation op;
  // NoConfirmation is needed for b.txt, whose target exists and must be overwritten. Keeping a.txt
  // counts as success, not as an error.
  op.Options = {O::fofxKeepNewerFile, O::fofNoConfirmation};
  op.Operations().AddCopyOperation(S("src/*"), S("dst/"));
  EXPECT_TRUE(op.Execute());
  EXPECT_EQ(ReadWholeFile(P("dst/a.txt")), "newer target");
  EXPECT_EQ(ReadWholeFile(P("dst/b.txt")), "newer source");
}

TEST_F(FileOperationsTest, CopiedFilesKeepModeAndTime) {
  WriteFile(P("src/run.sh"), "#!/bin/sh\n");
  fs::permissions(P("src/run.sh"), fs::perms(0750));
  // Far enough back that a copy stamped with the current time couldn't match by accident.
  const auto t = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(P("src/run.sh"), t);
  Tzk_FileOperation op;
  op.Operations().AddCopyOperation(S("src"), S("dst/src"));
  EXPECT_TRUE(op.Execute());
  EXPECT_EQ(fs::status(P("dst/src/run.sh")).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::last_write_time(P("dst/src/run.sh")), t);
  // A folder copied into itself is refused, not repeated without end.
  Tzk_FileOperation self;
  // The destination lies inside the source, so a walk through src would keep meeting its own
  // output.
  self.Operations().AddCopyOperation(S("src"), S("src/inner/src"));
  EXPECT_FALSE(self.Execute());
}

TEST_F(FileOperationsTest, ProgressCountsBytesAndOperationsWithTheItemInfo) {
  WriteFile(P("src/big.bin"), std::string(3 * 1048576, 'b'));
  WriteFile(P("src/empty.txt"), "");
  Tzk_FileOperation op;
  struct Call {
    std::int64_t total, done;
    Tzk_ProgressInfo info;
  };
  std::vector<Call> calls;
  int actions = 0;
  op.OnProgress = [&](Tzk_FileOperation&, std::int64_t total, std::int64_t done, const Tzk_ProgressInfo& info) {
    calls.push_back({total, done, info});
  };
  op.OnProgressAction = [&](Tzk_FileOperation&, std::int64_t, std::int64_t, const Tzk_ProgressInfo&) { ++actions; };
  op.Operations().AddCopyOperation(S("src/*"), S("dst/"));
  // Queued after the copy of the same file, so it also depends on operations running in queue
  // order.
  op.Operations().AddDeleteOperation(S("src/empty.txt"));
  ASSERT_TRUE(op.Execute());
  // The bytes plus one for each of three operations: two copies and a delete, 3145731 in all. That
  // is why the empty file and the delete still move progress forward.
  const std::int64_t total = 3 * 1048576 + 3;
  // Has to stop the test on a mismatch, because the checks below index into the list. The done
  // values run 1048576, 2097152, 3145728, then 3145729, 3145730 and 3145731.
  ASSERT_EQ(calls.size(), 6u);  // three blocks and the end of the copy, two more operations
  EXPECT_EQ(actions, 6);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].total, total);
    if (i > 0) {
      EXPECT_GT(calls[i].done, calls[i - 1].done);
    }
  }
  EXPECT_EQ(calls[0].done, 1048576);
  EXPECT_EQ(calls.back().done, total);
  EXPECT_EQ(calls[0].info.OperationType, Tzk_FileOperationType::foCopy);
  EXPECT_EQ(calls[0].info.Source, S("src/big.bin"));
  // The target is reported in two parts: the folder without its trailing slash, and the file name
  // in NewName. A delete has no target and leaves both empty.
  EXPECT_EQ(calls[0].info.Destination, S("dst"));
  EXPECT_EQ(calls[0].info.NewName, "big.bin");
  EXPECT_EQ(calls.back().info.OperationType, Tzk_FileOperationType::foDelete);
  EXPECT_EQ(calls.back().info.Source, S("src/empty.txt"));
  EXPECT_EQ(calls.back().info.Destination, "");
  EXPECT_EQ(calls.back().info.NewName, "");
}

TEST_F(FileOperationsTest, NewItemFromATemplate) {
  const std::string saved = ::getenv("XDG_TEMPLATES_DIR") ? ::getenv("XDG_TEMPLATES_DIR") : "";
  ::setenv("XDG_TEMPLATES_DIR", S("templates").c_str(), 1);
  WriteFile(P("templates/letter.txt"), "Sehr geehrte Damen und Herren,");
  Tzk_FileOperation op;
  // The folder part is dropped as soon as the operation is added, so a template is looked up by
  // name in the templates folder, wherever the given path pointed.
  op.Operations().AddNewOperation(S("out/brief.txt"), 0, "/elsewhere/letter.txt");  // name part only
  EXPECT_EQ(op.Operations().Items()[0].Template, "letter.txt");
  // Unlike a missing source, a missing template doesn't stop the batch in planning: the first file
  // is still created, and the failed item leaves no empty file behind.
  op.Operations().AddNewOperation(S("out/none.txt"), 0, "missing.txt");
  Recorder rec;
  rec.Attach(op);
  EXPECT_FALSE(op.Execute());
  EXPECT_EQ(ReadWholeFile(P("out/brief.txt")), "Sehr geehrte Damen und Herren,");
  EXPECT_FALSE(fs::exists(P("out/none.txt")));
  EXPECT_EQ(rec.errors, std::vector<std::int32_t>{kFileNotFound});
  if (saved.empty()) ::unsetenv("XDG_TEMPLATES_DIR");
  else ::setenv("XDG_TEMPLATES_DIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace quor
