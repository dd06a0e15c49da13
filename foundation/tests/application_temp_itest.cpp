// The private temporary folder of real processes: made at start, removed at a normal end and
// through ExitProcessNow, and the folders of killed processes removed by the next start.
#include "foundation/application_utilities.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/process.h"
#include "platform/tests/test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The path is fixed when the tests are built, from QUOR_BIN_DIR. It is also the source of the copy
// that runs under another name in the RZ test.
const std::string kProbe = std::string(QUOR_BIN_DIR) + "/quor_temp_probe";

// One probe process; its report read up to "ready".
class Probe {
 public:
  Probe(std::vector<std::string> args, std::map<std::string, std::string> env,
        const std::string& program = kProbe) {
    // O_CLOEXEC keeps these raw descriptors from passing through exec into a probe started later,
    // which could otherwise hold the pipe of an earlier one open.
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    plat::SpawnOptions o;
    o.argv = {program};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.set_environment = std::move(env);
    o.stdout_fd = p[1];
    o.stderr_fd = p[1];
    // Our copy of the write end is closed right after the start. While it stayed open, read()
    // could not report end of file, and a probe that died early would cost ReadReport its full 30
    // seconds.
    child_ = plat::StartProcess(o);
    ::close(p[1]);
    out_ = p[0];
    ReadReport();
  }
  ~Probe() {
    // A probe still running here, for instance after a failed ASSERT, is killed and reaped, so a
    // test leaves no process behind. One that has ended gets no signal.
    if (child_.Pid() > 0 && !child_.WaitFor(0ms)) Kill();
    ::close(out_);
  }
  std::string operator[](const std::string& key) const {
    auto it = report_.find(key);
    return it == report_.end() ? "<none>" : it->second;
  }
  int Wait() { return plat::ExitCodeOfStatus(child_.Wait()); }
  // Everything the probe wrote, for failure messages.
  const std::string& Output() const { return output_; }
  // SIGKILL cannot be caught, so the probe gets no chance to remove its folder. Waiting afterwards
  // makes sure it has really ended before the test goes on.
  void Kill() {
    child_.Signal(SIGKILL);
    child_.Wait();
  }

 private:
  // Runs once, from the constructor. Reading stops at "ready", at an "error=" text, at end of file
  // or at the deadline, and whatever arrived becomes the report. Lines split at their first '=',
  // so "TEMP=/a=b" gives the key TEMP and the value "/a=b"; "ready" has no '=' and is passed over.
  void ReadReport() {
    std::string buffer;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (buffer.find("ready\n") == std::string::npos && buffer.find("error=") == std::string::npos) {
      // The time left is worked out anew in each round, so output that trickles in cannot stretch
      // the wait beyond 30 seconds in total.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
    output_ = buffer;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = buffer.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string line = buffer.substr(pos, nl - pos);
      const auto eq = line.find('=');
      if (eq != std::string::npos) report_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }

  plat::ChildProcess child_;
  int out_ = -1;
  std::map<std::string, std::string> report_;
  std::string output_;
};

std::vector<fs::path> GuidFolders(const fs::path& base) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(base))
    if (plat::IsGUIDText(e.path().filename().string())) out.push_back(e.path());
  return out;
}

TEST(ApplicationTempFolder, PrivateFolderLivesExactlyAsLongAsItsProcess) {
  // Both ways of ending must clean up. The base comes from /TEMP: while TMP names a different
  // folder, which shows that the parameter wins and that ORIGIN_TEMP keeps the former TMP.
  for (const std::string mode : {"exit", "exitnow"}) {
    testing::TempDir base, tmp;
    Probe probe({mode, "/TEMP:" + base.Path().string()},
                {{"TMP", tmp.Path().string()}, {"ORIGIN_TEMP", ""}});
    const fs::path folder = probe["folder"];
    // The folder text ends in a slash: for "/b/{GUID}/" the first parent_path() only drops the
    // slash, giving "/b/{GUID}", and the second gives "/b".
    ASSERT_EQ(folder.parent_path().parent_path(), base.Path()) << mode << "\n" << probe.Output();
    EXPECT_TRUE(plat::IsGUIDText(folder.parent_path().filename().string()));
    EXPECT_EQ(probe["TEMP"], folder.string());
    EXPECT_EQ(probe["TMP"], folder.string());
    EXPECT_EQ(probe["TMPDIR"], folder.string());
    EXPECT_EQ(probe["ORIGIN_TEMP"], tmp.Path().string());
    const fs::path file = probe["file"];
    EXPECT_EQ(file.parent_path(), folder.parent_path());
    EXPECT_EQ(file.extension(), ".quortmp");
    EXPECT_EQ(probe["filemode"], "600");
    EXPECT_EQ(probe["foldermode"], "700");
    EXPECT_EQ(probe.Wait(), 0) << mode << "\n" << probe.Output();
    EXPECT_FALSE(fs::exists(folder)) << mode << "\n" << probe.Output();
    EXPECT_TRUE(GuidFolders(base.Path()).empty()) << mode;
  }
}

TEST(ApplicationTempFolder, OriginTempWinsOverAnInheritedPrivateTemp) {
  testing::TempDir origin, parents;
  // TMP and TEMP look as they would when inherited from a parent that already has a private
  // folder. Were they used as the base, the new folder would sit inside the parent's and go with
  // it; hence parents must stay empty.
  Probe probe({"exit"}, {{"ORIGIN_TEMP", origin.Path().string()},
                         {"TMP", parents.Path().string()},
                         {"TEMP", parents.Path().string()}});
  const fs::path folder = probe["folder"];
  EXPECT_EQ(folder.parent_path().parent_path(), origin.Path()) << probe["error"];
  EXPECT_EQ(probe["ORIGIN_TEMP"], origin.Path().string());
  EXPECT_EQ(probe["TMP"], folder.string());
  EXPECT_EQ(probe["foldermode"], "700");
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_TRUE(fs::is_empty(parents.Path()));
}

TEST(ApplicationTempFolder, NextStartRemovesTheFoldersOfKilledProcessesOnly) {
  testing::TempDir base;
  const std::map<std::string, std::string> env{{"TMP", base.Path().string()}, {"ORIGIN_TEMP", ""}};
  Probe killed({"wait"}, env);
  const fs::path killedFolder = fs::path(killed["folder"]).parent_path();
  // The second probe has to start before the first is killed. Started afterwards, it would itself
  // remove the folder, and the check that the folder outlives its process would fail.
  Probe live({"wait"}, env);
  const fs::path liveFolder = fs::path(live["folder"]).parent_path();
  killed.Kill();
  ASSERT_TRUE(fs::exists(killedFolder));
  ASSERT_TRUE(fs::exists(liveFolder));

  Probe next({"exit"}, env);
  EXPECT_EQ(next.Wait(), 0);
  EXPECT_FALSE(fs::exists(killedFolder));
  EXPECT_TRUE(fs::exists(liveFolder));
  EXPECT_TRUE(fs::exists(live["file"]));
  live.Kill();
}

TEST(ApplicationTempFolder, ProgramsNamedRZWorkInTheBaseFolder) {
  testing::TempDir base, bin;
  const fs::path program = bin.Path() / "RZ_probe";
  fs::copy_file(kProbe, program);
  Probe probe({"exit"}, {{"TMP", base.Path().string()}, {"ORIGIN_TEMP", ""}}, program.string());
  // Under this name the probe gets no GUID folder and works in the base itself, so its end may
  // delete its listed file but must leave the base standing.
  EXPECT_EQ(probe["folder"], base.Path().string() + "/") << probe["error"];
  EXPECT_EQ(probe.Wait(), 0);
  EXPECT_TRUE(fs::exists(base.Path()));
  EXPECT_TRUE(GuidFolders(base.Path()).empty());
  EXPECT_FALSE(fs::exists(probe["file"]));  // listed files still go
}

TEST(ApplicationParams, ProcessAffinityMaskFromTheStartParameters) {
  testing::TempDir base;
  const std::map<std::string, std::string> env{{"TMP", base.Path().string()}, {"ORIGIN_TEMP", ""}};
  const std::string unbound = Probe({"exit"}, env)["affinity"];
  ASSERT_NE(unbound, "<none>");
  // The mask is hexadecimal text: "e" is 14, whose lowest bit is 0, so CPU 0 is not available and
  // mask 1 could not be set.
  if ((std::stoul(unbound, nullptr, 16) & 1) == 0) GTEST_SKIP() << "CPU 0 is not ours: " << unbound;
  struct Case {
    // The parameter name is matched in either case and blanks around the number are accepted.
    // Text, a negative number and zero leave the inherited mask as it was.
    std::string param, affinity;
  } cases[] = {{"/PROCESSAFFINITYMASK:1", "1"}, {"/processaffinitymask: 1 ", "1"},
               {"/PROCESSAFFINITYMASK:x", unbound}, {"/PROCESSAFFINITYMASK:-1", unbound},
               {"/PROCESSAFFINITYMASK:0", unbound}};
  for (const auto& c : cases) {
    Probe probe({"exit", c.param}, env);
    EXPECT_EQ(probe["affinity"], c.affinity) << c.param << "\n" << probe.Output();
    EXPECT_EQ(probe.Wait(), 0);
  }
}

}  // namespace
}  // namespace quor
