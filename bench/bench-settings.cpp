// Export settings with 1,000 connections in the store: a full read-only snapshot read from the
// registry (a change elsewhere in the hive before each one, so the process's copy of the last
// tree read cannot serve it), the same with the store unchanged since the previous snapshot,
// and the release of a writable snapshot in which one value changed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "export_service/dorvane_common_settings.h"
#include "platform/registry.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MillisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/quor-bench-settings-XXXXXX";
  const char* root = mkdtemp(tmpl);
  if (!root) return 1;
  setenv("QUOR_ROOT", root, 1);
  constexpr int kConnections = 1000;
  {
    auto s = quor::GetCommonSettings(false);
    for (int i = 0; i < kConnections; ++i) {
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

  using namespace quor::plat;
  RegistryKey elsewhere;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS, elsewhere) != ERROR_SUCCESS) return 1;
  std::vector<double> loads, cachedLoads;
  for (int i = 0; i < 15; ++i) {
    const std::uint8_t touch[4] = {static_cast<std::uint8_t>(i), 0, 0, 0};
    if (elsewhere.SetValue("BenchTouch", REG_DWORD, touch) != ERROR_SUCCESS) return 1;
    auto t0 = std::chrono::steady_clock::now();
    auto s = quor::GetCommonSettings(true);
    loads.push_back(MillisSince(t0));
    if (s->GetConnections().Count() != kConnections) {
      std::fprintf(stderr, "expected %d connections, got %d\n", kConnections, s->GetConnections().Count());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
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

  std::printf("settings_load_1000_ms: %.2f ms\n", Median(loads));
  std::printf("settings_load_1000_unchanged_store_ms: %.2f ms\n", Median(cachedLoads));
  std::printf("settings_save_one_change_ms: %.2f ms\n", Median(saves));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
