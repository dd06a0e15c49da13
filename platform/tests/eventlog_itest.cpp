// The event log across processes, and the quor-eventlog tool as administrators run it.
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/tests/store_test_support.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace quor::plat;
namespace fs = std::filesystem;

namespace {

// A child process with its standard output and error on pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // Reads both pipes to their end and reaps the child; its exit status.
  int Finish() {
    Drain(true, std::chrono::seconds(120));
    return Wait();
  }
  // Reads standard output until it holds `lines` complete lines (or a generous deadline).
  std::vector<std::string> Lines(std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Split(stdout_).size() < lines && std::chrono::steady_clock::now() < deadline)
      Drain(false, std::chrono::milliseconds(200));
    return Split(stdout_);
  }
  void Terminate() { ::kill(pid_, SIGTERM); }

  std::string stdout_, stderr_;

 private:
  static std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> lines;
    std::size_t start = 0, nl;
    while ((nl = s.find('\n', start)) != std::string::npos) {
      lines.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  void Drain(bool toEnd, std::chrono::milliseconds budget) {
    auto deadline = std::chrono::steady_clock::now() + budget;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) {
        if (!toEnd) return;
        continue;
      }
      char buf[4096];
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n > 0)
          (i == 0 ? stdout_ : stderr_).append(buf, n);
        else
          (i == 0 ? outOpen : errOpen) = false;
      }
      if (!toEnd) return;
    }
  }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return quor::testing::ExitOf(status);
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

using Result = quor::testing::ProgramResult;

Result Run(const std::vector<std::string>& argv) { return quor::testing::RunProgram(argv); }

const std::string kTool = std::string(QUOR_BIN_DIR) + "/quor-eventlog";
const std::string kProbe = std::string(QUOR_BIN_DIR) + "/eventlog_probe";

Result Tool(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return Run(args);
}

class EventLogProcessTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-eventlog-itest", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();

  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
  }
  // "number" fields of --json lines.
  static std::vector<int> Numbers(const std::string& out) {
    std::vector<int> n;
    std::regex re("\"number\":(\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      n.push_back(std::stoi((*it)[1]));
    return n;
  }
};

TEST_F(EventLogProcessTest, AnotherProcessSeesTheChangeCounterMove) {
  const std::uint32_t before = GetLogChangeCounter("Application");
  Child waiter({kProbe, "wait", "Application", std::to_string(before), "60000"});
  HEventSource src = RegisterEventSource("", "Writer");
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {"change"}));
  ASSERT_EQ(waiter.Finish(), 0) << waiter.stderr_;
  EXPECT_EQ(std::stoul(waiter.stdout_), GetLogChangeCounter("Application"));
  EXPECT_NE(std::stoul(waiter.stdout_), before);  // not a time-out
}

// A datagram socket standing in for /dev/log. A journal that reads does so as a busy one: by a
// thread of its own while the writer writes, slower than the writer; one that stopped never reads.
class JournalSocket {
 public:
  enum Reading { Reads, Stopped };
  JournalSocket(const fs::path& path, Reading reading) {
    fd_ = quor::testing::BoundDatagramSocket(path);
    EXPECT_GE(fd_, 0) << path;
    if (reading == Stopped) return;
    reader_ = std::thread([this] {
      char buf[16384];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        {
          std::lock_guard<std::mutex> l(m_);
          if (n > 0) got_.emplace_back(buf, static_cast<std::size_t>(n));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  ~JournalSocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }
  // What arrived once `count` datagrams did, or after a generous wait.
  std::vector<std::string> Received(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (got_.size() >= count || std::chrono::steady_clock::now() > deadline) return got_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // How many datagrams such a socket queues before a sender must wait (the system's setting).
  static int QueueLength() {
    std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
    int n = 0;
    return in >> n && n > 0 ? n : 10;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> got_;
  std::thread reader_;
};

// The syslog copies leave from a thread of the writing process: a process that writes a burst
// larger than the journal's socket holds, faster than the journal reads, and ends at once
// (returning from main or through ExitProcessNow) still has every entry sent, in order; a journal
// that stopped reading holds neither the writes nor the end up.
TEST_F(EventLogProcessTest, EveryEntryOfABurstReachesSyslogBeforeItsWriterEnds) {
  const int entries = JournalSocket::QueueLength() + 150;
  std::vector<std::string> expected;
  for (int i = 0; i < entries; ++i) expected.push_back("<30>Burst: Burst " + std::to_string(i));
  for (std::string ending : {"return", "exit-now", "stopped journal"}) {
    SCOPED_TRACE(ending);
    const fs::path socket = root_ / ("journal-" + std::to_string(ending.size()) + ".sock");
    JournalSocket journal(socket, ending == "stopped journal" ? JournalSocket::Stopped
                                                              : JournalSocket::Reads);
    std::vector<std::string> args = {kProbe, "write", "Application", "Burst",
                                     std::to_string(entries)};
    if (ending == "exit-now") args.push_back(ending);
    quor::testing::RunOptions options;
    options.env = {"QUOR_SYSLOG_SOCKET=" + socket.string()};
    options.deadline = std::chrono::seconds(30);
    const Result r = quor::testing::RunProgram(args, options);
    ASSERT_EQ(r.exit, 0) << r.err;
    if (ending != "stopped journal") {
      EXPECT_EQ(journal.Received(entries), expected);
    }
  }
}

TEST_F(EventLogProcessTest, TwoWriterProcessesShareOneContiguousNumbering) {
  constexpr int kEach = 300;
  Child a({kProbe, "write", "Application", "A", std::to_string(kEach)});
  Child b({kProbe, "write", "Application", "B", std::to_string(kEach)});
  ASSERT_EQ(a.Finish(), 0) << a.stderr_;
  ASSERT_EQ(b.Finish(), 0) << b.stderr_;

  HEventLog log = OpenEventLog("", "Application");
  std::uint32_t oldest = 0, count = 0;
  ASSERT_EQ(GetOldestEventLogRecord(log, oldest), 0u);
  ASSERT_EQ(GetNumberOfEventLogRecords(log, count), 0u);
  EXPECT_EQ(oldest, 1u);
  ASSERT_EQ(count, 2u * kEach);
  std::map<std::string, int> next;  // each writer's entries in its own order
  std::vector<std::uint8_t> buf(4096);
  for (std::uint32_t n = 1; n <= count; ++n) {
    std::uint32_t read = 0, needed = 0;
    ASSERT_EQ(ReadEventLog(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, n, buf.data(),
                           static_cast<std::uint32_t>(buf.size()), read, needed),
              0u);
    EventLogRecord r;
    ASSERT_TRUE(DecodeEventLogRecord(buf.data(), read, r));
    EXPECT_EQ(r.number, n);
    EXPECT_EQ(r.strings.at(0), r.source + " " + std::to_string(next[r.source]++));
  }
  EXPECT_EQ(next["A"], kEach);
  EXPECT_EQ(next["B"], kEach);
}

// Processes that write to a log that does not exist yet, all at once: none may fail, and every
// entry is there.
TEST_F(EventLogProcessTest, ManyProcessesCreateTheLogAtOnce) {
  const std::string probe = std::string(QUOR_BIN_DIR) + "/store_open_probe";
  constexpr int kRounds = 25, kProcesses = 6;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path store = root_ / std::to_string(round);
    ::setenv("QUOR_ROOT", store.c_str(), 1);
    auto statuses = quor::testing::RunTogether(
        std::vector<std::vector<std::string>>(kProcesses, {probe, "eventlog"}));
    EXPECT_EQ(statuses, std::vector<int>(kProcesses, 0)) << "round " << round;
    HEventLog log = OpenEventLog("", "Application");
    ASSERT_TRUE(log);
    std::uint32_t count = 0;
    ASSERT_EQ(GetNumberOfEventLogRecords(log, count), 0u);
    EXPECT_EQ(count, static_cast<std::uint32_t>(kProcesses)) << "round " << round;
  }
  ::setenv("QUOR_ROOT", root_.c_str(), 1);
}

// What writer processes committed is in the log's file itself once they ended. A log file
// truncated to nothing is a damaged log, named, never a new one whose numbering restarts.
TEST_F(EventLogProcessTest, TheLogFileHoldsTheRecordsAndATruncatedOneIsRefused) {
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Error", "--id", "1", "x"}).exit, 0);
  const fs::path file = EventLogFilePath("Application");
  EXPECT_EQ(quor::testing::RowsInFileAlone(file, "records"), 20);

  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"write", "--source", "S", "--type", "Error", "--id", "1", "x"}, {"list"}}) {
    Result r = Tool(args);
    EXPECT_EQ(r.exit, 1) << args[0];
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
  }
  EXPECT_EQ(fs::file_size(file), 0u);  // left as it is, not laid out again
}

std::string FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A log cut short inside its last page (where its records lie) can read as empty, or as records
// numbered 0: it is damage, named with what is wrong, at the first opening of every process;
// nothing is written over it, and the numbering never restarts.
TEST_F(EventLogProcessTest, ALogCutShortIsDamageNeverAnEmptyLogToWriteOver) {
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Error", "--id", "1", "short " + std::to_string(i)}).exit, 0);
  const fs::path file = EventLogFilePath("Application");
  ASSERT_FALSE(fs::exists(file.string() + "-wal"));
  const std::string whole = FileBytes(file);
  ASSERT_EQ(whole.size() % 4096, 0u);
  const std::size_t lastPage = whole.size() - 4096;
  for (const std::size_t keep : {std::size_t{1}, std::size_t{671}, std::size_t{1808}}) {
    SCOPED_TRACE(lastPage + keep);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, lastPage + keep);
    const std::string cut = FileBytes(file);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"list"}, {"write", "--source", "S", "--type", "Error", "--id", "1", "after the cut"}, {"list"}}) {
      Result r = Tool(args);
      EXPECT_EQ(r.exit, 1) << args[0] << ": " << r.out;
      EXPECT_NE(r.err.find(file.string() + " is corrupt"), std::string::npos) << r.err;
      // Why, not a text that ends where the reason should begin.
      EXPECT_EQ(r.err.find(": )"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("()"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(FileBytes(file), cut);  // nothing written over it
  }
}

// A read that fails names the log's file, not only an error number.
TEST_F(EventLogProcessTest, ReadErrorsNameTheLogFile) {
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Error", "--id", "1", "x"}).exit, 0);
  const fs::path file = EventLogFilePath("Application");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DELETE FROM records WHERE number=2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"list", "--newest", "3"}}) {
    Result r = Tool(args);
    EXPECT_EQ(r.exit, 1) << args.back();
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
  }
}

// Truncating the small counter file kills no process that has it mapped (SIGBUS): a follower
// that looks at it while it is short lives on and shows the next entry.
TEST_F(EventLogProcessTest, ATruncatedCounterFileKillsNoFollower) {
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "1", "first"}).exit, 0);
  Child follow({kTool, "list", "--follow", "--json"});
  ASSERT_EQ(follow.Lines(1).size(), 1u) << follow.stderr_;
  const fs::path counterFile = root_ / "eventlog" / "Application.chg";
  ASSERT_EQ(::truncate(counterFile.c_str(), 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the follower looks meanwhile
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "1", "second"}).exit, 0);
  auto lines = follow.Lines(2);
  ASSERT_EQ(lines.size(), 2u) << follow.stderr_;
  EXPECT_NE(lines[1].find("\"second\""), std::string::npos);
  follow.Terminate();
  EXPECT_EQ(follow.Finish(), 128 + SIGTERM);
}

TEST_F(EventLogProcessTest, ToolWritesAndListsJson) {
  ASSERT_EQ(Tool({"write", "--source", "Quor_Dorvane", "--type", "aUdItFaIlUrE", "--id",
                  "4294967295", "--category", "65535", "w\u00F6rld", "\U0001F600", "a\r\nb\"\\"})
                .exit,
            0);
  Result r = Tool({"list", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  std::regex times("\"time_generated\":(\\d+),\"time_written\":(\\d+),");
  ASSERT_TRUE(std::regex_search(r.out, m, times)) << r.out;
  const long written = std::stol(m[2]);
  EXPECT_NEAR(double(written), double(std::time(nullptr)), 120.0);
  EXPECT_EQ(std::regex_replace(r.out, times, "T,"),
            "{\"number\":1,T,\"type\":\"AuditFailure\",\"source\":\"Quor_Dorvane\","
            "\"category\":65535,\"id\":4294967295,\"computer\":\"" + EventLogComputerName() +
                "\",\"strings\":[\"w\u00F6rld \U0001F600 a\\r\\nb\\\"\\\\\"]}\n");

  // A type outside the table is printed as its number.
  HEventSource src = RegisterEventSource("", "Raw");
  ASSERT_TRUE(ReportEvent(src, 3, 0, 5, {}));
  r = Tool({"list", "--json", "--source", "raw"});
  EXPECT_NE(r.out.find("\"type\":3,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"strings\":[]}"), std::string::npos) << r.out;
}

// Control characters in a record (a terminal's title and colour sequences, DEL, the C1 range)
// reach the administrator's terminal escaped, in both forms; the JSON form stays JSON.
TEST_F(EventLogProcessTest, ToolPrintsControlCharactersEscaped) {
  ASSERT_EQ(Tool({"write", "--source", "S\x1b[1m", "--type", "Error", "--id", "1",
                  "a\x1b]2;owned\x07" "b \x1b[31mred\t\x7f \xc2\x9b" "c\r\nd \xc2\xa0"})
                .exit,
            0);
  // No byte a terminal acts on but the line's end.
  auto raw = [](const std::string& out) {
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
      const auto u = static_cast<unsigned char>(out[i]);
      if (u < 0x20 || u == 0x7F || (u == 0xC2 && (static_cast<unsigned char>(out[i + 1]) & 0xE0) == 0x80))
        return true;
    }
    return false;
  };
  Result r = Tool({"list"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(raw(r.out)) << r.out;
  EXPECT_NE(r.out.find(" Error S\\x1b[1m category=0 id=1: "
                       "a\\x1b]2;owned\\x07b \\x1b[31mred\\x09\\x7f \\u009bc | d \xc2\xa0\n"),
            std::string::npos)
      << r.out;
  r = Tool({"list", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_FALSE(raw(r.out)) << r.out;
  EXPECT_NE(r.out.find("\"source\":\"S\\u001b[1m\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"strings\":[\"a\\u001b]2;owned\\u0007b \\u001b[31mred\\t\\u007f \\u009bc\\r\\nd \xc2\xa0\"]}\n"),
            std::string::npos)
      << r.out;
}

// The plain form reads back without doubt: a backslash in the text is escaped too, so that a
// literal "\x1b" never reads as an escaped ESC; bidirectional controls, which would turn the rest
// of the line round on a terminal, are escaped as well.
TEST_F(EventLogProcessTest, ToolPrintsBackslashesAndBidirectionalControlsEscaped) {
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Error", "--id", "1",
                  "lit\\x1b esc\x1b rlo\u202e lri\u2066 alm\u061c lrm\u200e end"})
                .exit,
            0);
  Result r = Tool({"list"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(": lit\\\\x1b esc\\x1b rlo\\u202e lri\\u2066 alm\\u061c lrm\\u200e end\n"), std::string::npos) << r.out;
  r = Tool({"list", "--json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"lit\\\\x1b esc\\u001b rlo\\u202e lri\\u2066 alm\\u061c lrm\\u200e end\""), std::string::npos) << r.out;
}

// A follower whose reader has gone (`list --follow | head -1`) ends without waiting for the next
// record, which never comes here.
TEST_F(EventLogProcessTest, AFollowerEndsWhenItsReaderHasGone) {
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "1", "one"}).exit, 0);
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "1", "two"}).exit, 0);
  quor::testing::RunOptions options;
  options.deadline = std::chrono::seconds(60);
  Result r = quor::testing::RunProgram({"/bin/sh", "-c", "\"$0\" list --follow | head -1; echo ended", kTool}, options);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find(" one\nended\n"), std::string::npos) << r.out;
}

TEST_F(EventLogProcessTest, ToolFiltersFirstThenKeepsTheNewest) {
  struct Entry {
    const char* source;
    const char* id;
  } entries[] = {{"Alpha", "1"}, {"Beta", "1"}, {"alpha", "1"}, {"ALPHA", "2"},
                 {"Alpha", "1"}, {"Beta", "2"}, {"Alpha", "65537"}};
  for (const auto& e : entries)
    ASSERT_EQ(Tool({"write", "--source", e.source, "--type", "Information", "--id", e.id, "x"}).exit, 0);

  struct Case {
    std::vector<std::string> args;
    std::vector<int> numbers;
  } cases[] = {
      {{}, {1, 2, 3, 4, 5, 6, 7}},
      {{"--newest", "2"}, {6, 7}},
      {{"--newest", "0"}, {}},
      {{"--newest", "100"}, {1, 2, 3, 4, 5, 6, 7}},
      {{"--source", "alpha"}, {1, 3, 4, 5, 7}},
      {{"--source", "alpha", "--id", "1"}, {1, 3, 5}},
      {{"--source", "alpha", "--id", "1", "--newest", "2"}, {3, 5}},
      {{"--id", "1"}, {1, 2, 3, 5}},
      {{"--id", "65537"}, {7}},  // all 32 bits, not the low 16
      {{"--source", "Gamma"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"list", "--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = Tool(args);
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Numbers(r.out), c.numbers) << ::testing::PrintToString(c.args);
  }
  // The plain form: one line per entry, ascending.
  Result r = Tool({"list", "--newest", "1"});
  EXPECT_EQ(r.out.rfind("7 ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

// A writer process takes the log's size limit kept beside the log while the registry stays as
// it was; a limit changed in the registry reaches the next writer process at once.
TEST_F(EventLogProcessTest, AChangedSizeLimitReachesTheNextWriterProcess) {
  const std::vector<std::string> write = {"write", "--source", "S", "--type", "Error", "--id", "1", "x"};
  HEventSource src = RegisterEventSource("", "Fill");
  for (int i = 0; i < 600; ++i)
    ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {std::string(300, 'x')}));
  ASSERT_EQ(Tool(write).exit, 0);
  HEventLog log = OpenEventLog("", "Application");
  std::uint32_t oldest = 0, count = 0;
  ASSERT_EQ(GetOldestEventLogRecord(log, oldest), 0u);
  ASSERT_EQ(GetNumberOfEventLogRecords(log, count), 0u);
  EXPECT_EQ(std::make_pair(oldest, count), std::make_pair(1u, 601u));  // the default 20 MiB

  RegistryKey key;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  RegistryKey logKey;
  ASSERT_EQ(key.CreateSubKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                             KEY_ALL_ACCESS, logKey),
            ERROR_SUCCESS);
  ASSERT_EQ(logKey.SetValue("MaxSize", REG_DWORD, EncodeRegDword(64 * 1024)), ERROR_SUCCESS);
  ASSERT_EQ(Tool(write).exit, 0);
  ASSERT_EQ(GetOldestEventLogRecord(log, oldest), 0u);
  ASSERT_EQ(GetNumberOfEventLogRecords(log, count), 0u);
  EXPECT_GT(oldest, 1u);
  EXPECT_LT(count, 200u);
  EXPECT_EQ(oldest + count - 1, 602u);
}

// The machine hive restored from a backup beside its old counter file is another hive: the size
// limit the log kept under the unchanged count is not used again (the restored hive holds no
// MaxSize: the default keeps every record), and a process waiting for a change of the hive
// hears of the restore.
TEST_F(EventLogProcessTest, ARestoredMachineHiveCountsAsAChange) {
  auto reg = [](std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QUOR_BIN_DIR) + "/quor-reg");
    return quor::testing::RunProgram(args);
  };
  ASSERT_EQ(reg({"add", "HKLM\\Software\\Keep", "/v", "a", "/d", "1", "/f"}).exit, 0);
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  const fs::path backup = root_ / "bak.hive";
  fs::copy_file(hive, backup);
  ASSERT_EQ(reg({"add", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application", "/v", "MaxSize",
                 "/t", "REG_DWORD", "/d", "65536", "/f"})
                .exit,
            0);
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Information", "--id", "1", "first"}).exit, 0);

  const std::uint64_t before = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  std::atomic<std::uint64_t> heard{before};
  std::thread waiter([&] { heard = WaitForRegistryChange(HKEY_LOCAL_MACHINE, before, 20000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the waiter sleeps by now, mostly
  fs::copy_file(backup, hive, fs::copy_options::overwrite_existing);  // in place, as cp does
  waiter.join();
  EXPECT_NE(heard.load(), before);

  HEventSource src = RegisterEventSource("", "Fill");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {std::string(1000, 'x')}));
  HEventLog log = OpenEventLog("", "Application");
  std::uint32_t oldest = 0, count = 0;
  ASSERT_EQ(GetOldestEventLogRecord(log, oldest), 0u);
  ASSERT_EQ(GetNumberOfEventLogRecords(log, count), 0u);
  EXPECT_EQ(std::make_pair(oldest, count), std::make_pair(1u, 201u));
}

TEST_F(EventLogProcessTest, ToolClearsAndNumberingGoesOn) {
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "error", "--id", "1", "--log", "Other", "x"}).exit, 0);
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "error", "--id", "1", "--log", "Other", "y"}).exit, 0);
  ASSERT_EQ(Tool({"clear", "--log", "other"}).exit, 0);
  EXPECT_EQ(Tool({"list", "--log", "Other", "--json"}).out, "");
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "error", "--id", "1", "--log", "Other", "z"}).exit, 0);
  EXPECT_EQ(Numbers(Tool({"list", "--log", "Other", "--json"}).out), std::vector<int>{3});
  // "Application" itself is untouched and listing an empty one is fine.
  Result r = Tool({"list"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(EventLogProcessTest, ToolRefusesBadInput) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"remove"},
      {"list", "--bogus"},
      {"list", "--json=1"},
      {"list", "extra"},
      {"list", "--newest"},
      {"list", "--newest", "-1"},
      {"list", "--newest", "many"},
      {"list", "--id", "4294967296"},
      {"list", "--log", "../etc"},
      {"list", "--log", "NoSuchLog"},
      {"list", "--json", "--json"},
      {"clear", "--log", "NoSuchLog"},
      {"clear", "--source", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "1"},  // no text
      {"write", "--type", "Error", "--id", "1", "x"},
      {"write", "--source", "S", "--type", "Warn", "--id", "1", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "4294967296", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "-1", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "12x", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "1", "--category", "65536", "x"},
      {"write", "--source", "S", "--type", "Error", "--id", "1", "--colour", "red", "x"},
  };
  for (const auto& args : bad) {
    Result r = Tool(args);
    EXPECT_EQ(r.exit, 1) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    EXPECT_NE(r.err, "") << ::testing::PrintToString(args);
  }
  EXPECT_EQ(Tool({"list", "--json"}).out, "");  // nothing was written by any of them

  // Text after "--" may look like an option; several words make one string.
  ASSERT_EQ(Tool({"write", "--source", "S", "--type", "Error", "--id", "1", "--", "--not-an-option", "x"}).exit, 0);
  EXPECT_NE(Tool({"list", "--json"}).out.find("\"strings\":[\"--not-an-option x\"]"), std::string::npos);
}

TEST_F(EventLogProcessTest, ToolFollowsNewMatches) {
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "1", "old"}).exit, 0);
  Child follow({kTool, "list", "--follow", "--json", "--source", "f", "--newest", "1"});
  auto lines = follow.Lines(1);
  ASSERT_EQ(lines.size(), 1u) << follow.stderr_;
  EXPECT_NE(lines[0].find("\"old\""), std::string::npos);

  ASSERT_EQ(Tool({"write", "--source", "Other", "--type", "Error", "--id", "1", "skip"}).exit, 0);
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "2", "new"}).exit, 0);
  lines = follow.Lines(2);
  ASSERT_EQ(lines.size(), 2u) << follow.stderr_;
  EXPECT_NE(lines[1].find("\"new\""), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("\"number\":3"), std::string::npos) << lines[1];

  // A clear does not confuse it: the next entry still shows.
  ASSERT_EQ(Tool({"clear"}).exit, 0);
  ASSERT_EQ(Tool({"write", "--source", "F", "--type", "Error", "--id", "3", "after clear"}).exit, 0);
  lines = follow.Lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("\"after clear\""), std::string::npos);
  follow.Terminate();
}

}  // namespace
