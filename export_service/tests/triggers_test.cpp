/*
 * Checks the triggers and the thread they wake at three levels: interval timing, the event-log
 * filter, and the life of a triggered thread. The timing tests move a manual clock and then wait
 * until the trigger has parked in a new wait, so they need no real intervals. The filter test
 * calls Matches directly, without starting a thread. The thread tests use a probe whose hooks
 * count, block or throw, and compare the counters once the thread is parked or has ended. The
 * failure cases also read the error entry back from the event log.
 */
#include "export_service/custom_thread.h"
#include "export_service/triggers.h"

#include "platform/eventlog.h"
#include "platform/tests/test_support.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using T = TEventLogNotificationType;

// Waits (generously) until `condition` holds; false when it never did.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  // The limit runs on real time, also in tests whose trigger sits on a manual clock that stands
  // still.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The order of the members matters: root_ is initialised from store_, so store_ has to be declared
// first.
class TempRoot : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-trigger"};
  const fs::path root_ = store_.Path();
};

// ---------------------------------------------------------------- interval trigger

class CountingIntervalTrigger : public TCustomIntervalTrigger {
 public:
  // The handler is set before any test can enable the trigger, so the thread never runs while it
  // is being assigned.
  CountingIntervalTrigger() {
    OnTriggerEvent = [this](TCustomTrigger&) { ++fired; };
  }
  // Stops the thread in this destructor's body because the handler increments `fired`, which is
  // destroyed before the base destructor runs.
  ~CountingIntervalTrigger() override { StopAndWait(); }
  std::atomic<int> fired{0};
};

// The clock is declared before the trigger, so the trigger is destroyed first and its thread never
// waits on a dead clock.
struct IntervalTriggerTest : ::testing::Test {
  plat::ManualClock clock;
  CountingIntervalTrigger trigger;
  void SetUp() override { trigger.SetClock(&clock); }
  // The trigger sits in a new wait on the clock with `count` firings behind it.
  void ExpectParkedAfter(int count) {
    // Waiters() == 1 alone could still be the old wait. A higher WaitsBegun proves that the
    // trigger left that wait and entered another, after which `fired` can no longer change until
    // the clock or a setting does.
    ASSERT_TRUE(Eventually([&] {
      return clock.Waiters() == 1 && trigger.WaitsBegun() > waits && trigger.fired == count;
    })) << "fired " << trigger.fired << ", expected " << count;
    // Remembered as the baseline: the next call needs a later wait, and ExpectStillParkedAfter
    // needs this same one.
    waits = trigger.WaitsBegun();
  }
  // The trigger still sits in the same wait.
  void ExpectStillParkedAfter(int count) {
    // Nothing signals that a wake-up did not happen, so a wrong one gets some real time to show
    // itself before the counters are compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(clock.Waiters(), 1);
    EXPECT_EQ(trigger.WaitsBegun(), waits);
    EXPECT_EQ(trigger.fired, count);
  }
  std::uint64_t waits = 0;
};

// The waits end at 1000, 2000 and 3000 ms. The last advance goes from 2000 to 4500, past the
// deadline at 3000 and the point 4000, yet fires once, because the next deadline is counted from
// the present time: 5500.
TEST_F(IntervalTriggerTest, FiresAtOnceThenOncePerInterval) {
  trigger.SetIntervalMSec(1000);
  trigger.SetEnabled(true);
  ExpectParkedAfter(1);
  clock.Advance(999ms);
  ExpectStillParkedAfter(1);
  clock.Advance(1ms);
  ExpectParkedAfter(2);
  clock.Advance(1000ms);
  ExpectParkedAfter(3);
  clock.Advance(2500ms);  // one overdue wait fires once
  ExpectParkedAfter(4);
}

// The outcome hangs on whether a firing is due. It is due from construction, survives idling at 0
// and is used up at 500. The change back to 0 wakes the wait before its deadline, so no new firing
// becomes due and 700 has to run out in full.
TEST_F(IntervalTriggerTest, ZeroNeverFiresAndLeavingZeroFiresOnlyAfterARunOutWait) {
  trigger.SetEnabled(true);
  ExpectParkedAfter(0);
  clock.Advance(24h);
  ExpectStillParkedAfter(0);
  trigger.SetIntervalMSec(500);  // a new trigger counts as having waited out: at once
  ExpectParkedAfter(1);
  trigger.SetIntervalMSec(0);  // stops the firing; the wait ended by the change, not by time
  ExpectParkedAfter(1);
  clock.Advance(10s);
  ExpectStillParkedAfter(1);
  trigger.SetIntervalMSec(700);  // so leaving 0 now waits a whole interval first
  ExpectParkedAfter(1);
  clock.Advance(699ms);
  ExpectStillParkedAfter(1);
  clock.Advance(1ms);
  ExpectParkedAfter(2);
}

// The first wait would end at 1000 ms. The change at 600 replaces it with one that ends at 900, so
// 899 is still quiet and 900 fires.
TEST_F(IntervalTriggerTest, ChangedIntervalWakesWithoutFiring) {
  trigger.SetIntervalMSec(1000);
  trigger.SetEnabled(true);
  ExpectParkedAfter(1);
  clock.Advance(600ms);
  trigger.SetIntervalMSec(300);  // the running wait ends; the new one is 300 from now
  ExpectParkedAfter(1);
  clock.Advance(299ms);
  ExpectStillParkedAfter(1);
  clock.Advance(1ms);
  ExpectParkedAfter(2);
}

// Disabling notifies the condition variable, but an interval wait looks only at termination and
// interval changes, so it stays in the same wait. When that wait times out it marks a firing as
// due, which is held until the trigger is enabled again.
TEST_F(IntervalTriggerTest, DisabledTriggerDoesNotFire) {
  trigger.SetIntervalMSec(100);
  trigger.SetEnabled(true);
  ExpectParkedAfter(1);
  trigger.SetEnabled(false);  // the running wait goes on to its end
  ExpectStillParkedAfter(1);
  clock.Advance(1h);
  ExpectParkedAfter(1);  // then idles
  clock.Advance(1h);
  ExpectStillParkedAfter(1);
  trigger.SetEnabled(true);  // the last wait timed out: fires at once
  ExpectParkedAfter(2);
}

TEST(IntervalTrigger, TerminateEndsALongWaitAtOnce) {
  CountingIntervalTrigger trigger;  // the real clock
  // 86,400,000 ms, which fits the 32-bit interval.
  trigger.SetIntervalMSec(24 * 3600 * 1000);
  trigger.SetEnabled(true);
  ASSERT_TRUE(Eventually([&] { return trigger.fired == 1; }));
  trigger.StopAndWait();  // would hang for a day if the wait were not woken
  EXPECT_TRUE(trigger.Finished());
  EXPECT_EQ(trigger.fired, 1);
}

// ---------------------------------------------------------------- event-log filter

struct FakeRecord : IEventLogRecord {
  std::uint16_t type = 1;
  std::string source;
  std::uint32_t id = 0;
  std::uint32_t GetRecordNumber() const override { return 1; }
  TDateTime GetDateTime() const override { return 0; }
  // Keeps the low 16 bits, as the filter expects of a record: 0xC0002329 becomes 0x2329, which is
  // 9001. GetNativeID keeps all 32 bits.
  std::uint32_t GetID() const override { return id & 0xFFFF; }
  std::uint32_t GetNativeID() const override { return id; }
  std::uint16_t GetEventType() const override { return type; }
  std::string GetEventTypeString() const override { return {}; }
  std::uint32_t GetStringCount() const override { return 0; }
  std::uint32_t GetCategory() const override { return 0; }
  std::string GetSource() const override { return source; }
  std::string GetComputer() const override { return {}; }
  const void* GetSID() const override { return nullptr; }
  std::string GetString(std::uint32_t) const override { return {}; }
  std::string GetMessageText() const override { return {}; }
  std::string GetUserName() const override { return {}; }
};

// The base constructor is protected, so the filter test needs a concrete class to create.
class PlainEventLogTrigger : public TCustomEventLogTrigger {
 public:
  ~PlainEventLogTrigger() override { StopAndWait(); }
};

// The trigger is never enabled, so no thread runs and each Matches call is decided here. In the
// case beyond 16 bits the setting 0x12329 is 74537 while the record reports 9001, so even equal
// native ids do not match. The source that is not text folds to an empty name, which is refused
// although the record's source is empty too.
TEST(EventLogTriggerFilter, Table) {
  struct Case {
    const char* what;
    TEventLogNotificationTypes types;
    const char* source;
    std::int32_t id;
    std::uint16_t recordType;
    const char* recordSource;
    std::uint32_t recordId;
    bool matches;
  } cases[] = {
      {"all equal", {T::eltErrorType}, "Quor_Dorvane", 9001, 1, "Quor_Dorvane", 9001, true},
      {"source in other case", {T::eltErrorType}, "quor_dorvane", 9001, 1, "Quor_Dorvane", 9001, true},
      {"source beyond ASCII", {T::eltErrorType}, "Überwachung", 1, 1, "ÜBERWACHUNG", 1, true},
      {"other source", {T::eltErrorType}, "Quor_Dorvane", 9001, 1, "Quor_Dorvan", 9001, false},
      {"empty source", {T::eltErrorType}, "", 9001, 1, "", 9001, false},
      {"source that is not text", {T::eltErrorType}, "\xff\xfe", 9001, 1, "", 9001, false},
      {"low 16 bits of the id", {T::eltErrorType}, "S", 9001, 1, "S", 0xC0002329, true},
      {"id beyond 16 bits never equal", {T::eltErrorType}, "S", 0x12329, 1, "S", 0x12329, false},
      {"other id", {T::eltErrorType}, "S", 9001, 1, "S", 9002, false},
      {"negative id", {T::eltErrorType}, "S", -1, 1, "S", 0xFFFF, false},
      {"id 0 matches 0", {T::eltSuccess}, "S", 0, 0, "S", 0, true},
      {"type not in set", {T::eltWarningType}, "S", 5, 1, "S", 5, false},
      {"empty type set", {}, "S", 5, 1, "S", 5, false},
      {"type value outside the table", TEventLogNotificationTypes::All(), "S", 5, 3, "S", 5, false},
      {"information in a set of several", {T::eltErrorType, T::eltInformationType}, "S", 5, 4, "S", 5, true},
  };
  PlainEventLogTrigger trigger;
  EXPECT_EQ(trigger.Log(), "Application");
  EXPECT_TRUE(trigger.EventTypes().Empty());
  EXPECT_EQ(trigger.EventID(), 0);
  EXPECT_EQ(trigger.EventSource(), "");
  for (const auto& c : cases) {
    // One trigger serves all cases, so each case sets all three filter settings and inherits none
    // from the case before.
    trigger.SetEventTypes(c.types);
    trigger.SetEventSource(c.source);
    trigger.SetEventID(c.id);
    FakeRecord r;
    r.type = c.recordType;
    r.source = c.recordSource;
    r.id = c.recordId;
    EXPECT_EQ(trigger.Matches(r), c.matches) << c.what;
  }
  // The blank value is replaced by "Application", which is already the current log, so SetLog
  // returns without rebuilding the notifier.
  trigger.SetLog("  ");
  EXPECT_EQ(trigger.Log(), "Application");
}

// ---------------------------------------------------------------- triggered thread

// A triggered thread whose hooks record what happens and can be made to block or fail.
class ProbeThread : public TQuor_Dorvane_CustomThread {
 public:
  explicit ProbeThread(plat::IServiceObject* service = nullptr) : TQuor_Dorvane_CustomThread(service) {}
  // A test that stops early on a failed assertion may leave a pass blocked, and WaitFor would then
  // hang; so the pass is released first. The thread must end here because it calls the hooks of
  // this class and uses its members.
  ~ProbeThread() override {
    ReleasePass();
    TThread::Terminate();
    if (Started()) WaitFor();
  }
  std::string ClassName() const override { return "ProbeThread"; }

  void ReleasePass() {
    std::lock_guard<std::mutex> l(m);
    passBlocked = false;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  bool passBlocked = false;  // passes wait until released
  std::atomic<bool> canExecute{true};
  // Atomic because the probe's thread and the test's threads use them at the same time.
  std::atomic<int> passes{0}, updates{0}, created{0}, freed{0}, passesRunning{0};
  std::atomic<int> activeOn{0}, activeOff{0};
  std::string failHook;           // the hook that throws
  std::function<void()> inPass;   // run at the end of a pass
  std::unique_ptr<TServiceIntervalTrigger> intervalTrigger;
  std::uint32_t intervalMSec = 0;

 protected:
  // Hooks with a counter increase it before they call this, so a hook that throws is counted as
  // well.
  void Fail(const char* hook) {
    if (failHook == hook) throw std::runtime_error(std::string("failure in ") + hook);
  }
  void ActiveChanged(bool aActive) override { ++(aActive ? activeOn : activeOff); }
  void InternalExecute() override {
    ++passesRunning;
    // The count includes this pass, so a second one running at the same time would make it 2.
    EXPECT_EQ(passesRunning, 1) << "passes overlap";
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !passBlocked; });
    // `m` is released before inPass runs, so a pass that blocks in there does not hold up
    // ReleasePass.
    l.unlock();
    if (inPass) inPass();
    ++passes;
    --passesRunning;
  }
  // A false canExecute skips the base check; the base can still refuse when it is true.
  bool CanExecute() override {
    Fail("CanExecute");
    return canExecute && TQuor_Dorvane_CustomThread::CanExecute();
  }
  void CreateTriggers() override {
    ++created;
    Fail("CreateTriggers");
    // With 0 no trigger exists, and the thread is woken by the test's own SetWakeUpEvent calls
    // alone.
    if (intervalMSec) {
      intervalTrigger = std::make_unique<TServiceIntervalTrigger>(this);
      intervalTrigger->SetIntervalMSec(intervalMSec);
      intervalTrigger->SetEnabled(true);
    }
  }
  void FreeTriggers() override {
    ++freed;
    intervalTrigger.reset();
  }
  void UpdateTriggerSettings() override {
    ++updates;
    Fail("UpdateTriggerSettings");
  }
};

// The clock is never advanced. It is declared before the thread so that it outlives it.
TEST(TriggeredThread, OnePassPerWakeUpAndFiringsDuringAPassAreAbsorbed) {
  plat::ManualClock clock;  // only to see the thread park on its wake-up event
  ProbeThread t;
  t.SetClock(&clock);
  t.Start();
  ASSERT_TRUE(Eventually([&] { return clock.Waiters() == 1; }));
  EXPECT_EQ(t.activeOn, 1);
  EXPECT_EQ(t.created, 1);
  EXPECT_EQ(t.passes, 0);

  t.SetWakeUpEvent();
  // The thread was already parked before the wake-up, so Waiters() == 1 proves nothing alone. The
  // raised `updates` shows that the wake-up was handled, since the settings are re-read after the
  // pass.
  ASSERT_TRUE(Eventually([&] { return t.updates == 1 && clock.Waiters() == 1; }));
  EXPECT_EQ(t.passes, 1);

  // Set while the thread is parked and before the wake-up, so no pass reads the flag at the same
  // moment.
  t.passBlocked = true;
  t.SetWakeUpEvent();
  ASSERT_TRUE(Eventually([&] { return t.Executing(); }));
  // Five wake-ups land in the running pass. The total stays at 2, where one remembered wake-up
  // would give 3 and five would give 7.
  for (int i = 0; i < 5; ++i) t.SetWakeUpEvent();
  t.ReleasePass();
  ASSERT_TRUE(Eventually([&] { return t.updates == 2 && clock.Waiters() == 1; }));
  EXPECT_EQ(t.passes, 2);

  t.canExecute = false;  // consumed without a pass; the settings are still re-read
  t.SetWakeUpEvent();
  ASSERT_TRUE(Eventually([&] { return t.updates == 3 && clock.Waiters() == 1; }));
  EXPECT_EQ(t.passes, 2);

  t.Terminate();
  t.WaitFor();
  EXPECT_EQ(t.activeOff, 1);
  EXPECT_EQ(t.freed, 1);
}

TEST(TriggeredThread, TerminateWaitsForTheRunningPass) {
  ProbeThread t;
  t.passBlocked = true;
  t.Start();
  t.SetWakeUpEvent();
  ASSERT_TRUE(Eventually([&] { return t.Executing(); }));

  std::atomic<bool> returned{false};
  // Terminate blocks until the pass ends, so it runs on a thread of its own while this one watches
  // and later releases the pass.
  std::thread terminator([&] {
    t.Terminate();
    returned = true;
  });
  // ActiveChanged(false) arrives while the pass is still blocked, so by now Terminate has begun
  // and has only the pass to wait for.
  ASSERT_TRUE(Eventually([&] { return t.Terminating() && t.activeOff == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "Terminate returned while the pass ran";
  t.ReleasePass();
  terminator.join();
  EXPECT_EQ(t.passes, 1);
  EXPECT_FALSE(t.Executing());
  t.SetWakeUpEvent();  // no pass begins after Terminate
  t.WaitFor();
  EXPECT_EQ(t.passes, 1);
  EXPECT_EQ(t.freed, 1);
}

TEST(TriggeredThread, TerminateOnTheMainThreadServesAPassThatSynchronises) {
  ASSERT_TRUE(plat::IsMainThread());
  ProbeThread t;
  t.passBlocked = true;
  std::atomic<bool> ranOnMain{false};
  // Synchronize waits for the main thread to run the lambda, and that thread is inside Terminate
  // at the time.
  t.inPass = [&] { plat::Synchronize([&] { ranOnMain = plat::IsMainThread(); }); };
  t.Start();
  t.SetWakeUpEvent();
  ASSERT_TRUE(Eventually([&] { return t.Executing(); }));
  std::thread releaser([&] {
    // The result is ignored on purpose: the pass is released even after a time-out, or Terminate
    // below would never return.
    Eventually([&] { return t.Terminating(); });
    t.ReleasePass();
  });
  t.Terminate();  // would deadlock if it did not serve the main-thread queue while it waits
  releaser.join();
  EXPECT_TRUE(ranOnMain);
  EXPECT_EQ(t.passes, 1);
  t.WaitFor();
}

// Terminate reports the inactive state itself, before any thread exists. The thread started
// afterwards creates and frees its triggers once, but never becomes active and makes no pass.
TEST(TriggeredThread, TerminatedBeforeStartClearsNothingAndFreesItsTriggers) {
  ProbeThread t;
  t.Terminate();
  EXPECT_EQ(t.activeOff, 1);
  t.Start();
  t.WaitFor();
  EXPECT_EQ(t.activeOn, 0);
  EXPECT_EQ(t.created, 1);
  EXPECT_EQ(t.freed, 1);
  EXPECT_EQ(t.passes, 0);
}

TEST(TriggeredThread, IntervalTriggerWakesItsOwner) {
  ProbeThread t;
  t.intervalMSec = 10;
  t.Start();
  // At least 3, not exactly 3, because the trigger goes on firing every 10 ms while the test
  // polls.
  ASSERT_TRUE(Eventually([&] { return t.passes >= 3; }));
  // Looked at before Terminate, because FreeTriggers destroys the trigger when the thread ends.
  ASSERT_TRUE(t.intervalTrigger);
  EXPECT_EQ(t.intervalTrigger->ThreadName(), "ProbeThread.TServiceIntervalTrigger");
  t.Terminate();
  t.WaitFor();
  EXPECT_EQ(t.freed, 1);
}

TEST(TriggeredThread, TerminatingTheOwnerEndsItsTriggersLongWaits) {
  ProbeThread t;
  t.intervalMSec = 24 * 3600 * 1000;  // fires once at start, then waits a day
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.passes == 1; }));
  t.Terminate();
  t.WaitFor();  // would hang for a day if freeing the trigger waited for its interval
  EXPECT_EQ(t.freed, 1);
  EXPECT_FALSE(t.intervalTrigger);
}

// Supplies the source name that the error entry must carry. LogMessage drops its input, so the
// entry read back below did not come through it.
class FakeService : public plat::IServiceObject {
 public:
  std::string Name() const override { return "Quor_Dorvane_Test"; }
  void LogMessage(const std::string&, std::uint16_t, std::uint16_t, std::uint32_t) override {}
};

// The fixture gives each hook name its own store, which lasts until the thread in the test body is
// gone.
class TriggeredThreadFailure : public TempRoot, public ::testing::WithParamInterface<const char*> {};

TEST_P(TriggeredThreadFailure, EndsTheLoopWithAnErrorEntry) {
  FakeService service;
  ProbeThread t(&service);
  t.failHook = GetParam();
  t.Start();
  // CreateTriggers fails without it; the other two hooks are reached only after a wake-up.
  t.SetWakeUpEvent();
  t.WaitFor();  // the thread ends by itself
  // Also holds when CreateTriggers itself threw, so FreeTriggers has to cope with triggers that
  // were never created.
  EXPECT_EQ(t.freed, 1);
  ASSERT_TRUE(t.FatalException());

  auto log = plat::OpenEventLog("", "Application");
  std::vector<std::uint8_t> buffer(1 << 16);
  std::uint32_t read = 0, needed = 0;
  // Reading backwards puts the newest record at the start of the buffer, which is where the
  // decoder looks.
  ASSERT_EQ(plat::ReadEventLog(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                               static_cast<std::uint32_t>(buffer.size()), read, needed),
            plat::EventLogResult::Success);
  plat::EventLogRecord rec;
  ASSERT_TRUE(plat::DecodeEventLogRecord(buffer.data(), read, rec));
  EXPECT_EQ(rec.event_type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(rec.source, "Quor_Dorvane_Test");
  ASSERT_EQ(rec.strings.size(), 1u);
  EXPECT_NE(rec.strings[0].find("E X C E P T I O N"), std::string::npos);
  // The hook's name in the text ties the entry to this very exception.
  EXPECT_NE(rec.strings[0].find(std::string("failure in ") + GetParam()), std::string::npos) << rec.strings[0];
}

// The names must equal the strings passed to Fail. With any other name nothing throws, and the
// test would wait for a thread that does not end.
INSTANTIATE_TEST_SUITE_P(Hooks, TriggeredThreadFailure,
                         ::testing::Values("CreateTriggers", "CanExecute", "UpdateTriggerSettings"));

}  // namespace
}  // namespace quor
