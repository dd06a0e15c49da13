// Test helper: saves the export settings again and again, each save changing every
// connection's export path and resting periods to the next generation.
//
//   quor_settings_writer <saves>
//
// Generation g: export path "gen<g>", three periods with days (g % 127) + 1 and start g/100000.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "export_service/dorvane_common_settings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quor_settings_writer <saves>\n");
    return 2;
  }
  const int saves = std::atoi(argv[1]);
  try {
    for (int g = 1; g <= saves; ++g) {
      auto s = quor::GetCommonSettings(false);
      for (const auto& c : s->GetConnections().Items()) {
        c->SetDidavaExportPath("gen" + std::to_string(g));
        auto& periods = c->GetRestPeriods();
        periods.Clear();
        for (int i = 0; i < 3; ++i) {
          auto p = periods.AddItem();
          p->SetDays(static_cast<std::uint8_t>(g % 127 + 1));
          p->SetStartTime(g / 100000.0);
          p->SetEndTime(0.5);
        }
      }
      s->Save();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quor_settings_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
