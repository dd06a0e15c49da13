// Watchdog figures, with the real QuorWardmoor program and real service processes under a
// private machine store:
//   restart_latency_p50_ms / _p99_ms: from SIGKILL of a monitored service to its new process
//     reporting running, over 60 kills at random phases of the keeper's one-second check;
//   watchdog_idle_cpu_percent / watchdog_idle_rss_mb: the watchdog process with 50 monitored
//     services running, over 60 seconds.
#include "foundation/service_helper.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/service_control.h"

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quor;
using namespace std::chrono;
namespace fs = std::filesystem;

const fs::path kBin = QUOR_BIN_DIR;

int RunProgram(const std::vector<std::string>& argv) {
  plat::SpawnOptions o;
  o.argv = argv;
  auto child = plat::StartProcess(o);
  return plat::ExitCodeOfStatus(child.Wait());
}

plat::ServiceStatus Status(const std::string& name) {
  return plat::ServiceControlManager::Open().OpenService(name).QueryStatus();
}

template <typename Cond>
bool WaitUntil(Cond cond, milliseconds limit, milliseconds step = milliseconds(2)) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// utime + stime of a process in clock ticks.
long long CpuTicks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

double RssMb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

struct Root {
  fs::path path;
  Root() {
    std::string t = (fs::temp_directory_path() / "bench-watchdog-XXXXXX").string();
    path = ::mkdtemp(t.data());
    ::setenv("QUOR_ROOT", path.c_str(), 1);
    fs::create_directories(path / "bin");
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Installs `count` test services, lists them for monitoring and starts the watchdog.
std::vector<std::string> Setup(const Root& root, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const std::string name = fmt::format("BenchSvc{:02}", i);
    const fs::path exe = root.path / "bin" / name;
    fs::copy_file(kBin / "wardmoor_test_service", exe);
    plat::ServiceControlManager::Open().CreateService(name, name, exe.string());
    TQuor_Services_ServiceHelper::RegisterMonitoredService(
        name, plat::GUIDToString(plat::CreateGUID()), 1, 0);
    names.push_back(name);
  }
  const std::string wardmoor = (kBin / "QuorWardmoor").string();
  if (RunProgram({wardmoor, "/INSTALL", "/SILENT"}) != 0 || RunProgram({wardmoor, "/START"}) != 0)
    throw std::runtime_error("QuorWardmoor could not be installed or started");
  for (const auto& n : names)
    if (!WaitUntil([&] { return Status(n).CurrentState == plat::SERVICE_RUNNING; }, seconds(60)))
      throw std::runtime_error(n + " did not start");
  return names;
}

void Teardown(const std::vector<std::string>& names) {
  RunProgram({(kBin / "QuorWardmoor").string(), "/STOP"});
  WaitUntil([] { return Status("Quor_Wardmoor").ProcessId == 0; }, seconds(120), milliseconds(50));
  for (const auto& n : names) {
    auto pid = Status(n).ProcessId;
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // The services' monitors record the end in the store; let them finish before it goes.
  std::this_thread::sleep_for(milliseconds(300));
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

void RestartLatency() {
  Root root;
  auto names = Setup(root, 1);
  const std::string& name = names.front();
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> phase(0, 1000);
  std::vector<double> ms;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(milliseconds(phase(rng)));
    const auto pid = Status(name).ProcessId;
    if (pid == 0) throw std::runtime_error(name + " is not running");
    const auto t0 = steady_clock::now();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (!WaitUntil(
            [&] {
              auto s = Status(name);
              return s.CurrentState == plat::SERVICE_RUNNING && s.ProcessId != 0 && s.ProcessId != pid;
            },
            seconds(30)))
      throw std::runtime_error("the service was not restarted");
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  Teardown(names);
  std::printf("restart_latency_p50_ms: %.1f ms\n", Percentile(ms, 50));
  std::printf("restart_latency_p99_ms: %.1f ms\n", Percentile(ms, 99));
}

void Idle() {
  Root root;
  auto names = Setup(root, 50);
  const auto pid = static_cast<pid_t>(Status("Quor_Wardmoor").ProcessId);
  std::this_thread::sleep_for(seconds(2));  // settle
  const long long c0 = CpuTicks(pid);
  const auto t0 = steady_clock::now();
  double rss = 0;
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(seconds(1));
    if (!plat::IsProcessRunning(pid)) {
      const auto s = Status("Quor_Wardmoor");
      throw std::runtime_error(fmt::format("the watchdog ended during the measurement (state {}, "
                                           "exit code {})", s.CurrentState, s.Win32ExitCode));
    }
    rss = std::max(rss, RssMb(pid));
  }
  const long long c1 = CpuTicks(pid);
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(c1 - c0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  Teardown(names);
  std::printf("watchdog_idle_cpu_percent: %.3f %%\n", 100.0 * cpu / wall);
  std::printf("watchdog_idle_rss_mb: %.1f MB\n", rss);
}

}  // namespace

int main() {
  try {
    RestartLatency();
    Idle();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-watchdog: %s\n", e.what());
    return 1;
  }
}
