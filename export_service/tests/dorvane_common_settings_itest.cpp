// Another process saves the settings again and again while this one loads them: every snapshot
// must be one save's state, never a connection without its resting periods or half renewed.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "export_service/dorvane_common_settings.h"
#include "export_service/tests/test_root.h"

extern char** environ;

namespace quor {
namespace {

constexpr int kConnections = 20;
constexpr int kSaves = 60;

TEST(SettingsStoreTwoProcesses, ALoadNeverSeesASaveHalfDone) {
  {
    // This state has to be saved before the writer starts, because the first load may run before
    // the writer's first save. No start time is set, so generation 0 reads back as 0.0 further
    // down.
    auto s = GetCommonSettings(false);
    for (int i = 0; i < kConnections; ++i) {
      auto c = s->GetConnections().AddItem();
      c->SetDidavaExportPath("gen0");
      for (int p = 0; p < 3; ++p) {
        auto r = c->GetRestPeriods().AddItem();
        r->SetDays(1);
        r->SetEndTime(0.5);
      }
    }
    s->Save();
  }

  const std::string helper = std::string(QUOR_BIN_DIR) + "/quor_settings_writer";
  const std::string saves = std::to_string(kSaves);
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(saves.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);

  int loads = 0, generationsSeen = 0, lastGeneration = -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (;;) {
    // The writer's exit is sampled before the load, not after it. When it is true, the load that
    // follows sees the last save, so the final check on lastGeneration can demand exactly kSaves.
    const bool writerDone = waitpid(pid, &status, WNOHANG) == pid;
    auto s = GetCommonSettings(true);
    ++loads;
    ASSERT_EQ(s->GetConnections().Count(), kConnections);
    const std::string path = s->GetConnections()[0]->GetDidavaExportPath();
    // Checked before std::stoi, which throws when no digits follow. The first connection's path
    // then sets the generation that everything else in the snapshot must match.
    ASSERT_EQ(path.rfind("gen", 0), 0u) << path;
    const int g = std::stoi(path.substr(3));
    for (const auto& c : s->GetConnections().Items()) {
      ASSERT_EQ(c->GetDidavaExportPath(), path) << "connections of two different saves in one snapshot";
      ASSERT_EQ(c->GetRestPeriods().Count(), 3) << "generation " << g << ": resting periods missing";
      for (const auto& p : c->GetRestPeriods().Items()) {
        // Both fields follow from the generation, so a period of another save shows up. For g = 60
        // the days are 61 and the start is 0.0006; generation 0 has the seeded values instead.
        ASSERT_EQ(p->GetDays(), g == 0 ? 1 : g % 127 + 1) << "generation " << g;
        ASSERT_DOUBLE_EQ(p->GetStartTime(), g == 0 ? 0.0 : g / 100000.0);
      }
    }
    // Counts changes of generation between loads, so many loads of one state count once.
    if (g != lastGeneration) {
      ++generationsSeen;
      lastGeneration = g;
    }
    if (writerDone) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writer did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lastGeneration, kSaves);
  // The loads really ran alongside the saves.
  EXPECT_GT(generationsSeen, 3) << loads << " loads";
  std::printf("%d loads saw %d of %d saves\n", loads, generationsSeen, kSaves);
}

}  // namespace
}  // namespace quor
