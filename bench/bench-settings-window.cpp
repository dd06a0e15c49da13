// The export settings window offscreen with 1,000 connections: from the start to the shown
// window, switching the shown connection (its edits applied, the inspector rebound and its rows
// painted), and the close that saves one changed value.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>

#include "bench/bench_support.h"
#include "export_service/dorvane_common_settings.h"
#include "export_settings/settings_window.h"
#include "ui_components/ui_application.h"

namespace {

using quor::bench::Clock;

double MillisSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Takes its own copy of the samples, so sorting leaves the caller's order alone. For an even count
// it returns the upper middle value: with 100 samples, index 50, the 51st smallest. The vector
// must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Renames whichever connection the inspector is bound to at the moment, through the model's edit
// role in column 1, so the change takes the path of an edit in the grid and stays with the window
// to save.
void SetName(quor::TQuor_Dorvane_Settings& w, const QString& name) {
  quor::ui::TInspectorModel& m = w.ConnectionInspector().Model();
  for (quor::ui::TInspectorItem* it : m.AllItems())
    if (it->Name() == "ConnectionName") m.setData(m.IndexOf(it, 1), name, Qt::EditRole);
}

}  // namespace

int main(int argc, char** argv) {
  quor::bench::TempStore store("settings-window");
  // Qt picks its platform plugin when the application object is constructed, so this must come
  // first. A value already in the environment wins.
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  {
    quor::IDorvane_Common_SettingsPtr s = quor::GetCommonSettings(false);
    for (int i = 0; i < 1000; ++i) s->GetConnections().AddItem()->SetName("Verbindung " + std::to_string(i));
    s->Save();
  }
  quor::ui::TQuorApplication app(argc, argv);
  quor::ui::InitUiComponents();
  {
    const auto t0 = Clock::now();
    quor::TQuor_Dorvane_Settings w;
    w.show();
    QApplication::processEvents();
    w.repaint();
    std::printf("window_open_1000_ms: %.1f ms\n", MillisSince(t0));

    std::vector<double> switches;
    for (int i = 1; i <= 100; ++i) {
      // Done before the clock starts, so the typing is not timed but the switch below finds an
      // edit pending.
      SetName(w, QStringLiteral("Umbenannt %1").arg(i));
      const auto t1 = Clock::now();
      w.ConnectionsCombo().setCurrentIndex(i);
      w.SelectConnection(i);
      w.ConnectionInspector().viewport()->repaint();
      switches.push_back(MillisSince(t1));
    }
    std::printf("connection_switch_ms: %.2f ms\n", Median(switches));
    w.close();  // saves the renames
  }
  {
    quor::TQuor_Dorvane_Settings w;
    w.show();
    QApplication::processEvents();
    SetName(w, QStringLiteral("Nur eine Änderung"));
    const auto t0 = Clock::now();
    w.close();
    std::printf("close_save_one_change_ms: %.2f ms\n", MillisSince(t0));
    // The figure is already printed; the exit code tells the caller that the save behind it
    // failed.
    if (w.SaveFailed()) return 1;
  }
  quor::ui::FinalizeUiComponents();
  return 0;
}
