// bench-export: the export service's trigger latency, the cost of one export run against a
// peer (an isql-fb process running the same statement, as a scheduled script would) and the
// idle cost of many connections. Starts its own Firebird server and machine store (root only).
//
//   export_trigger_latency_p50_ms / _p99_ms: from starting `quor-eventlog write` to the
//     "Didava export started!" entry; supervisor with 20 connections, ExportIntervalMinutes 0.
//   export_run_cost_ratio_isql: one export run (attach to detach, the worker's own frame) over
//     one isql-fb process with the same statement; procedure returns at once; alternated.
//   export_idle_cpu_percent / export_idle_rss_mb: 100 unlocked idle connections, 60 seconds.
//   export_idle_wakeups_per_s: the same 60 seconds, context switches (voluntary and not) of all
//     the service's threads per second.
//
// Latency and idle figures come from the service program Quor_Dorvane, installed into a private
// machine store and started through quor-sc; the run cost is the workers' own database frame
// called in this process, timed from attach to detach.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "export_service/worker.h"
#include "foundation/tests/firebird_test_server.h"
#include "platform/eventlog.h"
#include "platform/proc_stat.h"

// Three measurements run one after another against one scratch database, and the order in main
// matters: private store and server first, then the database, then the runs, then tear-down. A
// measurement saves the connections it needs through the common settings, and clears them at its
// end so that the next one starts from none. The in-process part calls the worker's frame
// directly. The other two drive the installed service from outside and learn what it did only from
// the Application event log and /proc. Failures travel as exceptions to main, and the destructors
// on the way stop and uninstall the service before the server goes down.
extern char** environ;

namespace {

using namespace quor;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Owner for the in-process worker. Messages logged through it are dropped, so the timed runs pay
// for no log writes there and add no entries that CountEntries would find.
class BenchService : public plat::IServiceObject {
 public:
  std::string Name() const override { return "Quor_Dorvane"; }
  void LogMessage(const std::string&, std::uint16_t, std::uint16_t, std::uint32_t) override {}
};

// Runs a program to its end and returns its exit code, or -1 if it could not be started or was
// ended by a signal. posix_spawn does not search PATH, so args[0] has to be a path.
int Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers reach into the strings of args, which outlive the spawn; the list must end with a
  // null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output is discarded so that it cannot mix with the printed figures; its
  // standard error still shows.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sorts its own copy and takes the nearest rank, without interpolation; v must not be empty. With
// 25 values, p = 0.5 gives 0.5 * 24 + 0.5 = 12.5, so index 12, the 13th value. With 60 values, p =
// 0.99 gives 58.91, so index 58, the second largest.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

// Reads the Application log forwards from where it stopped last time.
class LogTail {
 public:
  // Reads up to the end at once, so entries written before the object was made can never satisfy
  // WaitFor.
  LogTail() : log_(plat::OpenEventLog("", "Application")), buffer_(64 * 1024) {
    while (Next()) {
    }
  }
  // The next record, or false at the end.
  bool Next(plat::EventLogRecord* out = nullptr) {
    std::uint32_t read = 0, needed = 0;
    const auto rc = plat::ReadEventLog(
        log_, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0, buffer_.data(),
        static_cast<std::uint32_t>(buffer_.size()), read, needed);
    if (rc != 0) {
      // A record larger than the buffer is not consumed by the failed read: grow to the reported
      // size and ask for the same one again. Any other failure counts as the end.
      if (needed > buffer_.size()) {
        buffer_.resize(needed);
        return Next(out);
      }
      return false;
    }
    plat::EventLogRecord r;
    if (!plat::DecodeEventLogRecord(buffer_.data(), read, r)) return false;
    if (out) *out = std::move(r);
    return true;
  }
  // Waits until a record of the service holding `part` arrives; false after `timeoutMs`.
  bool WaitFor(const std::string& part, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The counter is taken before the log is drained. An entry written between the last Next and
    // the wait has then already moved the counter past `seen`, so the wait returns at once instead
    // of sleeping through it.
    std::uint32_t seen = plat::GetLogChangeCounter("Application");
    for (;;) {
      plat::EventLogRecord r;
      while (Next(&r))
        if (r.source == "Quor_Dorvane" && !r.strings.empty() &&
            r.strings[0].find(part) != std::string::npos)
          return true;
      // The deadline is checked after draining, so an entry that is already there is found even
      // when the time has run out. The check also keeps a negative remainder from being cast to a
      // huge unsigned wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      seen = plat::WaitForLogChange("Application", seen, static_cast<std::uint32_t>(left.count()));
    }
  }

 private:
  plat::HEventLog log_;
  std::vector<std::uint8_t> buffer_;
};

// Saves one more connection to the scratch database and returns the GUID by which the worker and
// the log entries identify it. A negative triggerId leaves the connection without an event
// trigger.
TGUID AddConnection(const test::ScratchDatabase& db, std::int32_t triggerId) {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
  IConnectionItemPtr c = settings->GetConnections().AddItem();
  c->SetServerName(db.Server().server);
  c->SetDatabaseFileName(db.File());
  c->SetUserName(db.User());
  c->SetPassword(db.Password());
  c->SetRole("VTR");
  c->SetNoDBTriggers(false);
  c->SetExportIntervalMinutes(0);
  if (triggerId >= 0) {
    c->SetExportTriggerSource("BenchPortal");
    c->SetExportTriggerEventID(triggerId);
    c->SetExportTriggerEventTypes({TEventLogNotificationType::eltInformationType});
  }
  const TGUID guid = c->GetGUID();
  settings->Save();
  return guid;
}

// Deletes at index 0 until none is left, so the shifting of the remaining items does not matter.
void ClearConnections() {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
  while (settings->GetConnections().Count() > 0) settings->GetConnections().DeleteConnection(0);
  settings->Save();
}

// Exposes the worker's database frame: the export run's attach-to-detach part.
class FrameWorker : public TQuor_Dorvane_DidavaExportThread {
 public:
  using TQuor_Dorvane_DidavaExportThread::TQuor_Dorvane_DidavaExportThread;
  // The statement runs in a transaction of the base class's frame, on the calling thread, so a
  // clock around this call covers the whole run.
  void RunExport(const std::string& statement) {
    UseTransaction([&](TIBTransaction& t) { t.ExecuteScript(statement); }, false);
  }
};

// The worker holds a plain pointer to `service`, which is therefore declared first and outlives
// it. The connection must be saved before the worker is made, because both the worker and the
// statement text are found by its GUID.
void RunCostRatio(const test::ScratchDatabase& db, const std::string& dir) {
  const TGUID guid = AddConnection(db, -1);
  BenchService service;
  auto worker = plat::MakeSharedThread<FrameWorker>(&service, guid);
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  const std::string statement =
      settings->GetConnections()[settings->GetConnections().IndexOfConnection(guid)]
          ->GetRunExportScriptText();
  settings.reset();
  const std::string script = dir + "/export.sql";
  {
    std::ofstream out(script);
    // The terminator is switched to ^ because the statement may contain semicolons of its own, at
    // which isql would otherwise cut it.
    out << "SET TERM ^;\n" << statement << "^\nSET TERM ;^\nCOMMIT;\n";
  }
  const std::vector<std::string> isql = {"/usr/bin/isql-fb", "-q", "-user", db.User(), "-password",
                                         db.Password(), "-role", "VTR", "-ch", "ISO8859_1",
                                         "-i", script, db.Name()};
  worker->RunExport(statement);  // warm-up: the client library's first load
  Run(isql);
  std::vector<double> inService, inIsql;
  // The two sides take turns within a pass, so a slow drift of the machine's load touches both
  // alike. The printed ratio is that of the two medians, not the median of 25 ratios.
  for (int i = 0; i < 25; ++i) {
    auto t0 = Clock::now();
    worker->RunExport(statement);
    inService.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    if (Run(isql) != 0) throw std::runtime_error("isql-fb failed");
    inIsql.push_back(Ms(Clock::now() - t0));
  }
  std::printf("export_run_ms_p50: %.2f ms\n", Percentile(inService, 0.5));
  std::printf("export_isql_ms_p50: %.2f ms\n", Percentile(inIsql, 0.5));
  std::printf("export_run_cost_ratio_isql: %.3f ratio\n",
              Percentile(inService, 0.5) / Percentile(inIsql, 0.5));
  // The worker goes before its connection is deleted.
  worker.reset();
  ClearConnections();
}

// Quor_Dorvane installed into the private machine store, started and stopped through quor-sc.
class ServiceProgram {
 public:
  ServiceProgram() {
    if (Run({Bin("Quor_Dorvane"), "/INSTALL", "/SILENT"}) != 0)
      throw std::runtime_error("Quor_Dorvane /INSTALL failed");
  }
  // Stop may already have been called by the measurement; a second call finds the service stopped
  // and does not wait. After an exception this is the call that ends the service before it is
  // uninstalled.
  ~ServiceProgram() {
    Stop();
    Run({Bin("Quor_Dorvane"), "/UNINSTALL", "/SILENT"});
  }
  void Start() {
    if (Run({Bin("quor-sc"), "start", "Quor_Dorvane"}) != 0)
      throw std::runtime_error("quor-sc start failed");
  }
  // The stop command may return before the service is down, so the state is polled ten times a
  // second, for at least 60 seconds at most tries. Running out of tries is not reported.
  void Stop() {
    Run({Bin("quor-sc"), "stop", "Quor_Dorvane"});
    for (int i = 0; i < 600 && Query().find("STOPPED") == std::string::npos; ++i) usleep(100000);
  }
  // The service's process id (0 while it does not run).
  pid_t Pid() {
    const std::string text = Query();
    const auto at = text.find("PID");
    if (at == std::string::npos) return 0;
    const auto colon = text.find(':', at);
    return static_cast<pid_t>(std::atoi(text.c_str() + colon + 1));
  }
  static std::string Bin(const std::string& name) { return std::string(QUOR_BIN_DIR) + "/" + name; }

 private:
  // Returns the status text of quor-sc, or an empty string if the pipe cannot be opened; callers
  // then see neither "STOPPED" nor a process id.
  static std::string Query() {
    std::string out;
    FILE* pipe = popen(("'" + Bin("quor-sc") + "' queryex Quor_Dorvane 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[1024];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
    return out;
  }
};

// Number of the service's entries whose text contains `part`.
size_t CountEntries(const std::string& part) {
  size_t count = 0;
  auto log = plat::OpenEventLog("", "Application");
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    std::uint32_t read = 0, needed = 0;
    const auto rc = plat::ReadEventLog(
        log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0, buffer.data(),
        static_cast<std::uint32_t>(buffer.size()), read, needed);
    if (rc != 0) {
      // Going round again with the larger buffer reads the same record, so it is still counted
      // once.
      if (needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      return count;
    }
    plat::EventLogRecord r;
    if (plat::DecodeEventLogRecord(buffer.data(), read, r) && r.source == "Quor_Dorvane" &&
        !r.strings.empty() && r.strings[0].find(part) != std::string::npos)
      ++count;
  }
}

// `count` is a total over the whole log, not a number of new entries: callers add what they
// counted before the start. With 20 entries left from the latency run, 100 new workers mean
// waiting for 120. It gives up after 1200 looks, at least 60 seconds.
void WaitForWorkers(size_t count) {
  for (int i = 0; i < 1200; ++i) {
    if (CountEntries("starting thread for connection id") >= count) return;
    usleep(50000);
  }
  throw std::runtime_error("the service did not start its workers");
}

void TriggerLatency(const test::ScratchDatabase& db) {
  std::vector<TGUID> guids;
  // Each connection gets its own event id, 5001 to 5020, so one written event concerns one
  // connection.
  for (int i = 0; i < 20; ++i) guids.push_back(AddConnection(db, 5001 + i));
  ServiceProgram service;
  // Counted before the start; counted later, it could include new workers and the wait would never
  // be met.
  const size_t before = CountEntries("starting thread for connection id");
  service.Start();
  WaitForWorkers(before + guids.size());
  sleep(1);  // the workers' event-log watchers are up

  // Made only now, so that the start-up entries are skipped, and before the first trigger, so that
  // no export entry is missed.
  LogTail tail;
  std::vector<double> latencies;
  for (int i = 0; i < 60; ++i) {
    // The 60 triggers go round the 20 connections three times: i = 23 gives n = 3, id 5004.
    const size_t n = static_cast<size_t>(i) % guids.size();
    const std::string id = std::to_string(5001 + n);
    const auto t0 = Clock::now();
    // Returns only when the tool has exited. The export may have started by then, but its entry
    // still lies ahead of the tail's position and is found.
    Run({ServiceProgram::Bin("quor-eventlog"), "write", "--source", "BenchPortal", "--type",
         "Information", "--id", id, "bench"});
    if (!tail.WaitFor("Didava export started!\r\n\r\n[ConnectionInfo]\r\nConnectionGUID=" +
                          plat::GUIDToString(guids[n]),
                      30000))
      throw std::runtime_error("no export started");
    latencies.push_back(Ms(Clock::now() - t0));
    // Not part of the latency, which is already recorded. Waiting for the end keeps the next
    // trigger from overlapping this export. The text has to match the service's entry letter for
    // letter, its spelling included.
    if (!tail.WaitFor("Didava export successfull!\r\n\r\n[ConnectionInfo]\r\nConnectionGUID=" +
                          plat::GUIDToString(guids[n]),
                      30000))
      throw std::runtime_error("export did not succeed");
  }
  std::printf("export_trigger_latency_p50_ms: %.1f ms\n", Percentile(latencies, 0.5));
  std::printf("export_trigger_latency_p99_ms: %.1f ms\n", Percentile(latencies, 0.99));
  service.Stop();
  ClearConnections();
}

// CPU seconds (user and system) of a process, from /proc.
double CpuSeconds(pid_t pid) {
  // The kernel counts in clock ticks: at 100 ticks per second, 250 ticks are 2.5 seconds. A
  // process that cannot be read gives 0.
  const auto st = quor::plat::ReadProcStat(pid);
  if (!st) return 0;
  return static_cast<double>(st->user_time + st->system_time) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of all threads of a process: each is one wake-up.
long long ContextSwitches(pid_t pid) {
  // Sums over the threads alive at this moment. The field names are matched at the start of the
  // line, so "voluntary" does not also match inside "nonvoluntary" and no switch is added twice.
  long long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);)
      for (const char* field : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
        if (line.rfind(field, 0) == 0) total += std::stoll(line.substr(std::string(field).size()));
  }
  return total;
}

// VmRSS is given in kB, and stod stops at the unit: 51200 kB gives 50.0. Without such a line the
// result is 0.
double RssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void IdleCost(const test::ScratchDatabase& db) {
  // No trigger and an interval of 0, so the benchmark gives these workers no reason to export.
  for (int i = 0; i < 100; ++i) AddConnection(db, -1);
  ServiceProgram service;
  const size_t before = CountEntries("starting thread for connection id");
  service.Start();
  WaitForWorkers(before + 100);
  sleep(2);  // start-up done
  const pid_t pid = service.Pid();
  if (pid <= 0) throw std::runtime_error("no service process");
  const double cpu0 = CpuSeconds(pid);
  const long long switches0 = ContextSwitches(pid);
  const auto t0 = Clock::now();
  sleep(60);
  // Differences over the interval leave out the cost of start-up. They are divided by the measured
  // time, not by a nominal 60 seconds; 0.3 CPU seconds in 60 give 0.5 percent of one core.
  const double cpu = CpuSeconds(pid) - cpu0;
  const long long switches = ContextSwitches(pid) - switches0;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("export_idle_cpu_percent: %.3f %%\n", 100.0 * cpu / wall);
  // Read while the service still runs; after Stop there is no status to read.
  std::printf("export_idle_rss_mb: %.1f MB\n", RssMb(pid));
  std::printf("export_idle_wakeups_per_s: %.2f 1/s\n", static_cast<double>(switches) / wall);
  service.Stop();
  ClearConnections();
}

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::fprintf(stderr, "bench-export: run as root (it starts a Firebird server)\n");
    return 1;
  }
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char tmpl[] = "/tmp/quor-bench-export-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Set before the first program is started, because the children inherit the environment and must
  // use the same private store and server as this process.
  setenv("QUOR_ROOT", (dir + "/root").c_str(), 1);
  setenv("QUOR_FIREBIRD_ENV", (dir + "/fb/server.env").c_str(), 1);
  const std::string script = std::string(QUOR_SOURCE_DIR) + "/scripts/firebird-server.sh";
  if (Run({script, "start", dir + "/fb"}) != 0) {
    std::fprintf(stderr, "bench-export: the Firebird server did not start\n");
    return 1;
  }
  int rc = 0;
  try {
    test::ScratchDatabase db;
    // Replaces the export procedure by one that returns a single row, so the figures show the cost
    // around the export and not that of exporting data. This has to precede all three
    // measurements.
    db.Isql(
        "SET TERM ^;\nALTER PROCEDURE DIDAVA$EXPORT (A_PATH VARCHAR(200), A_USER VARCHAR(200),"
        " A_PASSWORD VARCHAR(200), A_SUBFOLDER VARCHAR(200), A_DBFILENAME VARCHAR(200),"
        " A_CHARSET VARCHAR(200)) RETURNS (OUT_CONNECTIONSTRING VARCHAR(100)) AS BEGIN"
        " OUT_CONNECTIONSTRING = 'ok'; SUSPEND; END^\nSET TERM ;^\nCOMMIT;\n");
    RunCostRatio(db, dir);
    TriggerLatency(db);
    IdleCost(db);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-export: %s\n", e.what());
    rc = 1;
  }
  // By now the scratch database has been destroyed with the try block, while its server was still
  // up. The server stops before its directory is removed, also after a failed measurement.
  Run({script, "stop", dir + "/fb"});
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
