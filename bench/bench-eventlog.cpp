// Event-log figures: write rate from one and from two processes, single writes as a share of
// plain SQLite's commit rate for one small row, the wall time of one `quor-eventlog write`
// process (and of a program that does nothing and of one that only writes one row with SQLite,
// below which no tool can go), reading the newest 1000 records backwards as the programs' reader
// does (a zero-length probe, then the read), and how soon another process sees a write.
#include "bench/bench_support.h"
#include "platform/eventlog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace quor::plat;
using quor::bench::Clock;
namespace fs = std::filesystem;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd = -1) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

bool WaitOk(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wall time of one process from its start to its exit, which must be a success.
double MillisecondsToRun(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  if (!WaitOk(Spawn(argv))) throw std::runtime_error(argv[0] + " failed");
  return Seconds(t0, Clock::now()) * 1000;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads one record the way the reader does: probe with no buffer, grow, read.
bool ReadLikeTheReader(const HEventLog& log, std::uint32_t flags, std::uint32_t number,
                       std::vector<std::uint8_t>& buf) {
  std::uint32_t read = 0, needed = 0;
  std::uint32_t rc = ReadEventLog(log, flags, number, nullptr, 0, read, needed);
  if (rc != EventLogResult::InsufficientBuffer) return false;
  if (buf.size() < needed) buf.resize(needed);
  return ReadEventLog(log, flags, number, buf.data(), needed, read, needed) == EventLogResult::Success;
}


// Drains the syslog copies as journald would, while the benchmark runs.
class SyslogDrain {
 public:
  explicit SyslogDrain(const fs::path& sock) {
    ::setenv("QUOR_SYSLOG_SOCKET", sock.c_str(), 1);
    sink_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ::bind(sink_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~SyslogDrain() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(sink_);
  }
  void Start() {
    thread_ = std::thread([this] {
      char buf[16384];
      while (!stop_) {
        pollfd p{sink_, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) (void)::recv(sink_, buf, sizeof buf, 0);
      }
    });
  }

 private:
  int sink_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Run(const fs::path& root) {
  const std::string probe = std::string(QUOR_BIN_DIR) + "/eventlog_probe";

  SyslogDrain drain(root / "syslog.sock");

  // Two writer processes first (no threads of our own yet).
  constexpr int kPerProcess = 20000;
  {
    auto t0 = Clock::now();
    pid_t a = Spawn({probe, "write", "Bench2", "A", std::to_string(kPerProcess)});
    pid_t b = Spawn({probe, "write", "Bench2", "B", std::to_string(kPerProcess)});
    bool ok = WaitOk(a) && WaitOk(b);
    auto t1 = Clock::now();
    if (!ok) throw std::runtime_error("writer process failed");
    std::printf("eventlog_writes_per_s_2proc: %.0f writes/s\n", 2 * kPerProcess / Seconds(t0, t1));
  }

  drain.Start();

  // One writer.
  constexpr int kWrites = 30000;
  {
    HEventSource src = RegisterEventSource("", "Quor_Dorvane");
    const std::string text = "Quor_Dorvane\r\nExport finished\r\nconnection {5B1C0E7A-2F11-4C7B-9A55-"
                             "0C3D2B1A9F00}: 12 tables, 3.2 MB";
    auto t0 = Clock::now();
    for (int i = 0; i < kWrites; ++i)
      if (!ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 9001, {text}))
        throw std::runtime_error("write failed");
    auto t1 = Clock::now();
    std::printf("eventlog_writes_per_s: %.0f writes/s\n", kWrites / Seconds(t0, t1));
  }

  // Single writes against plain SQLite's commits, in the same run and file system.
  {
    HEventSource src = RegisterEventSource("", "Ratio", nullptr, "Ratio");
    const double ratio = quor::bench::RatioToPlainSqlite(root / "plain.db", [&](long n) {
      if (!ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {"entry " + std::to_string(n)}))
        throw std::runtime_error("write failed");
    });
    std::printf("eventlog_write_ratio_sqlite: %.2f ratio\n", ratio);
  }

  // One `quor-eventlog write` process, as a script fires a trigger, beside a program of the
  // project's build that does nothing and one that only writes one row with SQLite in WAL mode
  // and exits (medians of 31, the three taking turns): below these no tool can go.
  {
    const std::string tool = std::string(QUOR_BIN_DIR) + "/quor-eventlog";
    const std::string baseline = std::string(QUOR_BIN_DIR) + "/process_baseline";
    const std::string plainWriter = std::string(QUOR_BIN_DIR) + "/plain_sqlite_write";
    const fs::path plainFile = root / "plain-one.db";
    { quor::bench::PlainSqlite create(plainFile); }
    std::vector<double> toolRuns, baselineRuns, plainRuns;
    for (int run = 0; run < 31; ++run) {
      baselineRuns.push_back(MillisecondsToRun({baseline}));
      plainRuns.push_back(MillisecondsToRun({plainWriter, plainFile.string()}));
      toolRuns.push_back(MillisecondsToRun(
          {tool, "write", "--source", "Script", "--type", "Information", "--id", "9001", "trigger"}));
    }
    const double toolMs = Median(toolRuns), baselineMs = Median(baselineRuns);
    std::printf("eventlog_tool_write_ms: %.2f ms\n", toolMs);
    std::printf("process_baseline_ms: %.2f ms\n", baselineMs);
    std::printf("plain_sqlite_write_process_ms: %.2f ms\n", Median(plainRuns));
    std::printf("eventlog_tool_own_ms: %.2f ms\n", toolMs - baselineMs);
  }

  // The newest 1000 of 30000 records, backwards through the raw read API.
  {
    std::vector<double> runs;
    std::vector<std::uint8_t> buf;
    HEventLog log = OpenEventLog("", "Application");  // a reader opens its log once
    for (int run = 0; run < 15; ++run) {
      auto t0 = Clock::now();
      std::uint32_t oldest = 0, count = 0;
      GetOldestEventLogRecord(log, oldest);
      GetNumberOfEventLogRecords(log, count);
      std::uint32_t newest = oldest + count - 1;
      int got = ReadLikeTheReader(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, newest, buf);
      while (got < 1000 &&
             ReadLikeTheReader(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf))
        ++got;
      auto t1 = Clock::now();
      if (got != 1000) throw std::runtime_error("read " + std::to_string(got) + " records");
      runs.push_back(Seconds(t0, t1) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("eventlog_read_newest_1000_ms: %.2f ms\n", runs[runs.size() / 2]);
  }

  // From a write to another process having seen the counter move (median of 15; includes the
  // watcher's print through a pipe).
  {
    std::vector<double> runs;
    HEventSource src = RegisterEventSource("", "Bench");
    for (int run = 0; run < 15; ++run) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
      std::uint32_t c = GetLogChangeCounter("Application");
      pid_t w = Spawn({probe, "wait", "Application", std::to_string(c), "30000"}, fds[1]);
      ::close(fds[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it park
      auto t0 = Clock::now();
      ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {"x"});
      char b[64];
      (void)::read(fds[0], b, sizeof b);
      auto t1 = Clock::now();
      ::close(fds[0]);
      WaitOk(w);
      runs.push_back(Seconds(t0, t1) * 1000);
    }
    std::sort(runs.begin(), runs.end());
    std::printf("eventlog_change_seen_ms: %.3f ms\n", runs[runs.size() / 2]);
  }

  // What an idle watcher pays each time it looks (a wait that times out at once).
  {
    constexpr int kLooks = 20000;
    const std::uint32_t c = GetLogChangeCounter("Application");
    auto t0 = Clock::now();
    for (int i = 0; i < kLooks; ++i) WaitForLogChange("Application", c, 0);
    auto t1 = Clock::now();
    std::printf("eventlog_idle_look_us: %.2f us\n", Seconds(t0, t1) * 1e6 / kLooks);
  }

}

}  // namespace

int main() {
  try {
    quor::bench::TempStore store("eventlog");
    Run(store.Path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-eventlog: %s\n", e.what());
    return 1;
  }
  return 0;
}
