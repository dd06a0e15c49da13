// Switch tests, texts, file comparison and the update install of the service tools, on real
// files and a real service configuration.
#include "foundation/services_tools.h"

#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "platform/version_resource.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <set>

using namespace quor;
namespace fs = std::filesystem;

namespace {

// A switch counts at any position and in any case, but it needs a leading '/', '-' or '\' and must
// match as a whole: "/QUORREG2" and "/QUORREG:1" are not "/QUORREG". Either CONFIGSERVER or
// CONFIGSERVICE turns on the configuration mode, and it can be on together with registering.
TEST(ServicesToolsSwitches, PrefixesCaseAndExactNames) {
  struct Case {
    std::vector<std::string> params;
    bool reg, unreg, config;
  };
  const std::vector<Case> cases = {
      {{"/QUORREG"}, true, false, false},
      {{"-quorreg"}, true, false, false},
      {{"\\QuorReg"}, true, false, false},
      {{"QUORREG"}, false, false, false},
      {{"/QUORREG2"}, false, false, false},
      {{"/QUORREG:1"}, false, false, false},
      {{"x", "/quorunreg"}, false, true, false},
      {{"/CONFIGSERVER"}, false, false, true},
      {{"/configservice"}, false, false, true},
      {{"/CONFIGSERVICE:1"}, false, false, false},
      {{"/CONFIGSERVICE", "/QUORREG"}, true, false, true},
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    // The parameters are held statically and replaced as a whole by each call. The empty list in
    // the last case therefore also leaves no switch behind for later tests.
    TQuor_Services_Tools::SetCommandLine(c.params);
    std::string trace = c.params.empty() ? "(none)" : c.params.back();
    EXPECT_EQ(TQuor_Services_Tools::QuorRegisterMode(), c.reg) << trace;
    EXPECT_EQ(TQuor_Services_Tools::QuorUnregisterMode(), c.unreg) << trace;
    EXPECT_EQ(TQuor_Services_Tools::ConfigMode(), c.config) << trace;
  }
}

// Only a text that both begins and ends with the quote, and is longer than one quote, is changed.
// Inside, a doubled quote becomes one and a single one is dropped. A quoted path followed by
// arguments does not end with a quote and stays as it is.
TEST(ServicesToolsTexts, DequotedString) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"\"C:\\Program Files\\x.exe\"", "C:\\Program Files\\x.exe"},
           {"\"\"", ""},
           {"\"a\"\"b\"", "a\"b"},
           {"\"a\"b\"", "ab"},
           {"\"", "\""},
           {"\"/opt/x\" --arg", "\"/opt/x\" --arg"},
           {"plain", "plain"},
       })
    EXPECT_EQ(TQuor_Services_Tools::DequotedString(c.in, '"'), c.out) << c.in;
}

// The braces belong to the GUID: the same digits without them are refused.
TEST(ServicesToolsTexts, IsGUIDAndEnciphering) {
  EXPECT_TRUE(TQuor_Services_Tools::IsGUID("{59D5FBCE-2288-4146-9FFD-1C106D1579A0}"));
  EXPECT_FALSE(TQuor_Services_Tools::IsGUID("59D5FBCE-2288-4146-9FFD-1C106D1579A0"));
  EXPECT_FALSE(TQuor_Services_Tools::IsGUID(""));
  // Only the change and the way back with the same key are checked; the enciphered form itself is
  // not pinned down here.
  std::string enc = TQuor_Services_Tools::EncryptString("Quor_Dorvane", "key");
  EXPECT_NE(enc, "Quor_Dorvane");
  EXPECT_EQ(TQuor_Services_Tools::DecryptString(enc, "key"), "Quor_Dorvane");
}

// The lock counts its holder's calls: two LockClient calls need two UnLockClient calls before
// another thread gets in.
TEST(ServicesToolsLock, RecursiveInOneThreadExclusiveAcrossThreads) {
  EXPECT_TRUE(TQuor_Services_Tools::LockClient());
  EXPECT_TRUE(TQuor_Services_Tools::LockClient());
  EXPECT_EQ(TQuor_Services_Tools::LockMutexName(), TQuor_Services_Tools::LockMutexName());
  std::atomic<bool> got{false};
  std::thread t([&] {
    TQuor_Services_Tools::LockClient();
    got = true;
    TQuor_Services_Tools::UnLockClient();
  });
  // The pause gives the other thread time to reach the lock. A slow start cannot fail the check
  // below, since got then is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  TQuor_Services_Tools::UnLockClient();
  // This second release has to come before the join; otherwise the thread would wait for the lock
  // while this one waits for the thread.
  TQuor_Services_Tools::UnLockClient();
  t.join();
  EXPECT_TRUE(got);
}

// ---- Files with version records ----

class UpdateTest : public ::testing::Test {
 protected:
  // Declared first, since the three paths below are built from it in this order.
  quor::testing::TempStoreRoot root_;
  fs::path dir_ = root_.Path() / "bin";
  fs::path exe_ = dir_ / "Probe";
  fs::path upd_ = dir_ / "Probe.upd";

  void SetUp() override {
    fs::create_directories(dir_);
    // The mode is set outright so that it does not depend on the umask: an update in a folder that
    // others may write to is refused.
    fs::permissions(dir_, fs::perms(0755));
  }

  // A copy of a real executable (or of `source` in the build's programs) carrying `version`
  // (no FILEVERSION item when empty).
  void MakeFile(const fs::path& to, const std::string& version, const std::string& marker,
                const std::string& source = "svc_probe") {
    // The version record is put into a copy of a real program, as text files are refused by the
    // version code. Overwriting lets the cases of a table reuse the same paths.
    fs::copy_file(std::string(QUOR_BIN_DIR) + "/" + source, to, fs::copy_options::overwrite_existing);
    plat::verinfo::FixedFileInfo fixed;
    // The marker travels in ProductName, where Marker finds it again; it tells which file's
    // content ended up in a place, whatever the version says.
    std::vector<std::pair<std::string, std::string>> strings = {{"ProductName", marker}};
    if (!version.empty()) strings.push_back({"FileVersion", version});
    plat::ReplaceVersionResource(to, plat::BuildVersionRecord(fixed, strings));
  }
  static void SetTime(const fs::path& p, std::time_t t) {
    // Access and modification time are both set, with zero nanoseconds, so two files given the
    // same second compare as equally old.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // The file must carry a version record, as the result is used without a check. A record without
  // a ProductName gives an empty text.
  static std::string Marker(const fs::path& p) {
    auto rec = plat::ReadVersionResource(p);
    for (auto& [k, v] : plat::ParseVersionStrings(*rec))
      if (k == "ProductName") return v;
    return {};
  }
};

TEST_F(UpdateTest, CompareByVersionThenModificationTime) {
  struct Case {
    std::string v1, v2;
    std::time_t t1, t2;
    int expected;
  };
  const std::vector<Case> cases = {
      {"1.0.0.0", "1.0.0.1", 2000, 1000, -1},
      {"1.0.0.2", "1.0.0.1", 1000, 2000, 1},
      {"2.0.0.0", "10.0.0.0", 1000, 1000, -1},
      {"1.2.3.4", "1.2.3.4", 1000, 2000, -1},
      {"1.2.3.4", "1.2.3.4", 2000, 1000, 1},
      {"1.2.3.4", "1.2.3.4", 1000, 1000, 0},
      {"1.0.0.0", "", 1000, 1000, 1},  // no version item: 0.0.0.0, nothing from the first file
      {"", "0.0.0.0", 1000, 1000, 0},
  };
  for (const auto& c : cases) {
    MakeFile(exe_, c.v1, "a");
    MakeFile(upd_, c.v2, "b");
    // The times are set after both files are written, because writing a file would renew its time.
    SetTime(exe_, c.t1);
    SetTime(upd_, c.t2);
    EXPECT_EQ(TQuor_Services_Tools::CompareFilesByVersionAndFileDate(exe_, upd_), c.expected)
        << c.v1 << " / " << c.v2 << " " << c.t1 << " / " << c.t2;
  }
  // A file that is no executable raises; it is not treated like a program without a version item.
  std::ofstream(dir_ / "text") << "not an executable";
  EXPECT_THROW(TQuor_Services_Tools::CompareFilesByVersionAndFileDate(exe_, (dir_ / "text").string()),
               plat::EVersionResourceError);
}

TEST_F(UpdateTest, NewerUpdateIsInstalledBesideAndRenamedOver) {
  // The service's configured path is how the check finds the executable, and the update lies
  // beside it with the ending ".upd".
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  MakeFile(exe_, "1.0.0.0", "old");
  // Executable and update get different modes, so the 0750 found afterwards shows that the
  // installed file keeps the mode of the one it replaces.
  fs::permissions(exe_, fs::perms(0750));
  MakeFile(upd_, "1.0.0.1", "new");
  fs::permissions(upd_, fs::perms(0644));
  SetTime(upd_, 1700000000);
  struct stat before {};
  ASSERT_EQ(::stat(exe_.c_str(), &before), 0);

  // The lower-case name finds the service registered as "Probe".
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("probe"), "");
  EXPECT_EQ(Marker(exe_), "new");
  struct stat after {};
  ASSERT_EQ(::stat(exe_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0750u);
  // The installed file also takes over the update's time. With version and time both equal, the
  // comparison gives 0 and the next check has nothing to install.
  EXPECT_EQ(after.st_mtim.tv_sec, 1700000000);
  EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, not written in place
  EXPECT_TRUE(fs::exists(upd_));
  EXPECT_EQ(TQuor_Services_Tools::CompareFilesByVersionAndFileDate(exe_, upd_), 0);
  // The iterator lists hidden names too, so a leftover temporary copy would be found here.
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path() == exe_ || e.path() == upd_) << e.path();

  // Nothing more to do: the executable stays as it is.
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  struct stat again {};
  ASSERT_EQ(::stat(exe_.c_str(), &again), 0);
  // The same inode shows that the file was not replaced a second time.
  EXPECT_EQ(again.st_ino, after.st_ino);
}

TEST_F(UpdateTest, OlderOrEqualUpdateIsLeftAlone) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  struct Case {
    std::string upd_version;
    std::time_t upd_time;
  };
  for (const Case& c : {Case{"1.0.0.0", 1000}, Case{"0.9.0.0", 3000}, Case{"1.0.0.0", 2000}}) {
    MakeFile(exe_, "1.0.0.0", "old");
    SetTime(exe_, 2000);
    MakeFile(upd_, c.upd_version, "new");
    SetTime(upd_, c.upd_time);
    EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
    EXPECT_EQ(Marker(exe_), "old") << c.upd_version << " " << c.upd_time;
  }
  fs::remove(upd_);
  // A missing update file is the normal state and counts as no problem, hence the empty text.
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  EXPECT_EQ(Marker(exe_), "old");
}

TEST_F(UpdateTest, UnsafeUpdateIsRefusedWithAnErrorEntry) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  fs::path elsewhere = root_.Path() / "elsewhere";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [&] {
         // The file behind the link is an ordinary newer program, so the link itself is the reason
         // for the refusal.
         MakeFile(elsewhere, "9.0.0.0", "new");
         fs::create_symlink(elsewhere, upd_);
       },
       "symbolic link"},
      {"group-writable",
       [&] {
         MakeFile(upd_, "9.0.0.0", "new");
         fs::permissions(upd_, fs::perms(0664));
       },
       "writable by others"},
      {"open folder",
       [&] {
         MakeFile(upd_, "9.0.0.0", "new");
         fs::permissions(dir_, fs::perms(0777));
       },
       "folder is writable by others"},
      {"another user's",
       [&] {
         MakeFile(upd_, "9.0.0.0", "new");
         ASSERT_EQ(::chown(upd_.c_str(), 65534, 65534), 0);
       },
       "belongs to user 65534"},
  };
  for (const auto& c : cases) {
    MakeFile(exe_, "1.0.0.0", "old");
    // Removing the update clears away the link, owner or mode of the case before; a link left in
    // place would have the next copy written through to its target. The folder gets its mode back
    // for the same reason.
    fs::remove(upd_);
    fs::permissions(dir_, fs::perms(0755));
    c.arrange();
    const std::string problem = TQuor_Services_Tools::CheckServiceUpdate("Probe");
    EXPECT_EQ(Marker(exe_), "old") << c.what;
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    EXPECT_NE(problem.find("Probe"), std::string::npos);
  }
}

// The owner of the executable may bring its update; so may root (the cases above).
TEST_F(UpdateTest, AnUpdateOfTheExecutablesOwnerIsInstalled) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  MakeFile(exe_, "1.0.0.0", "old");
  MakeFile(upd_, "1.0.0.1", "new");
  // copy_file takes over the mode of its source, so it is set here to one that the check for
  // foreign write access accepts.
  fs::permissions(upd_, fs::perms(0644));
  ASSERT_EQ(::chown(exe_.c_str(), 65534, 65534), 0);
  // Program and update now have the same owner. The same user was refused above, where the
  // executable was not his.
  ASSERT_EQ(::chown(upd_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  EXPECT_EQ(Marker(exe_), "new");
}

// An update the version reader cannot read (cut short, not a program) is refused with one entry
// naming the file and the reason, and the installed executable stays to be started; so is an
// update beside an installed executable that cannot be read (a script).
TEST_F(UpdateTest, AnUnreadableUpdateIsRefusedAndTheInstalledExecutableKept) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  const auto write = [](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  };
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string named;  // the file the entry names
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"cut short",
       [&] {
         // The whole program is built outside the program folder, and only its first half becomes
         // the update.
         MakeFile(root_.Path() / "whole", "9.0.0.0", "new");
         const std::string whole = quor::testing::ReadWholeFile(root_.Path() / "whole");
         write(upd_, whole.substr(0, whole.size() / 2));
       },
       upd_.string(), "cannot be read"},
      {"empty", [&] { write(upd_, ""); }, upd_.string(), "cannot be read"},
      {"script update of a script",
       [&] {
         // Neither file can be read here, and it is the update that gets named. In the case below
         // the update is readable, so the entry names the installed script instead.
         write(exe_, "#!/bin/sh\nexec sleep 1000\n");
         write(upd_, "#!/bin/sh\nexec sleep 2000\n");
       },
       upd_.string(), "cannot be read"},
      {"program update of a script",
       [&] {
         write(exe_, "#!/bin/sh\nexec sleep 1000\n");
         MakeFile(upd_, "9.0.0.0", "new");
       },
       exe_.string(), "cannot be read"},
  };
  for (const auto& c : cases) {
    fs::remove(upd_);
    MakeFile(exe_, "1.0.0.0", "old");
    c.arrange();
    // Done after the arranging, so that a mode left by the copy or the umask does not become the
    // reason in place of the unreadable content.
    fs::permissions(upd_, fs::perms(0644));
    // Whole contents are compared, as a script has no version record that Marker could read.
    const std::string before = quor::testing::ReadWholeFile(exe_);
    std::string problem;
    EXPECT_NO_THROW(problem = TQuor_Services_Tools::CheckServiceUpdate("Probe")) << c.what;
    EXPECT_EQ(quor::testing::ReadWholeFile(exe_), before) << c.what;
    // The text begins with the update file in every case; which file could not be read follows
    // after it.
    EXPECT_EQ(problem.rfind("Update file " + upd_.string() + " of Probe not installed: ", 0), 0u) << problem;
    EXPECT_NE(problem.find(c.named + " cannot be read: "), std::string::npos) << problem;
  }
}

TEST_F(UpdateTest, AnUpdateCutShortByAFullDiskLeavesTheExecutableWhole) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  MakeFile(exe_, "1.0.0.0", "old");
  MakeFile(upd_, "1.0.0.1", "new");
  fs::permissions(upd_, fs::perms(0644));
  // Half the update's size makes the copy fail midway with "File too large", without needing a
  // disk that is really full.
  const auto limit = static_cast<rlim_t>(fs::file_size(upd_) / 2);
  // The problem names the update, its target and the reason, the same at every try.
  const std::string expected = "Update file " + upd_.string() + " of Probe not installed: it cannot be copied to " +
                               exe_.string() + ": File too large";
  // The size limit holds for the child process only. Its result is 1 when all three tries gave the
  // expected text, or 100, 101 or 102 for the first try that differed.
  const int named = quor::testing::RunInChild({.fileSizeLimit = limit, .user = {}}, [&] {
    for (int i = 0; i < 3; ++i)
      if (TQuor_Services_Tools::CheckServiceUpdate("Probe") != expected) return 100 + i;
    return 1;
  });
  EXPECT_EQ(named, 1);
  EXPECT_EQ(Marker(exe_), "old");
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path() == exe_ || e.path() == upd_) << e.path();
  // This process has no such limit, so the same update goes in at the next check: the failed tries
  // left nothing that stands in its way.
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  EXPECT_EQ(Marker(exe_), "new");
}

// A keeper writes an entry when the problem's text changes: the text is the same for the same
// reason and another for another, and empty without a problem.
TEST_F(UpdateTest, TheProblemsTextChangesOnlyWithItsReason) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  MakeFile(exe_, "1.0.0.0", "old");
  MakeFile(upd_, "9.0.0.0", "new");
  // Builds a step's action instead of changing the mode at once, so that it takes effect when the
  // step's turn comes.
  const auto mode = [&](int m) { return [this, m] { fs::permissions(upd_, fs::perms(m)); }; };
  struct Step {
    const char* what;
    std::function<void()> arrange;
    bool problem;
    bool sameAsBefore;  // the text of the step before
  };
  // The steps build on each other and must stay in this order. When the owner changes, the mode is
  // still 0666, so two reasons hold at once and the owner is the one reported. The last step
  // brings back the first reason; it counts as changed because the text before it was empty.
  const std::vector<Step> steps = {
      {"writable by others", mode(0664), true, false},
      {"the same again", [] {}, true, true},
      {"the same reason", mode(0666), true, true},
      {"another reason", [this] { ASSERT_EQ(::chown(upd_.c_str(), 65534, 65534), 0); }, true, false},
      {"no update", [this] { fs::rename(upd_, dir_ / "aside"); }, false, false},
      {"the first reason anew",
       [this] {
         fs::rename(dir_ / "aside", upd_);
         ASSERT_EQ(::chown(upd_.c_str(), 0, 0), 0);
         fs::permissions(upd_, fs::perms(0664));
       },
       true, false},
  };
  // No result equals this text, so the first step counts as a change.
  std::string before = "(none yet)";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    const std::string problem = TQuor_Services_Tools::CheckServiceUpdate("Probe");
    EXPECT_EQ(problem.empty(), !step.problem);
    EXPECT_EQ(problem == before, step.sameAsBefore) << problem;
    before = problem;
  }
  // The update is newer throughout, yet none of the steps let it in.
  EXPECT_EQ(Marker(exe_), "old");
}

// A program with a window module beside it is updated as a pair, module first, and only with
// the module built with it (the build the program records); what cannot be installed as a pair
// leaves both files as they were, with one entry naming the reason. The files are copies of the
// real programs and modules, so their build ids are real.
TEST_F(UpdateTest, AWindowModuleIsUpdatedWithItsProgram) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  // The module's update replaces ".so" with ".upd"; the ending is not appended.
  const fs::path module = dir_ / "Probe-windows.so", moduleUpd = dir_ / "Probe-windows.upd";
  const std::string program = "Quor_Dorvane", ownModule = "Quor_Dorvane-windows.so",
                    otherModule = "QuorWardmoor-windows.so";
  // arrange runs once the files are in place, so a case can spoil a pair that is otherwise
  // complete. updSource is the program the update is copied from, and only one case changes it.
  struct Case {
    const char* what;
    bool module;
    std::string moduleUpd;  // the module the update is a copy of; empty: none
    std::function<void()> arrange;
    std::string exeAfter, moduleAfter;  // markers; empty: no such file
    const char* reason;                 // in the one entry; null: no entry
    std::string updSource = "Quor_Dorvane";
  };
  // An installed module calls for a module update, and a module update has to match the program
  // update, even where no module is installed yet. Where neither exists, the program is updated
  // alone.
  const std::vector<Case> cases = {
      {"both", true, ownModule, {}, "new", "new module", nullptr},
      {"module update missing", true, "", {}, "old", "old module", "has no update file"},
      {"module update unsafe", true, ownModule, [&] { fs::permissions(moduleUpd, fs::perms(0664)); }, "old",
       "old module", "writable by others"},
      {"module update a link", true, ownModule,
       [&] {
         // The matching module update is moved out of the folder and linked back, so that nothing
         // but the link is wrong with it.
         fs::rename(moduleUpd, root_.Path() / "elsewhere");
         fs::create_symlink(root_.Path() / "elsewhere", moduleUpd);
       },
       "old", "old module", "symbolic link"},
      {"module update another user's", true, ownModule,
       [&] { ASSERT_EQ(::chown(moduleUpd.c_str(), 65534, 65534), 0); }, "old", "old module",
       "belongs to user 65534"},
      // Last time's module update left beside the program, with an update of the program alone.
      {"module update of another build", true, otherModule, {}, "old", "old module", "was not built with"},
      {"module update for a program without a module", true, ownModule, {}, "old", "old module",
       "was not built with", "svc_probe"},
      {"first module", false, ownModule, {}, "new", "new module", nullptr},
      {"first module of another build", false, otherModule, {}, "old", "", "was not built with"},
      {"no module at all", false, "", {}, "new", "", nullptr},
  };
  for (const auto& c : cases) {
    // A link left by an earlier case must go before MakeFile runs, or the copy would be written
    // through it to the file elsewhere.
    for (const auto& p : {module, moduleUpd, root_.Path() / "elsewhere"}) fs::remove(p);
    MakeFile(exe_, "1.0.0.0", "old", program);
    MakeFile(upd_, "1.0.0.1", "new", c.updSource);
    fs::permissions(upd_, fs::perms(0644));
    if (c.module) MakeFile(module, "1.0.0.0", "old module", ownModule);
    if (!c.moduleUpd.empty()) {
      MakeFile(moduleUpd, "1.0.0.1", "new module", c.moduleUpd);
      fs::permissions(moduleUpd, fs::perms(0644));
    }
    if (c.arrange) c.arrange();
    const std::string problem = TQuor_Services_Tools::CheckServiceUpdate("Probe");
    EXPECT_EQ(Marker(exe_), c.exeAfter) << c.what;
    // A module that does not exist is compared as an empty text, so a module that was installed
    // without need would fail the case too.
    EXPECT_EQ(fs::exists(module) ? Marker(module) : "", c.moduleAfter) << c.what;
    if (!c.reason) {
      EXPECT_EQ(problem, "") << c.what;
      continue;
    }
    EXPECT_NE(problem.find(c.reason), std::string::npos) << problem;
    // A refused pair names the module's update file, also when that file is the one missing.
    EXPECT_NE(problem.find("Probe-windows.upd"), std::string::npos) << problem;
  }
}

// A full disk splits no pair: both copies are made before either is put in place, so a copy that
// fails leaves program and module as they were and names what could not be copied; once there
// is room, the next check installs both. The program folder is a small tmpfs of the child's own
// mount namespace.
TEST_F(UpdateTest, AFullDiskLeavesThePairAsItWas) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  const fs::path module = dir_ / "Probe-windows.so", moduleUpd = dir_ / "Probe-windows.upd";
  // The four files are prepared outside the program folder, because the tmpfs mounted there later
  // hides whatever the folder held.
  const fs::path stage = root_.Path() / "stage";
  fs::create_directories(stage);
  MakeFile(stage / exe_.filename(), "1.0.0.0", "old", "Quor_Dorvane");
  MakeFile(stage / upd_.filename(), "1.0.0.1", "new", "Quor_Dorvane");
  MakeFile(stage / module.filename(), "1.0.0.0", "old module", "Quor_Dorvane-windows.so");
  MakeFile(stage / moduleUpd.filename(), "1.0.0.1", "new module", "Quor_Dorvane-windows.so");
  std::uintmax_t used = 0;
  for (const auto& e : fs::directory_iterator(stage)) {
    // The copies made from here take over this mode, so neither update is refused as writable by
    // others.
    fs::permissions(e.path(), fs::perms(0644));
    used += e.file_size();
  }
  const std::uintmax_t exeSize = fs::file_size(stage / exe_.filename()),
                       moduleSize = fs::file_size(stage / module.filename());
  struct Case {
    const char* what;
    std::uintmax_t room;  // besides the four files
    fs::path named, target;
  };
  // The module is copied first. With room for it and half a program, its copy succeeds and the
  // program's fails, so the program's update is named; with room for half a module, the first copy
  // already fails and the module's update is named.
  const std::vector<Case> cases = {
      {"room for the module's copy only", moduleSize + exeSize / 2, upd_, exe_},
      {"room for no copy", moduleSize / 2, moduleUpd, module},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The result is the number of failed checks. 125, 124 and 123 stand apart from that: the mount
    // namespace, the tmpfs or its enlargement could not be set up.
    const int failures = quor::testing::RunInChild({}, [&] {
      int failed = 0;
      // Failures are printed and counted instead of using the test macros, since the child hands
      // back just its return value.
      const auto check = [&](bool ok, const std::string& what) {
        if (!ok) std::fprintf(stderr, "%s: %s\n", c.what, what.c_str());
        failed += ok ? 0 : 1;
      };
      // Unsharing gives the child its own list of mounts, and making them private keeps the tmpfs
      // from spreading to the system's own list.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return 125;
      // With no flags this mounts an empty tmpfs over the folder; with MS_REMOUNT it changes the
      // size of the mounted one and keeps its files. The mode is given because the folder itself
      // is checked for foreign write access.
      const auto mountAt = [&](unsigned long flags, std::uintmax_t size) {
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, options.c_str()) == 0;
      };
      // Pages of slack for the four files' last blocks.
      if (!mountAt(0, used + c.room + 64 * 1024)) return 124;
      for (const auto& e : fs::directory_iterator(stage)) fs::copy_file(e.path(), dir_ / e.path().filename());

      const std::string problem = TQuor_Services_Tools::CheckServiceUpdate("Probe");
      check(problem == "Update file " + c.named.string() + " of Probe not installed: it cannot be copied to " +
                           c.target.string() + ": No space left on device",
            "problem: " + problem);
      check(Marker(exe_) == "old" && Marker(module) == "old module", "the pair was touched");
      std::set<fs::path> left;
      for (const auto& e : fs::directory_iterator(dir_)) left.insert(e.path());
      // Comparing the whole listing also covers the module's copy, which in the first case had
      // succeeded and must be removed again.
      check(left == std::set<fs::path>{exe_, upd_, module, moduleUpd}, "files beside the pair");

      // Both copies lie beside the four files until they are renamed, so the room has to hold all
      // six at once, with some slack.
      if (!mountAt(MS_REMOUNT, used + exeSize + moduleSize + 256 * 1024)) return 123;
      check(TQuor_Services_Tools::CheckServiceUpdate("Probe").empty(), "no install with room");
      check(Marker(exe_) == "new" && Marker(module) == "new module", "the pair was not installed");
      return failed;
    });
    EXPECT_EQ(failures, 0);
  }
}

// An install killed before it put its copies in place leaves them behind under their hidden
// names; the next install removes them, and nothing else. Its kill between the two renames
// leaves the new module beside the old program, which that install completes as well.
TEST_F(UpdateTest, AnInstallRemovesTheCopiesAKilledOneLeftAndNothingElse) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  const fs::path module = dir_ / "Probe-windows.so", moduleUpd = dir_ / "Probe-windows.upd";
  MakeFile(exe_, "1.0.0.0", "old", "Quor_Dorvane");
  MakeFile(upd_, "1.0.0.1", "new", "Quor_Dorvane");
  MakeFile(moduleUpd, "1.0.0.1", "new module", "Quor_Dorvane-windows.so");
  // The module already equals its update while the program is still the old one, just as after a
  // kill between the two renames.
  fs::copy_file(moduleUpd, module);
  for (const auto& p : {upd_, moduleUpd, module}) fs::permissions(p, fs::perms(0644));
  const auto write = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << "left"; };
  // A leftover is a dot, the name of the program or module, ".quor-", and then either exactly six
  // letters or digits, or two numbers joined by a dash.
  const std::vector<std::string> removed = {".Probe.quor-Ab12Cd", ".Probe-windows.so.quor-xyZ789", ".Probe.quor-4711-0"};
  // These miss the pattern narrowly: five or seven characters, a '!', no leading dot, another
  // file's name, an absent number, or a letter within a number. The two ending in Lnk123 and
  // Dir123 do fit it.
  const std::vector<std::string> kept = {".Probe.quor-Ab12C",  ".Probe.quor-Ab12Cd7", ".Probe.quor-Ab12C!",
                                         "Probe.quor-Ab12Cd",  ".Probe.upd.quor-Ab12Cd", ".Other.quor-Ab12Cd",
                                         ".Probe.quor-Lnk123", ".Probe.quor-Dir123", ".Probe-windows.upd.quor-Ab12Cd",
                                         ".Probe.quor-4711-",  ".Probe.quor--0",     ".Probe.quor-47a1-0"};
  for (const auto& name : removed) write(dir_ / name);
  for (const auto& name : kept) {
    // These two are spared for their kind alone: a link and a folder are not the regular files an
    // install leaves behind.
    if (name == ".Probe.quor-Lnk123") fs::create_symlink(exe_, dir_ / name);
    else if (name == ".Probe.quor-Dir123") fs::create_directory(dir_ / name);
    else write(dir_ / name);
  }

  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  EXPECT_EQ(Marker(exe_), "new");
  EXPECT_EQ(Marker(module), "new module");
  // symlink_status looks at the entry itself and does not follow a link, so the kept link counts
  // by its own presence.
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / name))) << name;
}

// With the real program: an update of the pair over an installed program whose module is of
// another build (the state an update of the executable alone left) makes the window mode run.
TEST_F(UpdateTest, AnUpdatedProgramRunsItsWindowModeWithTheUpdatedModule) {
  const fs::path bin = QUOR_BIN_DIR;
  // Without the real programs there is nothing to start, so the test is skipped and does not fail.
  if (!fs::exists(bin / "Quor_Dorvane") || !fs::exists(bin / "QuorWardmoor-windows.so"))
    GTEST_SKIP() << "the programs are not built";
  const fs::path exe = dir_ / "Quor_Dorvane", module = dir_ / "Quor_Dorvane-windows.so";
  plat::ServiceControlManager::Open().CreateService("Dorvane", "Dorvane", exe.string());
  fs::copy_file(bin / "Quor_Dorvane", exe);
  // Another program's module takes the place of the right one, which gives the mismatched pair the
  // test starts from.
  fs::copy_file(bin / "QuorWardmoor-windows.so", module);
  fs::copy_file(bin / "Quor_Dorvane", dir_ / "Quor_Dorvane.upd");
  fs::copy_file(bin / "Quor_Dorvane-windows.so", dir_ / "Quor_Dorvane-windows.upd");
  plat::verinfo::FixedFileInfo fixed;
  // The update is a copy of the very program that is installed; the raised version makes it the
  // newer one.
  plat::ReplaceVersionResource(dir_ / "Quor_Dorvane.upd",
                               plat::BuildVersionRecord(fixed, {{"FileVersion", "99.0.0.0"}}));
  quor::testing::RunOptions o;
  // Emptying these variables leaves the program without a display even on a desktop, so the window
  // mode ends by itself with a message.
  o.env = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};
  auto run = quor::testing::RunProgram({exe.string(), "/CONFIGSERVICE"}, o);
  // The program exits with 1 both before and after the update, so only the error text tells the
  // two apart: first the foreign module is refused, later that hurdle is passed and just the
  // display is missing.
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("\"" + module.string() + "\" was not built with this program"), std::string::npos)
      << run.err;

  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Dorvane"), "");
  run = quor::testing::RunProgram({exe.string(), "/CONFIGSERVICE"}, o);
  EXPECT_EQ(run.exit, 1);
  EXPECT_NE(run.err.find("Keine grafische Oberfläche verfügbar"), std::string::npos) << run.err;
}

// A missing executable is installed from a readable update (a service whose file was lost
// comes back); an update that cannot be read installs nothing. An unknown service raises.
TEST_F(UpdateTest, MissingExecutableIsInstalledFromItsUpdate) {
  plat::ServiceControlManager::Open().CreateService("Probe", "Probe", exe_.string());
  std::ofstream(upd_, std::ios::binary) << "not a program";
  fs::permissions(upd_, fs::perms(0644));
  std::string problem;
  EXPECT_NO_THROW(problem = TQuor_Services_Tools::CheckServiceUpdate("Probe"));
  // With no old program to fall back on, an unreadable update still leaves the place empty.
  EXPECT_FALSE(fs::exists(exe_));
  EXPECT_NE(problem.find(upd_.string() + " cannot be read: "), std::string::npos) << problem;

  MakeFile(upd_, "2.0.0.0", "new");
  // With no earlier executable there is no mode to keep, so the installed file takes the 0755 of
  // the update.
  fs::permissions(upd_, fs::perms(0755));
  EXPECT_EQ(TQuor_Services_Tools::CheckServiceUpdate("Probe"), "");
  EXPECT_EQ(Marker(exe_), "new");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A service that is not registered raises, whereas trouble with an update file comes back as
  // text.
  try {
    (void)TQuor_Services_Tools::CheckServiceUpdate("Unknown");
    ADD_FAILURE();
  } catch (const EQuorServiceException& e) {
    EXPECT_STREQ(e.what(), "Unknown not available");
    EXPECT_STREQ(e.ClassName(), "EQuorServiceException");
  }
}

}  // namespace
