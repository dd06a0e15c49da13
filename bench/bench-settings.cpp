// Export settings with 1,000 and with 5,000 connections in the store: a full read-only
// snapshot read from the registry after another process (quor-reg) changed a value elsewhere in
// the hive, so that neither this process's copy of the last tree read nor its connections' page
// caches can serve it (settings_load_1000_ms, settings_load_5000_ms: a load that grows with the
// store, not faster, shows in their ratio); with 1,000, the same with the store unchanged since
// the previous snapshot, and the release of a writable snapshot in which one value changed.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "export_service/dorvane_common_settings.h"

extern char** environ;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Adds connections until the store holds `total`.
void FillTo(int total) {
  auto s = quor::GetCommonSettings(false);
  for (int i = s->GetConnections().Count(); i < total; ++i) {
    auto c = s->GetConnections().AddItem();
    c->SetName("Connection " + std::to_string(i));
    c->SetDatabaseFileName("/srv/firebird/db" + std::to_string(i) + ".fdb");
    c->SetUserName("EXPORT");
    c->SetPassword("secret" + std::to_string(i));
    c->SetDidavaExportPath("/srv/export/" + std::to_string(i));
    c->GetRunOnSuccess()->SetFileName("/usr/local/bin/notify");
    for (int p = 0; p < 2; ++p) {
      auto r = c->GetRestPeriods().AddItem();
      r->SetDays(31);
      r->SetStartTime(22.0 / 24);
      r->SetEndTime(6.0 / 24);
    }
  }
  s->Save();
}

// quor-reg sets a value in the hive. Started without copying this process (posix_spawn), as the
// programs that load settings are not forked before a load: a fork would leave each page of
// this process's heap to fault at its first write during the timed load.
bool ChangeInAnotherProcess(int aValue) {
  const std::string program = std::string(QUOR_BIN_DIR) + "/quor-reg";
  const std::string value = std::to_string(aValue);
  const char* argv[] = {program.c_str(), "add", "HKLM\\Software\\BenchTouch", "/v", "Touch", "/t",
                        "REG_DWORD", "/d", value.c_str(), "/f", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Its success line would mix with the figures.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  return rc == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Median of 15 loads, each after quor-reg changed a value elsewhere in the hive; -1 when a load
// found the wrong number of connections or the change failed.
double LoadAfterAnotherProcessChanged(int expected) {
  std::vector<double> loads;
  for (int i = 0; i < 15; ++i) {
    if (!ChangeInAnotherProcess(i)) return -1;
    const auto t0 = std::chrono::steady_clock::now();
    auto s = quor::GetCommonSettings(true);
    loads.push_back(MillisSince(t0));
    if (s->GetConnections().Count() != expected) {
      std::fprintf(stderr, "expected %d connections, got %d\n", expected, s->GetConnections().Count());
      return -1;
    }
  }
  return Median(loads);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quor-bench-settings-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) return 1;
  setenv("QUOR_ROOT", root, 1);
  constexpr int kConnections = 1000;
  FillTo(kConnections);
  const double load1000 = LoadAfterAnotherProcessChanged(kConnections);
  if (load1000 < 0) return 1;

  std::vector<double> cachedLoads;
  for (int i = 0; i < 15; ++i) {
    quor::GetCommonSettings(true);
    const auto t0 = std::chrono::steady_clock::now();
    auto again = quor::GetCommonSettings(true);
    cachedLoads.push_back(MillisSince(t0));
    if (again->GetConnections().Count() != kConnections) return 1;
  }

  std::vector<double> saves;
  for (int i = 0; i < 15; ++i) {
    auto s = quor::GetCommonSettings(false);
    auto c = s->GetConnections()[i * 37 % kConnections];
    c->SetState(c->GetState() ^ 0x10000);
    const auto t0 = std::chrono::steady_clock::now();
    s.reset();
    saves.push_back(MillisSince(t0));
  }

  FillTo(5 * kConnections);
  const double load5000 = LoadAfterAnotherProcessChanged(5 * kConnections);
  if (load5000 < 0) return 1;

  std::printf("settings_load_1000_ms: %.2f ms\n", load1000);
  std::printf("settings_load_5000_ms: %.2f ms\n", load5000);
  std::printf("settings_load_5000_to_1000_ratio: %.2f x\n", load5000 / load1000);
  std::printf("settings_load_1000_unchanged_store_ms: %.2f ms\n", Median(cachedLoads));
  std::printf("settings_save_one_change_ms: %.2f ms\n", Median(saves));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
