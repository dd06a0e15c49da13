/*
 * Exercises the event log reader against a temporary store: decoding raw records, enumerating with
 * filters, and the notifier's walk over new records. The fixture writes through a registered
 * source, and most notifier tests use ManualNotifier, which turns the watcher off and runs a walk
 * when Change is called. What a walk examines depends on the newest record number remembered at
 * activation and moved on by later walks, so the order of writes, activation and changes is what
 * these tests are about.
 */
#include "foundation/eventlog_reader.h"
#include "platform/tests/test_support.h"

#include "platform/os_error.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;
using plat::EVENTLOG_ERROR_TYPE;
using plat::EVENTLOG_INFORMATION_TYPE;
using plat::EVENTLOG_WARNING_TYPE;

class EventLogReaderTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-evread"};
  const fs::path root_ = store_.Path();

  void SetUp() override {
    // Record times are read as local time; with UTC they can be compared with a plain time()
    // value.
    setenv("TZ", "UTC", 1);
    plat::EventLogError error;
    source_ = plat::RegisterEventSource("", "Quor_Dorvane", &error);
    ASSERT_TRUE(source_) << error.message;
  }
  void TearDown() override {
    plat::DeregisterEventSource(source_);
  }

  void Write(std::uint16_t type, std::uint32_t id, std::vector<std::string> strings = {"x"}) {
    ASSERT_TRUE(plat::ReportEvent(source_, type, 3, id, strings));
  }

  // Returns the bytes from the given record on, cut to the length actually read. The callers have
  // just one record in the log, so the buffer holds that record alone.
  std::vector<std::uint8_t> RawRecord(std::uint32_t number) {
    auto log = plat::OpenEventLog("", "Application");
    std::vector<std::uint8_t> buffer(4096);
    std::uint32_t read = 0, needed = 0;
    EXPECT_EQ(plat::ReadEventLog(log, plat::EVENTLOG_SEEK_READ | plat::EVENTLOG_FORWARDS_READ, number, buffer.data(),
                                 static_cast<std::uint32_t>(buffer.size()), read, needed),
              plat::EventLogResult::Success);
    buffer.resize(read);
    return buffer;
  }

  plat::HEventSource source_;
};

// Stores v with its low byte first, as the raw record has it: 0xFFFFFFF0 at 52 puts F0 FF FF FF
// into bytes 52 to 55. The caller must make sure that offset + 4 lies within the buffer.
void PutU32(std::vector<std::uint8_t>& raw, std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) raw[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST_F(EventLogReaderTest, RecordFields) {
  // The low 16 bits of 0xC0002329 are 0x2329, or 9001, which GetID returns; GetNativeID keeps the
  // upper bits too.
  Write(0, 0xC0002329, {"first", "zweite Zeile äö€😀"});
  auto raw = RawRecord(1);
  auto rec = TEventLogRecord_Impl::Create(raw.data(), raw.size(), "Application");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetRecordNumber(), 1u);
  EXPECT_EQ(rec->GetID(), 9001u);
  EXPECT_EQ(rec->GetNativeID(), 0xC0002329u);
  EXPECT_EQ(rec->GetEventType(), 0);
  EXPECT_EQ(rec->GetEventTypeString(), "Information");
  EXPECT_EQ(rec->GetCategory(), 3u);
  EXPECT_EQ(rec->GetSource(), "Quor_Dorvane");
  EXPECT_EQ(rec->GetComputer(), plat::EventLogComputerName());
  EXPECT_EQ(rec->GetStringCount(), 2u);
  // String indexes start at 0, so 1 is the last of the two and 2 is past the end, which gives an
  // empty string rather than an error.
  EXPECT_EQ(rec->GetString(1), "zweite Zeile äö€😀");
  EXPECT_EQ(rec->GetString(2), "");
  EXPECT_EQ(rec->GetMessageText(), "first\r\nzweite Zeile äö€😀\r\n");
  EXPECT_EQ(rec->GetSID(), nullptr);
  EXPECT_EQ(rec->GetUserName(), "User SID not found");
  // 25569 is the day number of 1970-01-01 counted from 1899-12-30. The two minutes of tolerance
  // cover the time between writing and checking.
  double now = static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0;
  EXPECT_NEAR(rec->GetDateTime(), now, 120.0 / 86400.0);

  // Types 0 and 4 share one text, and values that are no known type, such as 3, give an empty
  // text.
  const std::pair<std::uint16_t, const char*> types[] = {
      {0, "Information"}, {1, "Error"}, {2, "Warning"}, {4, "Information"},
      {8, "Success Audit"}, {16, "Failure Audit"}, {3, ""}, {32, ""}};
  for (auto [type, text] : types) EXPECT_EQ(EventTypeString(type), text) << type;
}

TEST_F(EventLogReaderTest, MalformedRawRecordsAreRefused) {
  Write(EVENTLOG_ERROR_TYPE, 7, {"alpha", "beta"});
  const auto good = RawRecord(1);
  ASSERT_TRUE(TEventLogRecord_Impl::Create(good.data(), good.size(), "Application"));
  const std::size_t n = good.size();
  // Each case damages a fresh copy of a record that was just accepted, so a refusal can only come
  // from that damage. The offsets follow the EVENTLOGRECORD layout with its 56-byte header. Two
  // examples: a data length of 0x20 at offset 0xFFFFFFF0 sums to 0x10 in 32 bits and would pass a
  // careless range check; a SID of 12 bytes at n - 6 ends 6 bytes past the record.
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
  } cases[] = {
      {"length field larger", [&](auto& r) { PutU32(r, 0, static_cast<std::uint32_t>(n + 4)); }},
      {"trailing length differs", [&](auto& r) { PutU32(r, n - 4, static_cast<std::uint32_t>(n - 4)); }},
      {"signature", [](auto& r) { PutU32(r, 4, 0); }},
      {"string offset past the end", [&](auto& r) { PutU32(r, 36, static_cast<std::uint32_t>(n)); }},
      {"more strings than stored", [](auto& r) { r[26] = 0xE8; r[27] = 0x03; }},
      {"SID outside", [&](auto& r) { PutU32(r, 40, 12); PutU32(r, 44, static_cast<std::uint32_t>(n - 6)); }},
      {"data range wraps", [](auto& r) { PutU32(r, 48, 0x20); PutU32(r, 52, 0xFFFFFFF0); }},
      {"source never ends", [&](auto& r) { for (std::size_t i = 56; i < n - 4; ++i) r[i] = 'A'; }},
      {"cut short", [](auto& r) { r.resize(40); PutU32(r, 0, 40); }},
  };
  for (const auto& c : cases) {
    auto raw = good;
    c.spoil(raw);
    EXPECT_EQ(TEventLogRecord_Impl::Create(raw.data(), raw.size(), "Application"), nullptr) << c.what;
  }
}

TEST_F(EventLogReaderTest, EnumeratesBothWaysWithFilter) {
  // In a fresh log the ids 1 to 5 match the record numbers, so filtering by odd id must leave the
  // numbers 1, 3 and 5.
  for (std::uint32_t id = 1; id <= 5; ++id) Write(EVENTLOG_INFORMATION_TYPE, id);
  TSimpleEventLogNotifier log;
  log.SetLog("Application");
  log.SetActive(true);
  ASSERT_TRUE(log.Active());
  EXPECT_EQ(log.GetRecordCount(), 5u);

  // Drains one enumerator and returns the record numbers in the order met; an empty filter lets
  // all records through.
  auto numbers = [&](TCustomWindowsEventLog::TEnumDirection dir, TEventLogFilterProc filter) {
    std::vector<std::uint32_t> out;
    auto e = log.GetEnumerator(dir, std::move(filter));
    while (e->MoveNext()) out.push_back(e->GetCurrent()->GetRecordNumber());
    return out;
  };
  using D = TCustomWindowsEventLog::TEnumDirection;
  EXPECT_EQ(numbers(D::edBackward, {}), (std::vector<std::uint32_t>{5, 4, 3, 2, 1}));
  EXPECT_EQ(numbers(D::edForward, {}), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  auto odd = [](TCustomWindowsEventLog&, const IEventLogRecordPtr& r, bool& accept) {
    accept = r->GetID() % 2 == 1;
  };
  EXPECT_EQ(numbers(D::edBackward, odd), (std::vector<std::uint32_t>{5, 3, 1}));
  EXPECT_EQ(numbers(D::edForward, odd), (std::vector<std::uint32_t>{1, 3, 5}));
  EXPECT_EQ(log.LastError(), plat::EventLogResult::InsufficientBuffer);  // the probe's answer

  // Cleared through a second handle while log stays open, so a new enumerator must see the log's
  // present state.
  auto log2 = plat::OpenEventLog("", "Application");
  ASSERT_EQ(plat::ClearEventLog(log2), plat::EventLogResult::Success);
  EXPECT_TRUE(numbers(D::edBackward, {}).empty());
}

TEST_F(EventLogReaderTest, OpenAndLogNameChanges) {
  TSimpleEventLogNotifier log;
  log.Open();  // empty Log: stays closed, raises nothing
  EXPECT_FALSE(log.Active());
  log.SetActive(true);
  EXPECT_FALSE(log.Active());
  log.SetLog("Application");
  log.SetActive(true);
  EXPECT_TRUE(log.Active());
  log.SetLog("Application");  // the same name keeps it open
  EXPECT_TRUE(log.Active());
  // The failure comes out of the setter itself and leaves the log closed; going back to a usable
  // server name does not reopen it.
  EXPECT_THROW(log.SetServer("far-away-host"), plat::EOSError);  // remote logs cannot be read
  EXPECT_FALSE(log.Active());
  log.SetServer("");
  EXPECT_FALSE(log.Active());  // stays as the failure left it
}

// A notifier whose changes are handled when the test says so.
class ManualNotifier : public TSimpleEventLogNotifier {
 public:
  ManualNotifier() {
    // Without the watcher, walks run on the thread that calls Change, so the vectors below need no
    // lock.
    SetChangeWatchingForTesting(false);
    OnFilter = [this](TCustomEventLogNotifier&, const IEventLogRecordPtr& r, bool& accept) {
      // Noted before anything else, so a record counts as examined even if the filter rejects it
      // or a later step throws.
      examined.push_back(r->GetRecordNumber());
      if (duringFilter) {
        // Taken out and cleared before the call, so it runs for one record only. The explicit
        // nullptr is needed because a moved-from std::function may still hold a target.
        auto f = std::move(duringFilter);
        duringFilter = nullptr;
        f();
      }
      // Accepts errors only; a rejected record goes on to FilterAction if one is set.
      accept = r->GetEventType() == EVENTLOG_ERROR_TYPE;
      if (accept) lastAccepted = r->GetRecordNumber();
    };
    OnLogNotify = [this](TCustomEventLogNotifier&) { notified.push_back(lastAccepted); };
    SetLog("Application");
  }
  void Change() { HandleChange(); }

  std::vector<std::uint32_t> examined;
  std::vector<std::uint32_t> notified;
  std::uint32_t lastAccepted = 0;
  std::function<void()> duringFilter;
};

TEST_F(EventLogReaderTest, NotifierWalkSemantics) {
  Write(EVENTLOG_ERROR_TYPE, 1);  // 1: before activation, never examined
  ManualNotifier n;
  n.SetActive(true);
  EXPECT_EQ(n.YoungestRecordNumber(), 1u);

  Write(EVENTLOG_ERROR_TYPE, 2);        // 2 accepted
  Write(EVENTLOG_ERROR_TYPE, 3);        // 3 accepted: the newer wins
  Write(EVENTLOG_INFORMATION_TYPE, 4);  // 4 rejected
  n.Change();
  // The walk goes from the newest record down and stops at the first accepted one: 4 is rejected,
  // 3 accepted, and 2 is never examined, although it is new. The remembered number still moves to
  // 4, so no later walk returns to 2.
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(n.examined, (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(n.YoungestRecordNumber(), 4u);

  n.Change();  // nothing new: nothing examined, nothing notified
  EXPECT_EQ(n.examined.size(), 2u);
  EXPECT_EQ(n.notified.size(), 1u);

  // A record written during a walk is left to the next walk, which examines it once.
  Write(EVENTLOG_INFORMATION_TYPE, 5);
  // Record 6 arrives while the filter looks at 5. The walk remembers 5 as its newest, not 6, so
  // the next one finds 6 still new.
  n.duringFilter = [&] { Write(EVENTLOG_ERROR_TYPE, 6); };
  n.Change();
  EXPECT_EQ(n.examined, (std::vector<std::uint32_t>{4, 3, 5}));
  EXPECT_EQ(n.YoungestRecordNumber(), 5u);
  n.Change();
  EXPECT_EQ(n.examined, (std::vector<std::uint32_t>{4, 3, 5, 6}));
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{3, 6}));

  // OnFilter's acceptance keeps FilterAction from being asked.
  int actionCalls = 0;
  // This action rejects whatever it is asked about, so it would also show if it could overrule
  // OnFilter: error 7 must be notified without a call, while warning 8 causes the one call and no
  // notification.
  n.FilterAction = [&](TCustomEventLogNotifier&, const IEventLogRecordPtr&, bool& accept) {
    ++actionCalls;
    accept = false;
  };
  Write(EVENTLOG_ERROR_TYPE, 7);
  n.Change();
  EXPECT_EQ(actionCalls, 0);
  Write(EVENTLOG_WARNING_TYPE, 8);
  n.Change();
  EXPECT_EQ(actionCalls, 1);
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{3, 6, 7}));
}

// The starting point is the log's newest record when the notifier opens, however it is
// opened; a change handled before it is taken walks nothing, and opening again while open
// moves nothing.
TEST_F(EventLogReaderTest, NotifierStartingPoint) {
  Write(EVENTLOG_ERROR_TYPE, 1);  // 1: older than every notifier below
  {
    ManualNotifier n;
    n.Open();
    n.Change();
    EXPECT_TRUE(n.examined.empty());
    EXPECT_EQ(n.YoungestRecordNumber(), 1u);
  }
  {
    // The watcher may run a change between subscribing and the starting point.
    struct EarlyChange : ManualNotifier {
      // Puts a change between opening the log and taking the starting point. The base Open is
      // called by its qualified name, which avoids calling this override again and passes over the
      // notifier's own opening steps.
      void Open() override {
        TCustomWindowsEventLog::Open();
        Change();
        UpdateYoungestRecordNumber();
      }
    } n;
    n.SetActive(true);
    // Record 1 is in the log, but with no starting point taken the walk must not mistake it for a
    // new one.
    EXPECT_TRUE(n.examined.empty());
    EXPECT_TRUE(n.notified.empty());
  }
  ManualNotifier n;
  n.SetActive(true);
  Write(EVENTLOG_ERROR_TYPE, 2);
  // Taking the starting point again here would move it to 2, and the next change would find
  // nothing.
  n.SetActive(true);  // already active: record 2 stays new
  n.Change();
  EXPECT_EQ(n.examined, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{2}));
}

TEST_F(EventLogReaderTest, NotifierOnEmptyAndClearedLogs) {
  {
    ManualNotifier n;  // empty log at activation
    n.SetActive(true);
    // Activation on an empty log must still leave the very first record new.
    Write(EVENTLOG_ERROR_TYPE, 1);
    n.Change();
    EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{1}));
  }
  ManualNotifier n;
  n.SetActive(true);
  auto admin = plat::OpenEventLog("", "Application");
  ASSERT_EQ(plat::ClearEventLog(admin), plat::EventLogResult::Success);
  n.Change();  // the clearing itself
  EXPECT_TRUE(n.examined.empty());
  Write(EVENTLOG_ERROR_TYPE, 1);
  n.Change();
  // The 1 passed to Write is the event id. Record numbers run on across a clearing, so the first
  // record after it is number 2.
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{2}));

  ManualNotifier later;  // activated on a cleared (empty) log
  later.SetActive(true);
  Write(EVENTLOG_ERROR_TYPE, 1);
  later.Change();
  // The third record written in this test, counted across the clearing.
  EXPECT_EQ(later.notified, (std::vector<std::uint32_t>{3}));
}

// The filter and the notification run without the notifier's locks held: they may ask it for
// its newest record (which still is the one before the walk) without hanging the walk.
TEST_F(EventLogReaderTest, CallbacksMayAskTheNotifier) {
  Write(EVENTLOG_ERROR_TYPE, 1);
  auto* n = new ManualNotifier;  // left alone should the walk hang
  n->SetActive(true);
  std::uint32_t inFilter = 0, inNotify = 0;
  n->duringFilter = [&] { inFilter = n->YoungestRecordNumber(); };
  n->OnLogNotify = [&](TCustomEventLogNotifier& sender) { inNotify = sender.YoungestRecordNumber(); };
  Write(EVENTLOG_ERROR_TYPE, 2);
  // Shared with the thread, so the promise outlives this function if the wait below gives up
  // first.
  auto walked = std::make_shared<std::promise<void>>();
  auto done = walked->get_future();
  // Detached, because joining a walk that hangs would hang the test as well.
  std::thread([n, walked] {
    n->Change();
    walked->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the walk hangs";
  // Both callbacks see 1 while record 2 is being handled: the remembered number moves only after
  // the notification has run.
  EXPECT_EQ(inFilter, 1u);
  EXPECT_EQ(inNotify, 1u);
  EXPECT_EQ(n->YoungestRecordNumber(), 2u);
  delete n;
}

TEST_F(EventLogReaderTest, HandlerErrorsAreReportedOnceAndNotificationGoesOn) {
  ManualNotifier n;
  std::vector<std::string> reports;
  n.OnNotificationError = [&](std::exception_ptr e) { reports.push_back(plat::DescribeException(e)); };
  n.SetActive(true);
  bool fail = true;
  std::string message = "filter broke";
  // OnFilter rejects information records, so they reach this action and its exception ends up in
  // OnNotificationError.
  n.FilterAction = [&](TCustomEventLogNotifier&, const IEventLogRecordPtr&, bool&) {
    if (fail) throw std::runtime_error(message);
  };
  Write(EVENTLOG_INFORMATION_TYPE, 1);
  n.Change();
  Write(EVENTLOG_INFORMATION_TYPE, 1);
  n.Change();  // the same error again: not reported again
  EXPECT_EQ(reports.size(), 1u);
  // The same exception type with a different text counts as a new error and is reported.
  message = "another fault";
  Write(EVENTLOG_INFORMATION_TYPE, 1);
  n.Change();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_NE(reports.back().find("another fault"), std::string::npos);

  fail = false;
  // The fourth record, and an error, so OnFilter accepts it: the failures before it have not
  // stopped the notifier.
  Write(EVENTLOG_ERROR_TYPE, 1);
  n.Change();
  EXPECT_EQ(n.notified, (std::vector<std::uint32_t>{4}));
  // A failed walk still moves the remembered number on. Otherwise record 1 would be examined again
  // by the second walk and appear twice.
  std::set<std::uint32_t> unique(n.examined.begin(), n.examined.end());
  EXPECT_EQ(unique.size(), n.examined.size());  // the failed walks still remembered what they saw
}

}  // namespace
}  // namespace quor
