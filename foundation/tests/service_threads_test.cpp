/*
 * Checks what a service thread writes to the event log, together with the trimming and framing of
 * texts and the raising of exceptions by class. A TestThread gets its body from the test and logs
 * through a FakeService, whose name becomes the source of the entry. The entries land in a
 * temporary store, from which Records reads them back, oldest first. Tests that start a thread and
 * look at the log wait for the thread first, so that its entries are complete.
 */
#include "foundation/service_threads.h"
#include "platform/tests/test_support.h"

#include "foundation/services_exceptions.h"
#include "foundation/toolbox.h"
#include "platform/os_error.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace quor;
namespace fs = std::filesystem;
namespace plat = quor::plat;

namespace {

// A descendant lets the tests see whether class name and dynamic type survive when the exception
// is handled through its base.
QUOR_EXCEPTION_CLASS(EQuorTestDescendantException, EQuorServicesException);

// LogMessage discards what it is given, so the entries that Records finds were not written through
// this object's own method.
class FakeService : public plat::IServiceObject {
 public:
  explicit FakeService(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void LogMessage(const std::string&, std::uint16_t, std::uint16_t, std::uint32_t) override {}

 private:
  std::string name_;
};

// A service thread whose body is given by the test.
class TestThread : public TQuor_Service_Thread {
 public:
  TestThread(plat::IServiceObject* service, std::function<void(TestThread&)> body = {})
      : TQuor_Service_Thread(service), body_(std::move(body)) {}
  // The wait has to happen here: body_ is destroyed before the base class destructor runs, and a
  // thread still in Execute would be using it. A thread that was never started has nothing to wait
  // for, and one that destroys its own object must not wait for itself.
  ~TestThread() override {
    if (Started() && !Finished() && !IsCurrentThread()) StopAndWait();
  }

 protected:
  void Execute() override {
    if (body_) body_(*this);
  }

 private:
  std::function<void(TestThread&)> body_;
};

class ServiceThreadTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-service-thread", quor::testing::Syslog::Silence};
  const fs::path root_ = store_.Path();

  // Every record of "Application", oldest first.
  static std::vector<plat::EventLogRecord> Records() {
    std::vector<plat::EventLogRecord> out;
    plat::HEventLog log = plat::OpenEventLog("", "Application");
    // A log that cannot be opened gives an empty list, the same as a log without entries.
    if (!log) return out;
    std::uint32_t flags = plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ;
    std::vector<std::uint8_t> buf(64 * 1024);
    std::uint32_t read = 0, needed = 0;
    // Each successful read continues after the last one and is decoded as one record. Any result
    // other than Success ends the loop, not just the end of the log.
    while (plat::ReadEventLog(log, flags, 0, buf.data(), static_cast<std::uint32_t>(buf.size()),
                              read, needed) == plat::EventLogResult::Success) {
      plat::EventLogRecord r;
      EXPECT_TRUE(plat::DecodeEventLogRecord(buf.data(), read, r));
      out.push_back(r);
    }
    return out;
  }
};

// The limit counts UTF-16 units and includes the ellipsis: "abcdef" with 4 keeps 4 - 3 = 1 unit,
// giving "a...". With "ab", an emoji and a limit of 6, three units remain, but the emoji needs
// units three and four, so only "ab" is kept.
TEST(TrimText, CutsByUtf16UnitsWithoutSplittingPairs) {
  const std::string e = "...";
  struct Case {
    std::string text;
    int max;
    std::string expected;
  } cases[] = {
      {std::string(1000, 'a'), 1000, std::string(1000, 'a')},
      {std::string(1001, 'a'), 1000, std::string(997, 'a') + e},
      {"", 0, ""},
      {"abcdef", 3, "..."},  // not larger than the ellipsis: the ellipsis alone
      {"abcdef", 2, "..."},
      {"abcdef", 4, "a..."},
      // Umlauts are one unit each although two bytes in UTF-8.
      {"\u00E4\u00F6\u00FC\u00E4\u00F6\u00FC", 5, "\u00E4\u00F6..."},
      {"\u00E4\u00F6\u00FC\u00E4\u00F6", 5, "\u00E4\u00F6\u00FC\u00E4\u00F6"},
      // A pair that would straddle the cut is dropped whole.
      {"ab\U0001F600cdef", 6, "ab..."},
      {"abc\U0001F600def", 7, "abc..."},
      {"abc\U0001F600defg", 8, "abc\U0001F600..."},
      {"a\U0001F600", 3, "a\U0001F600"},  // exactly three units: unchanged
  };
  for (const auto& c : cases)
    EXPECT_EQ(TToolbox::TrimText(c.text, c.max, e), c.expected) << c.text << " / " << c.max;
}

// Both CR LF and a lone LF end a line, and each line gets its own bar. A break at the very end
// adds no further line, while an empty line in the middle is kept. An empty message leaves just
// the two bar lines of the frame.
TEST(ExceptionBlock, FramedTextByteForByte) {
  const std::string stars(46, '*');
  const std::string head = stars + "\r\n|    E X C E P T I O N   R A I S E D\r\n|\r\n";
  struct Case {
    std::string message;
    std::string body;  // the message block
  } cases[] = {
      {"", "|  \r\n|  \r\n"},
      {"one line", "|  \r\n|  one line\r\n|  \r\n"},
      {"first\r\nsecond", "|  \r\n|  first\r\n|  second\r\n|  \r\n"},
      {"lf\nonly\n", "|  \r\n|  lf\r\n|  only\r\n|  \r\n"},
      {"a\r\n\r\nb", "|  \r\n|  a\r\n|  \r\n|  b\r\n|  \r\n"},
  };
  for (const auto& c : cases) {
    EQuorTestDescendantException e(c.message);
    EXPECT_EQ(TQuor_Service_Thread::FormatExceptionForEventLog(e),
              head + "|  ExceptionClass: EQuorTestDescendantException\r\n" + stars + "\r\n" +
                  c.body + stars + "\r\n\r\n")
        << c.message;
  }
  // An exception from the standard library is entered under the general class name "Exception".
  std::runtime_error plain("x");
  EXPECT_NE(TQuor_Service_Thread::FormatExceptionForEventLog(plain).find(
                "|  ExceptionClass: Exception\r\n"),
            std::string::npos);
}

TEST(ServicesException, RaiseExceptionRaisesTheClassItIsCalledOn) {
  try {
    // Caught through the base class, so the checks below see the type that was really thrown and
    // not the type of the handler.
    EQuorTestDescendantException::RaiseException("bad {} of {}", 2, "three");
    FAIL();
  } catch (const EQuorServicesException& e) {
    EXPECT_STREQ(e.ClassName(), "EQuorTestDescendantException");
    EXPECT_EQ(e.Message(), "bad 2 of three");
    EXPECT_NE(dynamic_cast<const EQuorTestDescendantException*>(&e), nullptr);
  }
  EXPECT_THROW(EQuorServicesException::RaiseException("x"), EQuorServicesException);
}

TEST_F(ServiceThreadTest, EntriesCarryTypeCategoryIdSourceAndText) {
  FakeService service("Quor_Test");
  // The thread is never started: the log methods are called from the test's own thread and work
  // all the same.
  TestThread thread(&service);
  EXPECT_FALSE(thread.Started());  // created suspended

  const std::string details(1500, 'd');
  // 0xC0002329 is too large for a signed 32-bit number, so the cast hands over its bit pattern,
  // which comes back unchanged as an unsigned id.
  thread.EventLog_Error("Quor_Test", "Message", details, 7, static_cast<std::int32_t>(0xC0002329u));
  thread.EventLog_Warning("N", "M", "D", 0x10001, 1);  // category is passed on as 16 bits
  thread.EventLog_Information(std::vector<std::string>{"a\r\nb", std::string(1500, 'x'), ""}, 3, 4);
  thread.EventLog_Success("N", "M", "D", 0, 9001);
  thread.EventLog_AuditSuccess(std::vector<std::string>{"s"}, 0, 0);
  thread.EventLog_AuditFailure("N", "M", "", 0, 0);

  auto r = Records();
  ASSERT_EQ(r.size(), 6u);
  for (const auto& rec : r) EXPECT_EQ(rec.source, "Quor_Test");
  EXPECT_EQ(r[0].event_type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(r[0].category, 7);
  EXPECT_EQ(r[0].event_id, 0xC0002329u);
  ASSERT_EQ(r[0].strings.size(), 1u);
  // The three parts are joined by CR LF into one string, and the 1500 characters of details are
  // cut to 1000: 997 and the ellipsis.
  EXPECT_EQ(r[0].strings[0], "Quor_Test\r\nMessage\r\n" + std::string(997, 'd') + "...");
  EXPECT_EQ(r[1].event_type, plat::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(r[1].category, 1);
  EXPECT_EQ(r[2].event_type, plat::EVENTLOG_INFORMATION_TYPE);
  // Strings given as a list are stored as they are: no joining, no cut at 1000, and the empty last
  // one is kept.
  EXPECT_EQ(r[2].strings, (std::vector<std::string>{"a\r\nb", std::string(1500, 'x'), ""}));
  EXPECT_EQ(r[2].category, 3);
  EXPECT_EQ(r[2].event_id, 4u);
  EXPECT_EQ(r[3].event_type, plat::EVENTLOG_SUCCESS);
  EXPECT_EQ(r[3].event_id, 9001u);
  EXPECT_EQ(r[4].event_type, plat::EVENTLOG_AUDIT_SUCCESS);
  EXPECT_EQ(r[5].event_type, plat::EVENTLOG_AUDIT_FAILURE);
  // Empty details still leave the line break that follows the message.
  EXPECT_EQ(r[5].strings[0], "N\r\nM\r\n");
}

TEST_F(ServiceThreadTest, WithoutAServiceNothingIsWritten) {
  // Without a service there is no source name to log under; the calls return quietly instead of
  // raising.
  TestThread thread(nullptr);
  EXPECT_NO_THROW(thread.EventLog_Error("N", "M", "D", 0, 0));
  EXPECT_NO_THROW(thread.EventLog_Information(std::vector<std::string>{"x"}, 0, 0));
  EXPECT_TRUE(Records().empty());
}

TEST_F(ServiceThreadTest, UnusableLogFileRaisesTheOSError) {
  fs::create_directories(root_ / "eventlog");
  const fs::path file = root_ / "eventlog" / "Application.evtdb";
  // 4096 bytes of '#' in the place of the log's own file make it unreadable as a log. Unlike a
  // missing service, this does raise, and the text names the file.
  std::ofstream(file) << std::string(4096, '#');
  FakeService service("Quor_Test");
  TestThread thread(&service);
  try {
    thread.EventLog_Error("N", "M", "D", 0, 0);
    FAIL() << "no exception";
  } catch (const plat::EOSError& e) {
    EXPECT_EQ(e.ErrorCode(), plat::EventLogResult::FileCorrupt);
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    EXPECT_STREQ(e.ClassName(), "EOSError");
  }
}

TEST_F(ServiceThreadTest, AnExceptionEndingExecuteBecomesAnErrorEntry) {
  FakeService service("Quor_Test");
  auto thread = plat::MakeThread<TestThread>(&service, [](TestThread&) {
    EQuorTestDescendantException::RaiseException("went wrong");
  });
  // The name is set before the start because it becomes part of the entry's text.
  thread->SetThreadName("Worker");
  thread->Start();
  thread->WaitFor();
  // The exception does not leave the thread: it is kept for FatalException and also written as one
  // entry.
  ASSERT_TRUE(thread->FatalException());
  auto r = Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event_type, plat::EVENTLOG_ERROR_TYPE);
  const std::string& text = r[0].strings[0];
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // text.
  EXPECT_EQ(text.rfind("Quor_Test\r\nUnhandled exception in thread Worker\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("|  ExceptionClass: EQuorTestDescendantException\r\n"), std::string::npos);
  EXPECT_NE(text.find("|  went wrong\r\n"), std::string::npos);
}

// Both threads may make the first log call at the same moment. The 2 * 200 = 400 entries must be
// numbered 1 to 400 without gap or repeat; how the two sides interleave is left open.
TEST_F(ServiceThreadTest, LoggerIsMadeOnceWhenTheThreadAndItsTerminatorWriteTogether) {
  FakeService service("Quor_Test");
  constexpr int kEach = 200;
  auto thread = plat::MakeThread<TestThread>(&service, [](TestThread& self) {
    for (int i = 0; i < kEach; ++i) self.EventLog_Information("T", "from thread", "", 0, 1);
  });
  thread->Start();
  for (int i = 0; i < kEach; ++i) thread->EventLog_Information("T", "from terminator", "", 0, 2);
  thread->WaitFor();
  auto r = Records();
  ASSERT_EQ(r.size(), 2u * kEach);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].number, i + 1);
}

TEST_F(ServiceThreadTest, SharedThreadIsDestroyedWithItsLastReference) {
  FakeService service("Quor_Test");
  bool destroyed = false;
  // The destructor writes through the pointer, so the flag has to live outside the block that
  // holds the references.
  struct Probe : TestThread {
    Probe(plat::IServiceObject* s, bool* d) : TestThread(s), d_(d) {}
    ~Probe() override { *d_ = true; }
    bool* d_;
  };
  {
    auto t = plat::MakeSharedThread<Probe>(&service, &destroyed);
    // The converted pointer shares ownership with the first one, so resetting t leaves one
    // reference, which goes at the end of the block.
    std::shared_ptr<TQuor_CustomServiceThread> asInterface = t;
    t.reset();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

}  // namespace
