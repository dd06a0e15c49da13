// Watchdog figures, with the real QuorWardmoor program and real service processes under a
// private machine store:
//   restart_latency_p50_ms / _p99_ms: from SIGKILL of a monitored service that has run at least
//     two seconds to the moment its new process exists (its fork, as the kernel's process
//     events report it; without them, the new process's first step in main), over 40 kills at
//     random phases;
//   restart_to_running_p50_ms: from the same kill to the new process's status RUNNING;
//   spawn_baseline_ms / restart_baseline_p50_ms / _p99_ms: this machine's floor, to judge the
//     two figures above by: the median wall time of posix_spawn of /bin/true to its reap; and
//     the restart latency, measured the same way, of a bare supervisor in this process (a
//     thread that waits on its child's pidfd, reaps it and posix_spawns it again, recording
//     nothing) of the same service program, over 40 kills (the time a killed process takes to
//     end grows with its threads and memory, and is no part of the supervisor's work); beside
//     it restart_baseline_sleep_p50_ms, the same supervisor of /bin/sleep;
//   crash_loop_starts_per_s: starts of a service that ends at once, over 10 seconds;
//   watchdog_idle_wakeups_per_s: context switches of all the watchdog's threads with 20
//     monitored services running, over 30 seconds (each wake-up of a sleeping thread is one);
//   watchdog_idle_cpu_percent / watchdog_idle_rss_mb: the same process over the same time;
//   watchdog_tree_pss_mb: with the same 20 services, the proportional set size of the watchdog,
//     its ready monitor and every service's monitor (the processes descended from the watchdog,
//     as the kernel's process events report their forks, less the services themselves);
//     beside it watchdog_pss_mb (the watchdog alone; its files' share depends on who else maps
//     them) and watchdog_pss_anon_mb (its own memory), watchdog_threads and monitor_pss_kb (the
//     median of the 20 services' monitors, each the parent of its service's process);
//   overview_open_ms: the overview window with 50 list entries built, shown and painted
//     offscreen (each row reads its executable's version record and its service's description),
//     median of 15 openings (goal: at most 500), printed beside overview_list_load_ms (the
//     list's read-only snapshot alone) as overview_open_to_list_load_ratio.
#include "foundation/common_settings.h"
#include "foundation/service_helper.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "ui_components/ui_application.h"
#include "watchdog/ui/overview_form.h"

#include <QApplication>

#include <fmt/format.h>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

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

long long MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// The fields of /proc/<pid>/stat from the third (the state) on; empty when it has gone.
std::istringstream StatFields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string s((std::istreambuf_iterator<char>(in)), {});
  const auto close = s.rfind(')');
  return std::istringstream(close == std::string::npos ? std::string() : s.substr(close + 2));
}

// utime + stime of a process in clock ticks.
long long CpuTicks(pid_t pid) {
  std::istringstream rest = StatFields(pid);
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

// Voluntary and involuntary context switches of every thread of a process.
long long ContextSwitches(pid_t pid) {
  long long sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        sum += std::stoll(line.substr(line.find(':') + 1));
  }
  return sum;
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

// Test services under the names given, listed for monitoring, and the watchdog started; waits
// until each is running unless `waitRunning` is false. A service's starts are noted in
// <root>/bin/<name>.starts. Everything is stopped and the store removed at the end, also when
// the measurement fails.
struct Rig {
  Root root;
  std::vector<std::string> names;
  Rig(std::vector<std::string> aNames, bool waitRunning = true);
  ~Rig() { Stop(); }
  void Stop() noexcept {
    try {
      Teardown(names);
    } catch (const std::exception&) {
    }
  }
  fs::path StartsFile(const std::string& name) const { return root.path / "bin" / (name + ".starts"); }
};

Rig::Rig(std::vector<std::string> aNames, bool waitRunning) : names(std::move(aNames)) {
  try {
    for (const auto& name : names) {
      const fs::path exe = root.path / "bin" / name;
      fs::copy_file(kBin / "wardmoor_test_service", exe);
      std::ofstream(exe.string() + ".starts");
      plat::ServiceControlManager::Open().CreateService(name, name, exe.string());
      TQuor_Services_ServiceHelper::RegisterMonitoredService(
          name, plat::GUIDToString(plat::CreateGUID()), 1, 0);
    }
    const std::string wardmoor = (kBin / "QuorWardmoor").string();
    if (RunProgram({wardmoor, "/INSTALL", "/SILENT"}) != 0 || RunProgram({wardmoor, "/START"}) != 0)
      throw std::runtime_error("QuorWardmoor could not be installed or started");
    if (!waitRunning) return;
    for (const auto& n : names)
      if (!WaitUntil([&] { return Status(n).CurrentState == plat::SERVICE_RUNNING; }, seconds(60)))
        throw std::runtime_error(n + " did not start");
  } catch (...) {
    Stop();
    throw;
  }
}

std::vector<long long> Starts(const fs::path& file) {
  std::ifstream in(file);
  std::vector<long long> r;
  long long v;
  while (in >> v) r.push_back(v);
  return r;
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// Wakes on every change below the service status folder and the starts file, so the bench
// polls nothing while it waits.
class Watch {
 public:
  Watch(const fs::path& a, const fs::path& b) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    ::inotify_add_watch(fd_, a.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
    ::inotify_add_watch(fd_, b.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
  }
  ~Watch() { ::close(fd_); }
  // Waits at most `ms` for an event and drains the queue.
  void Wait(int ms) {
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, ms);
    char buf[4096];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }
  }

 private:
  int fd_;
};

// Fork times (CLOCK_MONOTONIC) of new processes, read from the kernel's process events
// connector by a thread of its own; Available() is false where the connector is refused.
class ForkTimes {
 public:
  ForkTimes() : fd_(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR)) {
    if (fd_ < 0) return;
    const int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = CN_IDX_PROC;
    alignas(nlmsghdr) char req[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* hdr = reinterpret_cast<nlmsghdr*>(req);
    hdr->nlmsg_len = sizeof req;
    hdr->nlmsg_type = NLMSG_DONE;
    auto* msg = static_cast<cn_msg*>(NLMSG_DATA(hdr));
    msg->id = {CN_IDX_PROC, CN_VAL_PROC};
    msg->len = sizeof(proc_cn_mcast_op);
    *reinterpret_cast<proc_cn_mcast_op*>(msg->data) = PROC_CN_MCAST_LISTEN;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    reader_ = std::thread([this] { Read(); });
  }
  ~ForkTimes() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Available() const { return fd_ >= 0; }
  // Waits, without running meanwhile, until a fork later than `t0` (MonotonicNs) has been read,
  // at most `limit`: a measuring loop that polls files right after its kill takes the CPU from
  // the processes it measures.
  void WaitForForkAfter(long long t0, milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    newest_.wait_for(l, limit, [&] { return last_ > t0; });
  }
  // The fork of process `pid`; waits up to a second for its event to be read.
  std::optional<long long> Of(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> l(m_);
        auto it = forks_.find(pid);
        if (it != forks_.end()) return it->second;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return std::nullopt;
  }
  // The processes forked, directly or through others, from `ancestor` since this began.
  std::vector<pid_t> DescendantsOf(pid_t ancestor) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<pid_t> r;
    for (const auto& [child, parent] : parents_) {
      for (pid_t p = parent; p > 0;) {
        if (p == ancestor) {
          r.push_back(child);
          break;
        }
        auto it = parents_.find(p);
        p = it == parents_.end() ? 0 : it->second;
      }
    }
    return r;
  }

 private:
  void Read() {
    alignas(nlmsghdr) char buf[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got <= 0) continue;
      int n = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        const auto* msg = static_cast<const cn_msg*>(NLMSG_DATA(h));
        const auto* ev = reinterpret_cast<const proc_event*>(msg->data);
        if (ev->what != proc_event::PROC_EVENT_FORK) continue;
        if (ev->event_data.fork.child_pid != ev->event_data.fork.child_tgid) continue;  // a thread
        std::lock_guard<std::mutex> l(m_);
        forks_[ev->event_data.fork.child_pid] = static_cast<long long>(ev->timestamp_ns);
        parents_[ev->event_data.fork.child_pid] = ev->event_data.fork.parent_tgid;
        last_ = std::max(last_, static_cast<long long>(ev->timestamp_ns));
        newest_.notify_all();
      }
    }
  }

  int fd_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<pid_t, long long> forks_;
  std::map<pid_t, pid_t> parents_;
  long long last_ = 0;
  std::condition_variable newest_;
};

void RestartLatency() {
  const std::string name = "BenchSvc";
  Rig rig({name});
  const fs::path starts = rig.StartsFile(name);
  Watch watch(rig.root.path / "services", rig.root.path / "bin");
  ForkTimes forks;
  if (!forks.Available())
    std::fprintf(stderr, "bench-watchdog: no process events; restart latency is taken at main\n");
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> phase(0, 1000);
  std::vector<double> toStart, toRunning;
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(milliseconds(2000 + phase(rng)));
    const auto pid = Status(name).ProcessId;
    if (pid == 0) throw std::runtime_error(name + " is not running");
    const std::size_t before = Starts(starts).size();
    const long long t0 = MonotonicNs();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    if (forks.Available()) forks.WaitForForkAfter(t0, seconds(5));
    long long started = 0, running = 0;
    std::uint32_t newPid = 0;
    while (MonotonicNs() - t0 < 30'000'000'000LL && (started == 0 || running == 0)) {
      if (started == 0) {
        auto s = Starts(starts);
        if (s.size() > before) started = s[before];
      }
      if (running == 0) {
        auto st = Status(name);
        if (st.CurrentState == plat::SERVICE_RUNNING && st.ProcessId != 0 && st.ProcessId != pid) {
          running = MonotonicNs();
          newPid = st.ProcessId;
        }
      }
      if (started == 0 || running == 0) watch.Wait(100);
    }
    if (started == 0 || running == 0) throw std::runtime_error("the service was not restarted");
    if (forks.Available()) {
      const auto forked = forks.Of(static_cast<pid_t>(newPid));
      if (!forked) throw std::runtime_error("no fork event of the new process");
      started = *forked;
    }
    toStart.push_back(static_cast<double>(started - t0) / 1e6);
    toRunning.push_back(static_cast<double>(running - t0) / 1e6);
  }
  std::printf("restart_latency_p50_ms: %.2f ms\n", Percentile(toStart, 50));
  std::printf("restart_latency_p99_ms: %.2f ms\n", Percentile(toStart, 99));
  std::printf("restart_to_running_p50_ms: %.2f ms\n", Percentile(toRunning, 50));
}

// posix_spawn of `argv` (a path); -1 on failure.
pid_t Spawn(const std::vector<const char*>& argv) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
    return -1;
  return pid;
}

// A supervisor with nothing of ours in it: waits on its child's pidfd, reaps it and starts it
// again at once. The current child's id is in Pid().
class BareSupervisor {
 public:
  explicit BareSupervisor(std::vector<std::string> aArgv) : args_(std::move(aArgv)) {
    for (const auto& a : args_) argv_.push_back(a.c_str());
    argv_.push_back(nullptr);
    pid_ = Spawn(argv_);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (pid_ <= 0) throw std::runtime_error(args_[0] + " cannot be started");
    thread_ = std::thread([this] { Run(); });
  }
  ~BareSupervisor() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    const pid_t last = pid_.load();
    ::kill(last, SIGKILL);
    ::waitpid(last, nullptr, 0);
    ::close(wake_);
  }
  pid_t Pid() const { return pid_.load(); }

 private:
  void Run() {
    while (true) {
      const pid_t child = pid_.load();
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      while (::poll(p, 2, -1) < 0 && errno == EINTR) {
      }
      ::close(fd);
      if (p[1].revents) return;
      ::waitpid(child, nullptr, 0);
      pid_.store(Spawn(argv_));
    }
  }

  std::vector<std::string> args_;
  std::vector<const char*> argv_;
  std::atomic<pid_t> pid_;
  int wake_;
  std::thread thread_;
};

void SpawnBaseline() {
  std::vector<double> spawn;
  for (int i = 0; i < 51; ++i) {
    const auto t0 = steady_clock::now();
    const pid_t pid = Spawn({"/bin/true", nullptr});
    if (pid < 0) throw std::runtime_error("/bin/true cannot be started");
    ::waitpid(pid, nullptr, 0);
    if (i > 0) spawn.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::printf("spawn_baseline_ms: %.2f ms\n", Percentile(spawn, 50));

  ForkTimes forks;
  if (!forks.Available()) return;
  // Run outside the service manager, the test service program lives as it does under the
  // watchdog (its threads and memory), in a store of its own.
  Root root;
  const fs::path program = root.path / "bin" / "BenchBare";
  fs::copy_file(kBin / "wardmoor_test_service", program);
  const auto restarts = [&](std::vector<std::string> argv, int kills, int settleMs) {
    BareSupervisor supervisor(std::move(argv));
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> phase(0, 100);
    std::vector<double> toStart;
    for (int i = 0; i < kills; ++i) {
      std::this_thread::sleep_for(milliseconds(settleMs + phase(rng)));
      const pid_t pid = supervisor.Pid();
      const long long t0 = MonotonicNs();
      ::kill(pid, SIGKILL);
      forks.WaitForForkAfter(t0, seconds(5));
      if (!WaitUntil([&] { return supervisor.Pid() != pid; }, seconds(30), milliseconds(1)))
        throw std::runtime_error("the bare supervisor did not restart its child");
      const auto forked = forks.Of(supervisor.Pid());
      if (!forked) throw std::runtime_error("no fork event of the bare supervisor's child");
      toStart.push_back(static_cast<double>(*forked - t0) / 1e6);
    }
    return toStart;
  };
  const auto same = restarts({program.string()}, 40, 1000);
  std::printf("restart_baseline_p50_ms: %.2f ms\n", Percentile(same, 50));
  std::printf("restart_baseline_p99_ms: %.2f ms\n", Percentile(same, 99));
  const auto sleep = restarts({"/bin/sleep", "3600"}, 40, 200);
  std::printf("restart_baseline_sleep_p50_ms: %.2f ms\n", Percentile(sleep, 50));
}

void CrashLoop() {
  const std::string name = "BenchCrash";
  Rig rig({name}, false);
  const fs::path starts = rig.StartsFile(name);
  if (!WaitUntil([&] { return !Starts(starts).empty(); }, seconds(60), milliseconds(20)))
    throw std::runtime_error(name + " was never started");
  const std::size_t n0 = Starts(starts).size();
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(10));
  const std::size_t n1 = Starts(starts).size();
  const double wall = duration<double>(steady_clock::now() - t0).count();
  std::printf("crash_loop_starts_per_s: %.2f 1/s\n", static_cast<double>(n1 - n0) / wall);
}

// Proportional set size of a live process in kB; -1 when it has gone.
long long PssKb(pid_t pid, const char* field = "Pss:") {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(n));
  return -1;
}

pid_t ParentOf(pid_t pid) {
  std::istringstream rest = StatFields(pid);
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

long long ThreadCount(pid_t pid) {
  long long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

void TreePss(ForkTimes& forks, pid_t watchdog, const std::vector<std::string>& names) {
  std::vector<pid_t> services;
  std::vector<double> monitors;
  for (const auto& n : names) {
    const auto pid = static_cast<pid_t>(Status(n).ProcessId);
    services.push_back(pid);
    if (const long long kb = PssKb(ParentOf(pid)); kb >= 0) monitors.push_back(static_cast<double>(kb));
  }
  const long long own = PssKb(watchdog);
  long long tree = own;
  for (pid_t p : forks.DescendantsOf(watchdog)) {
    if (std::find(services.begin(), services.end(), p) != services.end()) continue;
    if (const long long kb = PssKb(p); kb > 0) tree += kb;
  }
  std::printf("watchdog_tree_pss_mb: %.2f MB\n", static_cast<double>(tree) / 1024.0);
  std::printf("watchdog_pss_mb: %.2f MB\n", static_cast<double>(own) / 1024.0);
  std::printf("watchdog_pss_anon_mb: %.2f MB\n", static_cast<double>(PssKb(watchdog, "Pss_Anon:")) / 1024.0);
  std::printf("watchdog_threads: %lld threads\n", ThreadCount(watchdog));
  if (!monitors.empty()) std::printf("monitor_pss_kb: %.0f kB\n", Percentile(monitors, 50));
}

void Idle() {
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back(fmt::format("BenchSvc{:02}", i));
  // Listening before the watchdog starts: every fork of its tree is seen.
  ForkTimes forks;
  Rig rig(names);
  const auto pid = static_cast<pid_t>(Status("Quor_Wardmoor").ProcessId);
  std::this_thread::sleep_for(seconds(3));  // settle
  const long long c0 = CpuTicks(pid);
  const long long w0 = ContextSwitches(pid);
  const auto t0 = steady_clock::now();
  double rss = 0;
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(seconds(1));
    if (!plat::IsProcessRunning(pid)) {
      const auto s = Status("Quor_Wardmoor");
      throw std::runtime_error(fmt::format("the watchdog ended during the measurement (state {}, "
                                           "exit code {})", s.CurrentState, s.Win32ExitCode));
    }
    rss = std::max(rss, RssMb(pid));
  }
  const long long c1 = CpuTicks(pid);
  const long long w1 = ContextSwitches(pid);
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(c1 - c0) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::printf("watchdog_idle_wakeups_per_s: %.2f 1/s\n", static_cast<double>(w1 - w0) / wall);
  std::printf("watchdog_idle_cpu_percent: %.3f %%\n", 100.0 * cpu / wall);
  std::printf("watchdog_idle_rss_mb: %.1f MB\n", rss);
  if (forks.Available()) TreePss(forks, pid, names);
}

double MedianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void OverviewOpen() {
  Root root;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("BenchView{:02}", i);
    const fs::path exe = root.path / "bin" / name;
    fs::copy_file(kBin / "wardmoor_test_service", exe);
    auto svc = plat::ServiceControlManager::Open().CreateService(name, name, exe.string());
    svc.SetDescription(fmt::format("Dienst {} der Übersichtsmessung", i));
    TQuor_Services_ServiceHelper::RegisterMonitoredService(name, plat::GUIDToString(plat::CreateGUID()),
                                                           i % 2, 2);
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "bench-watchdog";
  char* argv[] = {name, nullptr};
  ui::TQuorApplication app(argc, argv);
  ui::InitUiComponents();
  std::vector<double> open, load;
  for (int round = 0; round < 16; ++round) {
    const auto t0 = steady_clock::now();
    {
      wardmoor::TQuor_Wardmoor_OverviewForm form;
      form.show();
      QApplication::processEvents();  // laid out and painted
      if (form.lv_MonitoredServices->topLevelItemCount() != 50)
        throw std::runtime_error("the overview shows the wrong number of rows");
      if (round > 0) open.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    QApplication::processEvents();
    const auto t1 = steady_clock::now();
    if (CreateCommonSettings(true)->GetServiceItems()->Count() != 50)
      throw std::runtime_error("the list holds the wrong number of entries");
    if (round > 0) load.push_back(duration<double, std::milli>(steady_clock::now() - t1).count());
  }
  ui::FinalizeUiComponents();
  const double o = MedianMs(open), l = MedianMs(load);
  std::printf("overview_open_ms: %.2f ms\n", o);
  std::printf("overview_list_load_ms: %.2f ms\n", l);
  std::printf("overview_open_to_list_load_ratio: %.1f x\n", o / l);
}

}  // namespace

// Without arguments every part runs; otherwise only the parts named (overview, restart,
// baseline, crash, idle).
int main(int argc, char** argv) {
  const std::vector<std::string> only(argv + 1, argv + argc);
  auto runs = [&](const char* part) { return only.empty() || std::find(only.begin(), only.end(), part) != only.end(); };
  try {
    if (runs("overview")) OverviewOpen();
    if (runs("restart")) RestartLatency();
    if (runs("baseline")) SpawnBaseline();
    if (runs("crash")) CrashLoop();
    if (runs("idle")) Idle();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-watchdog: %s\n", e.what());
    return 1;
  }
}
