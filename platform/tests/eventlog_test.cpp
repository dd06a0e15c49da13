#include "platform/eventlog.h"
#include "platform/tests/store_test_support.h"

#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

using namespace quor::plat;
namespace fs = std::filesystem;

namespace {

class EventLogTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-eventlog-test", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();

  static HEventSource Source(const std::string& name = "Test", const std::string& log = "Application") {
    EventLogError err;
    HEventSource h = RegisterEventSource("", name, &err, log);
    EXPECT_TRUE(h) << err.message;
    return h;
  }
  static void Write(const HEventSource& h, int n, std::uint16_t type = EVENTLOG_INFORMATION_TYPE) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(ReportEvent(h, type, 0, 1000 + i, {"entry " + std::to_string(i)}));
  }
  // The Application log's size limit, as an administrator sets it.
  static void SetMaxSize(std::uint32_t bytes) {
    RegistryKey root, key;
    ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
    ASSERT_EQ(root.CreateSubKey("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                                KEY_ALL_ACCESS, key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue("MaxSize", REG_DWORD, EncodeRegDword(bytes)), ERROR_SUCCESS);
  }
  static HEventLog Open(const std::string& log = "Application") {
    EventLogError err;
    HEventLog h = OpenEventLog("", log, &err);
    EXPECT_TRUE(h) << err.message;
    return h;
  }
  // One read with an exact buffer; the record's number (and the record decoded into `record`)
  // or 0 with the code in `code`.
  static std::uint32_t ReadNumber(const HEventLog& h, std::uint32_t flags, std::uint32_t number,
                                  std::uint32_t* code = nullptr, EventLogRecord* record = nullptr) {
    std::uint32_t read = 0, needed = 0;
    std::uint32_t rc = ReadEventLog(h, flags, number, nullptr, 0, read, needed);
    if (rc == EventLogResult::InsufficientBuffer) {
      std::vector<std::uint8_t> buf(needed);
      rc = ReadEventLog(h, flags, number, buf.data(), needed, read, needed);
      if (rc == EventLogResult::Success) {
        EventLogRecord r;
        EXPECT_TRUE(DecodeEventLogRecord(buf.data(), read, r));
        if (code) *code = rc;
        if (record) *record = r;
        return r.number;
      }
    }
    if (code) *code = rc;
    return 0;
  }
  static std::pair<std::uint32_t, std::uint32_t> OldestAndCount(const HEventLog& h) {
    std::uint32_t oldest = 0, count = 0;
    EXPECT_EQ(GetOldestEventLogRecord(h, oldest), EventLogResult::Success);
    EXPECT_EQ(GetNumberOfEventLogRecords(h, count), EventLogResult::Success);
    return {oldest, count};
  }
  static std::string FileBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
};

constexpr std::uint32_t kSeekFwd = EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ;
constexpr std::uint32_t kSeekBack = EVENTLOG_SEEK_READ | EVENTLOG_BACKWARDS_READ;
constexpr std::uint32_t kSeqFwd = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ;
constexpr std::uint32_t kSeqBack = EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ;

TEST_F(EventLogTest, NumbersAreContiguousAndSurviveClear) {
  HEventLog log = Open();
  EXPECT_EQ(OldestAndCount(log), std::make_pair(1u, 0u));  // empty: the next number, count 0

  HEventSource src = Source();
  Write(src, 3);
  EXPECT_EQ(OldestAndCount(log), std::make_pair(1u, 3u));

  ASSERT_EQ(ClearEventLog(log), EventLogResult::Success);
  EXPECT_EQ(OldestAndCount(log), std::make_pair(4u, 0u));
  EXPECT_EQ(ReadNumber(log, kSeqBack, 0), 0u);

  Write(src, 2);
  EXPECT_EQ(OldestAndCount(log), std::make_pair(4u, 2u));
  EXPECT_EQ(ReadNumber(log, kSeekBack, 5), 5u);

  // Another process (a new connection) continues the numbering too.
  DeregisterEventSource(src);
  CloseEventLog(log);
  src = Source();
  Write(src, 1);
  log = Open();
  EXPECT_EQ(OldestAndCount(log), std::make_pair(4u, 3u));
}

// A writer that keeps its next number between writes takes it up again from the file as soon as
// another connection committed: here one that moved the numbering on (as a clear elsewhere
// keeps it), and one that wrote a record of its own.
TEST_F(EventLogTest, AWriteAfterAnotherConnectionsCommitTakesTheNumberFromTheFile) {
  HEventSource src = Source();
  Write(src, 2);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(EventLogFilePath("Application").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE meta SET value=10 WHERE key='next'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  Write(src, 1);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO records SELECT 11, raw FROM records WHERE number=10",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  Write(src, 1);
  sqlite3_close(other);
  HEventLog log = Open();
  EXPECT_EQ(ReadNumber(log, kSeekBack, 10), 10u);
  EXPECT_EQ(ReadNumber(log, kSeekBack, 12), 12u);
  EXPECT_EQ(ReadNumber(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0), 0u);
}

TEST_F(EventLogTest, ReadsFromAnyRecordInBothDirections) {
  HEventSource src = Source();
  Write(src, 6);
  struct Case {
    std::uint32_t seekFlags, seqFlags, start;
    std::vector<std::uint32_t> expected;  // the seek, then sequential reads until end of log
  } cases[] = {
      {kSeekBack, kSeqBack, 6, {6, 5, 4, 3, 2, 1}},
      {kSeekBack, kSeqBack, 3, {3, 2, 1}},
      {kSeekFwd, kSeqFwd, 1, {1, 2, 3, 4, 5, 6}},
      {kSeekFwd, kSeqFwd, 4, {4, 5, 6}},
      {kSeekFwd, kSeqBack, 4, {4, 3, 2, 1}},  // a sequential read follows the direction asked
      {kSeekBack, kSeqFwd, 5, {5, 6}},
  };
  for (const auto& c : cases) {
    HEventLog log = Open();
    std::vector<std::uint32_t> got;
    std::uint32_t code = 0;
    std::uint32_t n = ReadNumber(log, c.seekFlags, c.start, &code);
    while (code == EventLogResult::Success) {
      got.push_back(n);
      n = ReadNumber(log, c.seqFlags, 0, &code);
    }
    EXPECT_EQ(code, EventLogResult::HandleEof);
    EXPECT_EQ(got, c.expected) << "start " << c.start;
  }
  // Without a seek, sequential reading starts at the oldest (forwards) or newest (backwards).
  HEventLog log = Open();
  EXPECT_EQ(ReadNumber(log, kSeqBack, 0), 6u);
  HEventLog log2 = Open();
  EXPECT_EQ(ReadNumber(log2, kSeqFwd, 0), 1u);
}

TEST_F(EventLogTest, BufferTooSmallKeepsThePositionAndEndOfLogOutsideTheRange) {
  HEventSource src = Source();
  Write(src, 4);
  HEventLog log = Open();
  ASSERT_EQ(ReadNumber(log, kSeekBack, 3), 3u);

  std::vector<std::uint8_t> small(8);
  std::uint32_t read = 7, needed = 0;
  EXPECT_EQ(ReadEventLog(log, kSeqBack, 0, small.data(), 8, read, needed),
            EventLogResult::InsufficientBuffer);
  EXPECT_EQ(read, 0u);
  EXPECT_GT(needed, EVENTLOG_RECORD_FIXED_SIZE);
  // The record that did not fit is the next one read.
  EXPECT_EQ(ReadNumber(log, kSeqBack, 0), 2u);

  for (std::uint32_t outside : {0u, 5u, 1000u}) {
    std::uint32_t code = 0;
    EXPECT_EQ(ReadNumber(log, kSeekFwd, outside, &code), 0u);
    EXPECT_EQ(code, EventLogResult::HandleEof) << outside;
  }
  std::uint32_t code = 0;
  ReadNumber(log, EVENTLOG_SEEK_READ, 1, &code);  // no direction
  EXPECT_EQ(code, EventLogResult::InvalidParameter);
  ReadNumber(log, kSeekFwd | EVENTLOG_SEQUENTIAL_READ, 1, &code);
  EXPECT_EQ(code, EventLogResult::InvalidParameter);
}

TEST_F(EventLogTest, RawRecordLayout) {
  HEventSource src = Source("Qu\u00F6r");
  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_WARNING_TYPE, 7, 0xC0002329u, {"a\U0001F600", "", "xyz"},
                          data.data(), data.size()));
  HEventLog log = Open();
  std::uint32_t read = 0, needed = 0;
  ASSERT_EQ(ReadEventLog(log, kSeekFwd, 1, nullptr, 0, read, needed),
            EventLogResult::InsufficientBuffer);
  std::vector<std::uint8_t> b(needed);
  ASSERT_EQ(ReadEventLog(log, kSeekFwd, 1, b.data(), needed, read, needed), EventLogResult::Success);
  ASSERT_EQ(read, b.size());

  auto u32 = [&](std::size_t at) {
    return std::uint32_t(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); };
  const std::string computer = EventLogComputerName();

  EXPECT_EQ(u32(0), read);
  EXPECT_EQ(read % 4, 0u);
  EXPECT_EQ(u32(read - 4), read);
  EXPECT_EQ(u32(4), 0x654C664Cu);
  EXPECT_EQ(u32(8), 1u);
  EXPECT_EQ(u32(12), u32(16));
  EXPECT_NEAR(double(u32(16)), double(std::time(nullptr)), 60.0);
  EXPECT_EQ(u32(20), 0xC0002329u);
  EXPECT_EQ(u16(24), EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(u16(26), 3);
  EXPECT_EQ(u16(28), 7);
  EXPECT_EQ(u32(32), 0u);
  EXPECT_EQ(u32(40), 0u);  // no user SID

  // Source and computer follow the fixed part, zero-terminated UTF-16.
  std::vector<std::uint16_t> expect{'Q', 'u', 0xF6, 'r', 0};
  for (char c : computer) expect.push_back(static_cast<unsigned char>(c));
  expect.push_back(0);
  for (std::size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(u16(56 + 2 * i), expect[i]) << i;

  // Strings from their offset: "a" + surrogate pair, "", "xyz".
  const std::uint32_t so = u32(36);
  EXPECT_GE(so, 56 + 2 * expect.size());
  EXPECT_EQ(u32(44) % 4, 0u);  // the (empty) SID sits on a 4-byte boundary
  std::vector<std::uint16_t> strings{'a', 0xD83D, 0xDE00, 0, 0, 'x', 'y', 'z', 0};
  for (std::size_t i = 0; i < strings.size(); ++i) EXPECT_EQ(u16(so + 2 * i), strings[i]) << i;

  EXPECT_EQ(u32(48), 3u);
  const std::uint32_t dataOffset = u32(52);
  EXPECT_EQ(dataOffset, so + 2 * strings.size());
  EXPECT_EQ(b[dataOffset], 1);
  EXPECT_EQ(b[dataOffset + 2], 3);
  EXPECT_LE(dataOffset + 3 + 4, read);

  EventLogRecord r;
  ASSERT_TRUE(DecodeEventLogRecord(b.data(), read, r));
  EXPECT_EQ(r.source, "Qu\u00F6r");
  EXPECT_EQ(r.computer, computer);
  EXPECT_EQ(r.strings, (std::vector<std::string>{"a\U0001F600", "", "xyz"}));
  EXPECT_EQ(r.data, data);

  // Every truncation of the record is refused by the decoder, not read past its end.
  for (std::size_t cut = 0; cut < read; cut += 3) EXPECT_FALSE(DecodeEventLogRecord(b.data(), cut, r));
}

TEST_F(EventLogTest, ANulEndsItsStringWithoutShiftingTheOthers) {
  using namespace std::string_literals;
  HEventSource src = Source("Src\0hidden"s);
  ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {"one\0tail"s, "two", "\0"s}));
  HEventLog log = Open();
  EventLogRecord r;
  ASSERT_EQ(ReadNumber(log, kSeekFwd, 1, nullptr, &r), 1u);
  EXPECT_EQ(r.source, "Src");
  EXPECT_EQ(r.computer, EventLogComputerName());
  EXPECT_EQ(r.strings, (std::vector<std::string>{"one", "two", ""}));
}

TEST_F(EventLogTest, RetentionDropsTheOldestByMaxSize) {
  SetMaxSize(64 * 1024);
  EXPECT_EQ(EventLogMaxSize("Application"), 64u * 1024);
  EXPECT_EQ(EventLogMaxSize("Other"), 20u * 1024 * 1024);

  HEventSource src = Source();
  const std::string text(300, 'x');
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {text}));
  HEventLog log = Open();
  auto [oldest, count] = OldestAndCount(log);
  EXPECT_GT(oldest, 1u);
  EXPECT_LT(count, 2000u);
  EXPECT_GT(count, 50u);
  EXPECT_EQ(oldest + count - 1, 2000u);  // the newest stays; numbers stay contiguous
  EXPECT_EQ(ReadNumber(log, kSeekBack, 2000), 2000u);
  EXPECT_EQ(ReadNumber(log, kSeekBack, oldest), oldest);
  std::uint32_t code = 0;
  ReadNumber(log, kSeekBack, oldest - 1, &code);
  EXPECT_EQ(code, EventLogResult::HandleEof);
  // The store itself stays near the limit (plus the write-ahead log's pages).
  EXPECT_LT(fs::file_size(EventLogFilePath("Application")), 256u * 1024);
}

// A limit lowered while a process writes reaches that process's next writes after a second, even
// though its writes no longer ask the file's size while it is within the limit.
TEST_F(EventLogTest, ALimitLoweredWhileWritingIsKept) {
  HEventSource src = Source();
  const std::string text(300, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {text}));
  SetMaxSize(64 * 1024);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the registry is looked at once a second
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {text}));
  HEventLog log = Open();
  auto [oldest, count] = OldestAndCount(log);
  EXPECT_GT(oldest, 1u);
  EXPECT_LT(count, 200u);
  EXPECT_EQ(oldest + count - 1, 520u);
}

// Another connection's write that takes the file past the limit leaves this process's writes
// keeping the used pages within it, as before: none of them may take the file's grown size for
// room.
TEST_F(EventLogTest, AFileGrownByAnotherWriterKeepsItsLimit) {
  SetMaxSize(64 * 1024);
  HEventSource src = Source();
  const std::string text(300, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {text}));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(EventLogFilePath("Application").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO records VALUES(11, zeroblob(200000))", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  auto usedBytes = [&] {
    std::int64_t v[3] = {};
    const char* sql[3] = {"PRAGMA page_count", "PRAGMA freelist_count", "PRAGMA page_size"};
    for (int i = 0; i < 3; ++i) {
      sqlite3_stmt* q = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(other, sql[i], -1, &q, nullptr), SQLITE_OK);
      if (sqlite3_step(q) == SQLITE_ROW) v[i] = sqlite3_column_int64(q, 0);
      sqlite3_finalize(q);
    }
    return (v[0] - v[1]) * v[2];
  };
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {text}));
    ASSERT_LE(usedBytes(), 64 * 1024) << "after write " << i;
  }
  sqlite3_close(other);
}

TEST_F(EventLogTest, NamesServersAndFallbacks) {
  HEventSource other = Source("S", "Other Log");
  Write(other, 2);
  EXPECT_TRUE(EventLogExists("other log"));
  // Names compare without case; an unknown log opens "Application".
  HEventLog log = Open("OTHER log");
  EXPECT_EQ(EventLogName(log), "Other Log");
  EXPECT_EQ(OldestAndCount(log).second, 2u);
  HEventLog unknown = Open("NoSuchLog");
  EXPECT_EQ(EventLogName(unknown), "Application");

  EventLogError err;
  EXPECT_FALSE(OpenEventLog("\\\\elsewhere", "Application", &err));
  EXPECT_EQ(err.code, EventLogResult::ServerUnavailable);
  EXPECT_FALSE(RegisterEventSource("elsewhere", "S", &err));
  EXPECT_EQ(err.code, EventLogResult::ServerUnavailable);
  EXPECT_TRUE(OpenEventLog(EventLogComputerName(), "Application", &err));
  EXPECT_TRUE(OpenEventLog("", "Application", &err));

  for (const char* bad : {"", "../x", "a/b", "a.b", "x\n"}) {
    EXPECT_FALSE(IsValidEventLogName(bad)) << bad;
    EXPECT_FALSE(RegisterEventSource("", "S", &err, bad)) << bad;
    EXPECT_EQ(err.code, EventLogResult::InvalidName);
    // Reading, a bad name is an unknown log: it opens "Application" and names no file.
    HEventLog fallback = Open(bad);
    EXPECT_EQ(EventLogName(fallback), "Application") << bad;
    EXPECT_EQ(GetLogChangeCounter(bad), 0u) << bad;
  }
  EXPECT_FALSE(fs::exists(root_ / "x.evtdb"));
  EXPECT_FALSE(fs::exists(root_ / "x.chg"));
  EXPECT_FALSE(fs::exists(root_ / "eventlog" / "a"));
  EXPECT_TRUE(IsValidEventLogName("My Log-1_a"));
}

TEST_F(EventLogTest, ChangeCounterAdvancesOnWriteAndClear) {
  // A watcher may come before the log's store exists, spelling the name its own way.
  const std::uint32_t early = GetLogChangeCounter("application");
  std::uint32_t seenByEarlyWatcher = early;
  std::thread watcher([&] { seenByEarlyWatcher = WaitForLogChange("application", early, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // usually parked by now
  HEventSource src = Source();
  Write(src, 1);
  watcher.join();
  EXPECT_NE(seenByEarlyWatcher, early);
  HEventLog log = Open();
  const std::uint32_t c0 = GetLogChangeCounter("Application");
  EXPECT_EQ(c0, seenByEarlyWatcher);
  EXPECT_EQ(WaitForLogChange("Application", c0, 20), c0);  // time-out: nothing changed
  Write(src, 1);
  const std::uint32_t c1 = GetLogChangeCounter("Application");
  EXPECT_NE(c1, c0);
  EXPECT_EQ(WaitForLogChange("Application", c0, 10000), c1);  // already moved: at once
  EXPECT_EQ(GetLogChangeCounter("APPLICATION"), c1);
  ASSERT_EQ(ClearEventLog(log), EventLogResult::Success);
  EXPECT_NE(GetLogChangeCounter("Application"), c1);
  EXPECT_EQ(GetLogChangeCounter("application"), GetLogChangeCounter("Application"));
}

// A datagram socket standing in for /dev/log.
class SyslogSink {
 public:
  explicit SyslogSink(const fs::path& path) {
    fd_ = quor::testing::BoundDatagramSocket(path);
    EXPECT_GE(fd_, 0) << path;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SyslogSink() { ::close(fd_); }
  std::string Receive() {
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, n) : std::string();
  }

 private:
  int fd_ = -1;
};

TEST_F(EventLogTest, EntriesAreMirroredToSyslog) {
  const fs::path sock = root_ / "syslog.sock";
  SyslogSink sink(sock);
  ::setenv("QUOR_SYSLOG_SOCKET", sock.c_str(), 1);
  HEventSource src = Source("Quor_Dorvane");
  struct Case {
    std::uint16_t type;
    const char* pri;  // daemon facility (3) * 8 + severity
  } cases[] = {
      {EVENTLOG_ERROR_TYPE, "<27>"},   {EVENTLOG_WARNING_TYPE, "<28>"},
      {EVENTLOG_AUDIT_FAILURE, "<28>"}, {EVENTLOG_AUDIT_SUCCESS, "<29>"},
      {EVENTLOG_INFORMATION_TYPE, "<30>"}, {EVENTLOG_SUCCESS, "<30>"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ReportEvent(src, c.type, 0, 1, {"Quor_Dorvane\r\nstart\r\nline"}));
    EXPECT_EQ(sink.Receive(), std::string(c.pri) + "Quor_Dorvane: Quor_Dorvane | start | line");
  }
  // A source with blanks or colons still gives a well-formed tag.
  HEventSource odd = Source("my: src");
  ASSERT_TRUE(ReportEvent(odd, EVENTLOG_ERROR_TYPE, 0, 1, {"x"}));
  EXPECT_EQ(sink.Receive(), "<27>my__src: x");

  // A journal that stops reading never holds a write up (its queue fills after a few datagrams).
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 1, {"x"}));
}

// A child forked while the process's syslog sender runs has no sender thread: it sends its
// entries itself and ends.
TEST_F(EventLogTest, AForkedChildSendsItsOwnSyslogCopies) {
  const fs::path sock = root_ / "syslog.sock";
  SyslogSink sink(sock);
  ::setenv("QUOR_SYSLOG_SOCKET", sock.c_str(), 1);
  HEventSource src = Source("Fork");
  for (const char* text : {"one", "two"}) {  // the second goes through the sender thread
    ASSERT_TRUE(ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {text}));
    EXPECT_EQ(sink.Receive(), std::string("<30>Fork: ") + text);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1, {"from the child"});
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  const auto status = quor::testing::WaitForChildOrKill(child, std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the child hung";
  EXPECT_EQ(quor::testing::ExitOf(*status), 0);
  EXPECT_EQ(sink.Receive(), "<30>Fork: from the child");
}

TEST_F(EventLogTest, BusyStoreFallsBackToStderrAndUsesNoNumber) {
  const fs::path sock = root_ / "syslog.sock";
  SyslogSink sink(sock);
  ::setenv("QUOR_SYSLOG_SOCKET", sock.c_str(), 1);
  SetEventLogBusyTimeoutForTesting(20);
  HEventSource src = Source("Busy");
  Write(src, 1);
  sink.Receive();

  // Another connection holds the write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(EventLogFilePath("Application").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ::testing::internal::CaptureStderr();
  EventLogError err;
  EXPECT_FALSE(ReportEvent(src, EVENTLOG_ERROR_TYPE, 2, 77, {"lost?\r\nno"}, nullptr, 0, &err));
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.code, EventLogResult::Busy);
  EXPECT_NE(stderrText.find("Busy (Error, category 2, id 77): lost? | no"), std::string::npos)
      << stderrText;
  EXPECT_EQ(sink.Receive(), "<27>Busy: lost? | no");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  SetEventLogBusyTimeoutForTesting(2000);

  Write(src, 1);
  HEventLog log = Open();
  EXPECT_EQ(OldestAndCount(log), std::make_pair(1u, 2u));  // the failed write used no number
}

// A process that writes for long still leaves its records in the log's file itself, not only
// in the write-ahead log beside it: a write after a quiet second copies what came before, and
// the step a normal exit runs copies the rest.
TEST_F(EventLogTest, CommitsReachTheLogFileItself) {
  HEventSource src = Source("Backup");
  constexpr int kRecords = 500;
  Write(src, kRecords);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Write(src, 1);
  const fs::path file = EventLogFilePath("Application");
  EXPECT_EQ(quor::testing::RowsInFileAlone(file, "records"), kRecords + 1);
  Write(src, 1);
  CheckpointEventLogs();
  EXPECT_EQ(quor::testing::RowsInFileAlone(file, "records"), kRecords + 2);
  Write(src, 1);  // still usable
}

// Truncating the small counter file under processes that have it mapped must not kill them
// (SIGBUS): the file is mended, writes go on, and a parked waiter still hears of them.
TEST_F(EventLogTest, ATruncatedCounterFileIsMendedNotACrash) {
  HEventSource src = Source("Counter");
  Write(src, 1);
  const fs::path counterFile = root_ / "eventlog" / "Application.chg";
  ASSERT_TRUE(fs::exists(counterFile));
  const std::uint32_t before = GetLogChangeCounter("Application");
  std::uint32_t seen = before;
  std::thread waiter([&] { seen = WaitForLogChange("Application", before, 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it park
  ASSERT_EQ(::truncate(counterFile.c_str(), 0), 0);
  const auto t0 = std::chrono::steady_clock::now();
  Write(src, 1);
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // woken, not timed out
  EXPECT_NE(seen, before);
  EXPECT_GE(fs::file_size(counterFile), 8u);

  ASSERT_EQ(::truncate(counterFile.c_str(), 0), 0);
  const std::uint32_t c = GetLogChangeCounter("Application");
  Write(src, 1);
  EXPECT_NE(GetLogChangeCounter("Application"), c);
  ASSERT_EQ(::truncate(counterFile.c_str(), 0), 0);
  EXPECT_EQ(WaitForLogChange("Application", c + 1000, 0), GetLogChangeCounter("Application"));
  HEventLog log = Open();
  EXPECT_EQ(OldestAndCount(log), std::make_pair(1u, 3u));
}

TEST_F(EventLogTest, CorruptOrForeignFilesAreNamedAndLeftAlone) {
  const fs::path dir = root_ / "eventlog";
  fs::create_directories(dir);
  // A healthy second log and the registry must stay usable.
  HEventSource good = Source("S", "Good");
  Write(good, 1);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Garbage", std::string(5000, 'z')},
      {"Truncated", std::string("SQLite format 3\0", 16) + std::string(100, '\x01')},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / (std::string(c.name) + ".evtdb");
    std::ofstream(file, std::ios::binary) << c.bytes;
    EventLogError err;
    EXPECT_FALSE(RegisterEventSource("", "S", &err, c.name)) << c.name;
    EXPECT_EQ(err.code, EventLogResult::FileCorrupt) << c.name << ": " << err.message;
    EXPECT_NE(err.message.find(file.string()), std::string::npos) << err.message;
    EXPECT_FALSE(OpenEventLog("", c.name, &err));
    EXPECT_EQ(FileBytes(file), c.bytes);
  }

  // An SQLite database of something else.
  const fs::path foreign = dir / "Foreign.evtdb";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string before = FileBytes(foreign);
  EventLogError err;
  EXPECT_FALSE(RegisterEventSource("", "S", &err, "Foreign"));
  EXPECT_EQ(err.code, EventLogResult::FileCorrupt);
  EXPECT_NE(err.message.find(foreign.string()), std::string::npos) << err.message;
  EXPECT_EQ(FileBytes(foreign), before);
  EXPECT_FALSE(fs::exists(dir / "Foreign.evtdb-wal"));

  Write(good, 1);
  HEventLog log = Open("Good");
  EXPECT_EQ(OldestAndCount(log), std::make_pair(1u, 2u));
}

}  // namespace
