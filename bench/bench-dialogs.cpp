// The dialogs service: filling the history view with a full history (1001 items), and a
// worker's synchronous call into the Qt event loop and back (the path every dialog asked for
// by a thread takes), beside a bare main-thread-queue loop without Qt in the same run.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QMetaObject>

#include "bench/bench_support.h"
#include "platform/thread.h"
#include "ui_components/dialogs.h"
#include "ui_components/history_view.h"
#include "ui_components/ui_application.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MillisSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

constexpr int kRoundTrips = 20000;

// A worker's Synchronize calls served by a main thread that does nothing but pump the queue.
double BareQueueRoundTrips() {
  std::atomic<bool> done{false};
  const auto t0 = SteadyClock::now();
  std::thread worker([&] {
    for (int i = 0; i < kRoundTrips; ++i) quor::plat::Synchronize([] {});
    done = true;
    quor::plat::Queue([] {});
  });
  while (!done) quor::plat::CheckSynchronize(50);
  worker.join();
  quor::plat::CheckSynchronize(0);
  return kRoundTrips / (MillisSince(t0) / 1000.0);
}

// The same calls through the dialogs service's hand-over, served by a Qt event loop.
double DialogRoundTrips() {
  QEventLoop loop;
  const auto t0 = SteadyClock::now();
  std::thread worker([&] {
    for (int i = 0; i < kRoundTrips; ++i) quor::ui::RunDialogOnMainThread([] {});
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
  return kRoundTrips / (MillisSince(t0) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  quor::bench::TempStore store("dialogs");  // start-up writes per-user values
  quor::ui::TQuorApplication app(argc, argv);
  quor::ui::InitUiComponents();
  using quor::ui::Tzk_Dialogs;

  for (int i = 0; i < 1001; ++i)
    Tzk_Dialogs::AddToHistoryStack("Frage " + std::to_string(i),
                                   "Die Verbindung ist gestört.\rSoll sie erneut versucht werden?",
                                   quor::ui::mtConfirmation, {quor::ui::mbYes, quor::ui::mbNo},
                                   quor::ui::mbYes, "", 1, quor::ui::mrYes);
  QWidget owner;
  owner.resize(800, 600);
  auto* view = new quor::ui::THistorieFrame(&owner);
  std::vector<double> fills;
  for (int i = 0; i < 15; ++i) {
    const auto t0 = SteadyClock::now();
    view->Collect();
    fills.push_back(MillisSince(t0));
  }

  const double bare = BareQueueRoundTrips();
  const double dialog = DialogRoundTrips();
  std::printf("history_view_fill_1001_ms: %.2f ms\n", Median(fills));
  std::printf("dialog_sync_roundtrips_per_s: %.0f 1/s\n", dialog);
  std::printf("main_queue_sync_roundtrips_per_s: %.0f 1/s\n", bare);
  std::printf("dialog_sync_vs_main_queue_ratio: %.2f x\n", dialog / bare);
  quor::ui::FinalizeUiComponents();
  return 0;
}
