// The progress chart offscreen (Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise).
//
//   chart_paint_ms_<mode>: median time of one synchronous repaint of a 500 x 300 chart with 200
//     speed samples, antialiased (gdiplus) and not (gdi).
//   bare_fill_ms: the same repaint of a widget of that size that only fills itself.
//   chart_paint_ratio_<mode>: chart_paint_ms_<mode> / bare_fill_ms.
//   worker_updates_per_s_<forced|unforced>: SetPosition calls per second from a worker thread,
//     each waiting for the main thread, with ForcedUpdate on (a repaint each) and off.
#include "ui_components/progress_chart.h"
#include "ui_components/progress_chart_painters.h"
#include "ui_components/ui_application.h"

#include "bench/bench_support.h"
#include "platform/thread.h"

#include <fmt/format.h>

#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace quor;
using namespace quor::ui;
using Clock = std::chrono::steady_clock;

class BareFill : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
  }
};

// Median milliseconds of one repaint, over batches of 20.
double MedianRepaintMs(QWidget& w) {
  for (int i = 0; i < 10; ++i) w.repaint();
  std::vector<double> batches;
  for (int b = 0; b < 15; ++b) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) w.repaint();
    batches.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 20);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

// 200 committed samples of a speed that rises and falls.
void FillSamples(Tzk_ProgressChart& chart, plat::ManualClock& clock) {
  chart.Reset(false, 0, 1'000'000);
  for (int i = 1; i <= 200; ++i) {
    clock.Advance(std::chrono::milliseconds(200 + static_cast<int>(150 * std::sin(i / 15.0))));
    chart.SetPosition(i * 5000);
  }
}

double WorkerUpdatesPerSecond(Tzk_ProgressChart& chart, bool forced) {
  chart.SetForcedUpdate(forced);
  chart.Reset(false, 0, 1'000'000'000);
  const int n = forced ? 1000 : 50000;
  std::atomic<bool> done{false};
  double seconds = 0;
  std::thread worker([&] {
    const auto t0 = Clock::now();
    for (int i = 1; i <= n; ++i) chart.SetPosition(i);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
  });
  while (!done) plat::CheckSynchronize(10);
  worker.join();
  return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  quor::bench::TempStore store("progress-chart");  // start-up writes per-user values
  QApplication app(argc, argv);
  InitUiComponents();  // registers the painters

  plat::ManualClock clock;
  QWidget host;
  host.resize(500, 300);
  auto* chart = new Tzk_ProgressChart(&host, &clock);
  host.show();
  QApplication::processEvents();
  FillSamples(*chart, clock);
  QWidget& painter = *chart->MainPainterWidget();

  BareFill bare;
  bare.resize(500, 300);
  bare.show();
  QApplication::processEvents();
  const double fill = MedianRepaintMs(bare);

  const struct {
    Tzk_ProgressChart::TDrawMode mode;
    const char* name;
  } modes[] = {{Tzk_ProgressChart::TDrawMode::cdmGDIPlus, "gdiplus"}, {Tzk_ProgressChart::TDrawMode::cdmGDI, "gdi"}};
  for (const auto& m : modes) {
    chart->SetDrawMode(m.mode);
    const double ms = MedianRepaintMs(painter);
    fmt::print("chart_paint_ms_{}: {:.3f} ms\n", m.name, ms);
    fmt::print("chart_paint_ratio_{}: {:.1f} ratio\n", m.name, ms / fill);
  }
  fmt::print("bare_fill_ms: {:.3f} ms\n", fill);

  // The worker's calls wait for the main thread, which runs them here.
  chart->SetDrawMode(Tzk_ProgressChart::TDrawMode::cdmGDIPlus);
  fmt::print("worker_updates_per_s_forced: {:.0f} /s\n", WorkerUpdatesPerSecond(*chart, true));
  fmt::print("worker_updates_per_s_unforced: {:.0f} /s\n", WorkerUpdatesPerSecond(*chart, false));
  delete chart;
  FinalizeUiComponents();
  return 0;
}
