// Triggered threads: how soon a record written by another process starts a pass, and what
// idle triggered threads cost.
//
//   trigger_latency_p50_ms / trigger_latency_p99_ms: from starting `quor-eventlog write` to
//     the start of the pass it causes (process start included), over 200 records.
//   trigger_idle_cpu_percent: CPU time of this process (of one core) over 30 s with 50 idle
//     triggered threads, each with an interval trigger and an event-log trigger.
#include "export_service/custom_thread.h"

#include "platform/process.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class BenchThread : public TQuor_Dorvane_CustomThread {
 public:
  explicit BenchThread(std::uint32_t intervalMSec) : TQuor_Dorvane_CustomThread(nullptr), FInterval(intervalMSec) {}
  ~BenchThread() override {
    TThread::Terminate();
    if (Started()) WaitFor();
  }

  // Waits for the pass after `seen` passes; its start time, or nothing within the limit.
  bool WaitForPass(int seen, Clock::time_point& start) {
    std::unique_lock<std::mutex> lock(FMutex);
    if (!FCv.wait_for(lock, std::chrono::seconds(5), [&] { return FPasses > seen; })) return false;
    start = FLastPass;
    return true;
  }
  int Passes() {
    std::lock_guard<std::mutex> lock(FMutex);
    return FPasses;
  }
  std::atomic<bool> ready{false};

 protected:
  void ActiveChanged(bool) override {}
  void InternalExecute() override {
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(FMutex);
    ++FPasses;
    FLastPass = now;
    FCv.notify_all();
  }
  void CreateTriggers() override {
    FEventLogTrigger = std::make_unique<TServiceEventLogTrigger>(this);
    FEventLogTrigger->SetEventSource("Bench_Trigger");
    FEventLogTrigger->SetEventID(9001);
    FEventLogTrigger->SetEventTypes({TEventLogNotificationType::eltErrorType});
    FEventLogTrigger->SetEnabled(true);
    FIntervalTrigger = std::make_unique<TServiceIntervalTrigger>(this);
    FIntervalTrigger->SetIntervalMSec(FInterval);
    FIntervalTrigger->SetEnabled(true);
    ready = true;
  }
  void FreeTriggers() override {
    FIntervalTrigger.reset();
    FEventLogTrigger.reset();
  }

 private:
  const std::uint32_t FInterval;
  std::unique_ptr<TServiceEventLogTrigger> FEventLogTrigger;
  std::unique_ptr<TServiceIntervalTrigger> FIntervalTrigger;
  std::mutex FMutex;
  std::condition_variable FCv;
  int FPasses = 0;
  Clock::time_point FLastPass;
};

void WaitReady(BenchThread& t) {
  while (!t.ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quor-bench-trigger-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  fs::path root = pattern;
  setenv("QUOR_ROOT", root.c_str(), 1);
  const std::string tool = std::string(QUOR_BIN_DIR) + "/quor-eventlog";
  const std::uint32_t kHour = 3600 * 1000;

  // Latency: one triggered thread, records from another process one at a time.
  {
    BenchThread t(kHour);
    t.Start();
    WaitReady(t);
    Clock::time_point dummy;
    t.WaitForPass(0, dummy);  // the interval trigger's first firing
    std::vector<double> latencies;
    const int kRecords = 200;
    for (int i = 0; i < kRecords; ++i) {
      int seen = t.Passes();
      auto start = Clock::now();
      quor::plat::SpawnOptions o;
      o.argv = {tool, "write", "--source", "Bench_Trigger", "--type", "Error", "--id", "9001", "bench record"};
      auto child = quor::plat::StartProcess(o);
      Clock::time_point pass;
      bool woke = t.WaitForPass(seen, pass);
      child.Wait();
      latencies.push_back(woke ? std::chrono::duration<double, std::milli>(pass - start).count() : 5000.0);
    }
    fmt::print("trigger_latency_p50_ms: {:.1f} ms\n", Percentile(latencies, 50));
    fmt::print("trigger_latency_p99_ms: {:.1f} ms\n", Percentile(latencies, 99));
  }

  // Idle cost: 50 triggered threads, each with an interval and an event-log trigger.
  {
    std::vector<std::unique_ptr<BenchThread>> threads;
    for (int i = 0; i < 50; ++i) {
      threads.push_back(std::make_unique<BenchThread>(kHour));
      threads.back()->Start();
    }
    for (auto& t : threads) {
      WaitReady(*t);
      Clock::time_point first;
      t->WaitForPass(0, first);  // the interval trigger's first firing
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    const double cpu0 = ProcessCpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double cpu = ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    fmt::print("trigger_idle_cpu_percent: {:.3f} %\n", cpu / wall * 100.0);
    threads.clear();
  }
  fs::remove_all(root);
  return 0;
}
