// The polling thread and the keepers against a fake list and a fake service control.
#include "watchdog/threads.h"
#include "platform/tests/test_support.h"

#include "platform/eventlog.h"
#include "platform/exception.h"
#include "watchdog/tests/wardmoor_test_support.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quor {
namespace {

using namespace std::chrono_literals;

const std::string kA = "{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
const std::string kB = "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}";
const std::string kC = "{11111111-2222-3333-4444-555555555555}";

const TQuor_Wardmoor_Timings kFast{10, 10};

using wardmoor_test::Eventually;

// The service object as the keepers see it: its entries go to the event log of the test's own
// machine store, where the polling thread's entries go too.
class FakeService : public plat::IServiceObject {
 public:
  std::string Name() const override { return "Quor_Wardmoor"; }
  void LogMessage(const std::string& message, std::uint16_t eventType, std::uint16_t category,
                  std::uint32_t id) override {
    std::lock_guard<std::mutex> l(m);
    if (!source) source = plat::RegisterEventSource("", Name());
    plat::ReportEvent(source, eventType, category, id, {message});
  }
  int Count(const std::string& text, std::uint16_t type) const {
    return wardmoor_test::CountEntries(wardmoor_test::ReadLog("Quor_Wardmoor"), text, type);
  }
  int CountPrefix(const std::string& prefix, std::uint16_t type) const {
    int n = 0;
    for (const auto& e : wardmoor_test::ReadLog("Quor_Wardmoor"))
      n += (e.text.rfind(prefix, 0) == 0 && e.type == type);
    return n;
  }
  bool Empty() const { return wardmoor_test::ReadLog().empty(); }

 private:
  mutable std::mutex m;
  plat::HEventSource source;
};

class FakeList : public IQuor_Wardmoor_MonitoredList {
 public:
  struct Item {
    std::string guid, name;
    std::int32_t state, properties;
    bool malformed = false;
  };
  void Set(std::vector<Item> items) {
    std::lock_guard<std::mutex> l(m);
    list = std::move(items);
  }
  void SetState(const std::string& guid, std::int32_t state) {
    std::lock_guard<std::mutex> l(m);
    for (auto& i : list)
      if (i.guid == guid) i.state = state;
  }
  void SetMalformed(const std::string& guid, bool malformed) {
    std::lock_guard<std::mutex> l(m);
    for (auto& i : list)
      if (i.guid == guid) i.malformed = malformed;
  }
  void FailReads(bool fail) { failReads = fail; }
  void SetStamp(std::uint64_t s) {
    stamp = s;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(changed, &one, sizeof one);
  }
  int Reads() const { return reads; }
  std::uint64_t ChangeStamp() override { return stamp; }

  // Off: the list offers no wait, as a list without change stamps.
  bool waitable = false;
  std::atomic<int> waits{0};
  bool WaitForChange(std::uint64_t aStamp, int aWakeFd) override {
    if (!waitable) return false;
    ++waits;
    pollfd fds[2] = {{changed, POLLIN, 0}, {aWakeFd, POLLIN, 0}};
    while (stamp == aStamp && ::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
      std::uint64_t n;
      [[maybe_unused]] auto r = ::read(changed, &n, sizeof n);
    }
    return true;
  }
  ~FakeList() override { ::close(changed); }

  std::vector<TQuor_Wardmoor_Entry> ReadEntries() override {
    ++reads;
    if (failReads) throw std::runtime_error("list unreadable");
    std::lock_guard<std::mutex> l(m);
    std::vector<TQuor_Wardmoor_Entry> r;
    for (const auto& i : list)
      r.push_back(i.malformed ? TQuor_Wardmoor_Entry{i.guid, 0, 0, true} : TQuor_Wardmoor_Entry{i.guid, i.state, i.properties});
    return r;
  }
  std::optional<TQuor_Wardmoor_KeeperData> FindEntry(const std::string& guid) override {
    if (onFind) onFind(guid);
    std::lock_guard<std::mutex> l(m);
    for (const auto& i : list)
      if (i.guid == guid && !i.malformed) return TQuor_Wardmoor_KeeperData{i.name, i.properties};
    return std::nullopt;
  }
  std::function<void(const std::string&)> onFind;

 private:
  std::mutex m;
  std::vector<Item> list;
  std::atomic<bool> failReads{false};
  std::atomic<std::uint64_t> stamp{0};
  std::atomic<int> reads{0};
  int changed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

class TestError : public quor::Exception {
 public:
  using quor::Exception::Exception;
  const char* ClassName() const noexcept override { return "EQuorServiceException"; }
};

// A service control that tracks a running flag per service. Hooks let a test block or fail a
// call.
class FakeControl : public IQuor_Wardmoor_ServiceControl {
 public:
  bool StartService(const std::string& name) override {
    {
      std::lock_guard<std::mutex> l(m);
      ++startChecks[name];
    }
    if (onStart) onStart(name);
    std::lock_guard<std::mutex> l(m);
    if (running[name]) return false;
    if (failStart.count(name)) throw TestError(name + " start failed");
    running[name] = true;
    calls.push_back("start " + name);
    return true;
  }
  void StopService(const std::string& name, bool kill) override {
    {
      std::lock_guard<std::mutex> l(m);
      calls.push_back(std::string(kill ? "kill-stop " : "stop ") + name);
      inStop = true;
    }
    if (onStop) onStop(name);
    std::lock_guard<std::mutex> l(m);
    inStop = false;
    if (failStop.count(name)) throw TestError(name + " stop failed");
    running[name] = false;
  }

  std::optional<plat::ProcessHandle> RunningProcess(const std::string& name) override {
    std::lock_guard<std::mutex> l(m);
    if (!running[name] || processPid <= 0) return std::nullopt;
    return plat::ProcessHandle::Open(processPid);
  }
  pid_t processPid = 0;  // the "service process" handed to a waiting keeper (under m)

  void SetProcessPid(pid_t pid) {
    std::lock_guard<std::mutex> l(m);
    processPid = pid;
  }
  void SetRunning(const std::string& name, bool value) {
    std::lock_guard<std::mutex> l(m);
    running[name] = value;
  }
  bool Running(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    return running[name];
  }
  int StartChecks(const std::string& name) {
    std::lock_guard<std::mutex> l(m);
    return startChecks[name];
  }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
  int CountCalls(const std::string& c) {
    int n = 0;
    for (const auto& x : Calls()) n += (x == c);
    return n;
  }

  std::function<void(const std::string&)> onStart, onStop;
  std::set<std::string> failStart, failStop;
  bool inStop = false;

 private:
  std::mutex m;
  std::map<std::string, bool> running;
  std::map<std::string, int> startChecks;
  std::vector<std::string> calls;
};

// A one-shot gate a fake call can wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

struct Fixture {
  wardmoor_test::TempRoot root;
  FakeService service;
  std::shared_ptr<FakeList> list = std::make_shared<FakeList>();
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<TQuor_Wardmoor_MainThread> poll;

  void Make(TQuor_Wardmoor_Timings t = kFast) {
    poll = plat::MakeSharedThread<TQuor_Wardmoor_MainThread>(&service, list, control, t);
  }
};

constexpr auto INFO = plat::EVENTLOG_INFORMATION_TYPE;
constexpr auto ERR = plat::EVENTLOG_ERROR_TYPE;

std::string Details(const std::string& d) { return "Quor_Wardmoor\r\n\r\n" + d; }

TEST(WardmoorPollTest, KeepsOneKeeperPerEntryWhoseStateIsExactlyOne) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}, {kB, "SvcB", 0, 0}, {kC, "SvcC", 3, 0}, {kA, "SvcA", 1, 0}});
  f.Make();
  f.poll->CheckMonitoredServices();
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.poll->KeeperGUIDs(), std::vector<std::string>{kA});
  EXPECT_EQ(f.service.Count(Details("starting monitoring thread for id: " + kA), INFO), 1);
  ASSERT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 1; }));
  EXPECT_FALSE(f.control->Running("SvcB"));
  EXPECT_FALSE(f.control->Running("SvcC"));

  // Switching monitoring off removes the keeper, and its termination stops the service in the
  // polling thread (here: the caller of the pass).
  f.list->SetState(kA, 0);
  f.poll->CheckMonitoredServices();
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
  EXPECT_EQ(f.control->Calls(), (std::vector<std::string>{"start SvcA", "stop SvcA"}));
  EXPECT_EQ(f.service.Count("SvcA stopped", INFO), 1);

  // On again: a new keeper, which starts the service at its first check.
  f.list->SetState(kA, 1);
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 2; }));
  EXPECT_EQ(f.service.Count(Details("starting monitoring thread for id: " + kA), INFO), 2);
}

TEST(WardmoorPollTest, RemovedEntryStopsWithKillFlagFromPropertiesBitZero) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 1}, {kB, "SvcB", 1, 2}});
  f.Make();
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcA") && f.control->Running("SvcB"); }));
  f.list->Set({});
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.control->CountCalls("kill-stop SvcA"), 1);
  EXPECT_EQ(f.control->CountCalls("stop SvcB"), 1);
  EXPECT_EQ(f.service.Count("SvcA stopped", INFO), 1);
  EXPECT_EQ(f.service.Count("SvcB stopped", INFO), 1);
}

TEST(WardmoorKeeperTest, RunningServiceGetsNoStartRequestAndNoEntry) {
  Fixture f;
  f.control->SetRunning("SvcA", true);
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.Make();
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.control->StartChecks("SvcA") >= 3; }));
  EXPECT_EQ(f.service.CountPrefix("SvcA start", INFO), 0);
  // Stopped behind the keeper's back: started again at a later check.
  f.control->SetRunning("SvcA", false);
  ASSERT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 1; }));
}

TEST(WardmoorKeeperTest, FailedStartWritesErrorEntryNeverStarted) {
  Fixture f;
  f.control->failStart.insert("SvcA");
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.Make();
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] {
    return f.service.Count(
               "SvcA starting failed with and Exception\r\nEQuorServiceException\r\nSvcA start failed",
               ERR) >= 2;
  }));
  EXPECT_EQ(f.service.Count("SvcA started", INFO), 0);
}

TEST(WardmoorKeeperTest, FailedStopWritesErrorEntryAndKeeperStillEnds) {
  Fixture f;
  f.control->failStop.insert("SvcA");
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.Make();
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcA"); }));
  f.list->Set({});
  f.poll->CheckMonitoredServices();
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
  EXPECT_EQ(f.service.Count("SvcA stopped", INFO), 0);
  EXPECT_EQ(f.service.Count(
                "SvcA stopping failed with and Exception\r\nEQuorServiceException\r\nSvcA stop failed",
                ERR),
            1);
}

TEST(WardmoorKeeperTest, EntryGoneBeforeConstructionMakesNoRequests) {
  Fixture f;
  f.Make();
  TQuor_Wardmoor_Timings t = kFast;
  auto keeper =
      plat::MakeSharedThread<TQuor_Wardmoor_WorkerThread>(&f.service, kA, *f.list, f.control, t);
  keeper->Start();
  std::this_thread::sleep_for(50ms);
  keeper->Terminate();
  keeper->WaitFor();
  EXPECT_TRUE(f.control->Calls().empty());
  EXPECT_EQ(f.control->StartChecks(""), 0);
  EXPECT_TRUE(f.service.Empty());
}

// An entry spoilt by hand between the pass's read and its keeper's own look leaves a keeper
// that knows no service: it is not kept while the entry is malformed, and once the entry is
// mended its service is started again.
TEST(WardmoorPollTest, KeeperThatFoundNoEntryIsNotHeldPastTheMend) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}});
  bool spoilt = false;
  f.list->onFind = [&](const std::string& guid) {
    if (!std::exchange(spoilt, true)) f.list->SetMalformed(guid, true);
  };
  f.Make();
  f.poll->CheckMonitoredServices();
  f.poll->CheckMonitoredServices();  // malformed now
  f.list->SetMalformed(kA, false);
  f.poll->CheckMonitoredServices();
  EXPECT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 1; }));
}

TEST(WardmoorKeeperTest, StartInFlightFinishesBeforeTheStopBegins) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}});
  Gate inStart, release;
  std::atomic<bool> blockOnce{true};
  f.control->onStart = [&](const std::string&) {
    if (blockOnce.exchange(false)) {
      inStart.Open();
      release.Wait();
    }
  };
  f.Make();
  f.poll->CheckMonitoredServices();
  inStart.Wait();  // the keeper's first check is between status query and start request
  f.list->Set({});
  auto pass = std::async(std::launch::async, [&] { f.poll->CheckMonitoredServices(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.control->Calls().empty()) << "the stop must wait for the check in flight";
  release.Open();
  pass.get();
  EXPECT_EQ(f.control->Calls(), (std::vector<std::string>{"start SvcA", "stop SvcA"}));
  EXPECT_FALSE(f.control->Running("SvcA"));
}

TEST(WardmoorPollTest, StopHoldsNoLockThatOthersNeed) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}, {kB, "SvcB", 1, 0}});
  Gate inStop, release;
  f.control->onStop = [&](const std::string& name) {
    if (name == "SvcA") {
      inStop.Open();
      release.Wait();
    }
  };
  f.Make();
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcA"); }));
  f.list->Set({{kB, "SvcB", 1, 0}});
  auto pass = std::async(std::launch::async, [&] { f.poll->CheckMonitoredServices(); });
  inStop.Wait();
  // While SvcA's stop blocks, the dictionary's lock is free.
  auto guids = std::async(std::launch::async, [&] { return f.poll->KeeperGUIDs(); });
  ASSERT_EQ(guids.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(guids.get(), std::vector<std::string>{kB});
  release.Open();
  pass.get();
}

TEST(WardmoorPollTest, UnreadableListWritesExceptionRaisedPerPass) {
  Fixture f;
  f.list->FailReads(true);
  f.Make();
  f.poll->CheckMonitoredServices();
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.service.Count("Quor_Wardmoor\r\nException raised\r\nlist unreadable", ERR), 2);
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
}

TEST(WardmoorPollTest, ListIsReadAgainOnlyAfterItMayHaveChanged) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.list->SetStamp(7);
  f.Make();
  f.poll->CheckMonitoredServices();
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.list->Reads(), 1);
  f.list->Set({});
  f.list->SetStamp(8);
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.list->Reads(), 2);
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
  // A pass that failed is repeated even when nothing changed since.
  f.list->SetStamp(9);
  f.list->FailReads(true);
  f.poll->CheckMonitoredServices();
  f.list->FailReads(false);
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.poll->CheckMonitoredServices();
  EXPECT_EQ(f.list->Reads(), 4);
  EXPECT_EQ(f.poll->KeeperGUIDs(), std::vector<std::string>{kA});
}

// A keeper whose thread the system cannot create is not kept: the next pass makes another.
TEST(WardmoorPollTest, KeeperWithoutAThreadIsReplacedAtTheNextPass) {
  // In a child whose address space is capped for one pass, so that no thread stack can be mapped.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Fixture f;
    f.list->Set({{kA, "SvcA", 1, 0}});
    f.Make();
    long pages = 0;
    if (FILE* fp = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(fp, "%ld", &pages) != 1) pages = 0;
      std::fclose(fp);
    }
    rlimit old{};
    if (pages == 0 || ::getrlimit(RLIMIT_AS, &old) != 0) ::_exit(2);
    const rlim_t cap = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (4 << 20);
    rlimit capped{cap, old.rlim_max};
    if (::setrlimit(RLIMIT_AS, &capped) != 0) ::_exit(2);
    f.poll->CheckMonitoredServices();
    const bool refused = f.service.CountPrefix("Quor_Wardmoor\r\nException raised\r\n", ERR) == 1;
    if (::setrlimit(RLIMIT_AS, &old) != 0) ::_exit(2);
    if (!refused) ::_exit(5);  // the thread could be created after all
    f.poll->CheckMonitoredServices();
    const bool checked = Eventually([&] { return f.control->StartChecks("SvcA") >= 1; });
    ::_exit(checked ? 0 : 3);
  }
  const auto waited = quor::testing::WaitForChildOrKill(pid, 60s);
  if (!waited) FAIL() << "the passes hung";
  const int status = *waited;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "the thread could be created after all";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the entry got no running keeper after the failed start";
}

TEST(WardmoorPollTest, TerminateStopsEveryServiceOnceAndLeavesNoThread) {
  Fixture f;
  f.list->Set({{kA, "SvcA", 1, 0}, {kB, "SvcB", 1, 1}, {kC, "SvcC", 0, 0}});
  f.Make();
  f.poll->Start();
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcA") && f.control->Running("SvcB"); }));
  f.poll->Terminate();  // what the watchdog's stop does, in its own thread
  f.poll->WaitFor();
  EXPECT_TRUE(f.poll->Finished());
  EXPECT_EQ(f.service.Count(Details("stopping all monitored Quor services"), INFO), 1);
  EXPECT_EQ(f.control->CountCalls("stop SvcA"), 1);
  EXPECT_EQ(f.control->CountCalls("kill-stop SvcB"), 1);
  EXPECT_EQ(f.control->CountCalls("stop SvcC"), 0);
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
  // No keeper runs any more: no check happens after the stop.
  const int a = f.control->StartChecks("SvcA");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.control->StartChecks("SvcA"), a);
  EXPECT_FALSE(f.control->Running("SvcA"));
  EXPECT_FALSE(f.control->Running("SvcB"));
}

// With its service running, a keeper waits for the service's process rather than checking every
// second: the process's end brings the next check at once, and so does termination.
TEST(WardmoorKeeperTest, WaitsForTheRunningProcessAndWakesOnItsEndOrTermination) {
  Fixture f;
  plat::SpawnOptions o;
  o.argv = {"sleep", "600"};
  o.search_path = true;
  auto child = plat::StartProcess(o);
  f.control->SetProcessPid(child.Pid());
  f.control->SetRunning("SvcA", true);
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.Make({10, 20});  // checks every 20 ms unless it waits on the process
  f.poll->CheckMonitoredServices();
  ASSERT_TRUE(Eventually([&] { return f.control->StartChecks("SvcA") == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.control->StartChecks("SvcA"), 1) << "no check while the process runs";

  f.control->SetRunning("SvcA", false);  // the service died with its process
  child.Signal(SIGKILL);
  child.Wait();
  ASSERT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 1; }));

  // Waiting on a process again; termination (the entry gone) ends that wait.
  auto child2 = plat::StartProcess(o);
  f.control->SetProcessPid(child2.Pid());
  ASSERT_TRUE(Eventually([&] {
    const int before = f.control->StartChecks("SvcA");
    std::this_thread::sleep_for(100ms);
    return f.control->StartChecks("SvcA") == before;
  }));
  f.list->Set({});
  auto pass = std::async(std::launch::async, [&] { f.poll->CheckMonitoredServices(); });
  ASSERT_EQ(pass.wait_for(30s), std::future_status::ready) << "the keeper kept waiting";
  EXPECT_TRUE(f.poll->KeeperGUIDs().empty());
  child2.Signal(SIGKILL);
  child2.Wait();
}

// With a list that can be waited on, the polling thread sleeps until the list changes: an
// interval of an hour never elapses here, yet every change is picked up, and termination ends
// the wait.
const TQuor_Wardmoor_Timings kNoPolling{3600000, 10};

TEST(WardmoorPollTest, SleepsUntilTheListChangesInsteadOfPolling) {
  Fixture f;
  f.list->waitable = true;
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.list->SetStamp(1);
  f.Make(kNoPolling);
  f.poll->Start();
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcA"); }));
  ASSERT_TRUE(Eventually([&] { return f.list->waits.load() == 1; }));
  const int reads = f.list->Reads();

  f.list->Set({{kA, "SvcA", 1, 0}, {kB, "SvcB", 1, 0}});
  f.list->SetStamp(2);
  ASSERT_TRUE(Eventually([&] { return f.control->Running("SvcB"); }));
  f.list->Set({{kB, "SvcB", 1, 0}});
  f.list->SetStamp(3);
  ASSERT_TRUE(Eventually([&] { return f.control->CountCalls("stop SvcA") == 1; }));
  ASSERT_TRUE(Eventually([&] { return f.list->waits.load() == 3; }));
  EXPECT_EQ(f.list->Reads(), reads + 2) << "one read per change";

  auto stop = std::async(std::launch::async, [&] {
    f.poll->Terminate();
    f.poll->WaitFor();
  });
  ASSERT_EQ(stop.wait_for(30s), std::future_status::ready) << "the wait ignored the termination";
  stop.get();
  EXPECT_EQ(f.control->CountCalls("stop SvcB"), 1);
}

// A keeper that ends by itself (an exception the checks do not catch) is replaced at once,
// although the list did not change.
TEST(WardmoorPollTest, KeeperThatEndsByItselfIsReplacedWithoutWaitingForAChange) {
  Fixture f;
  f.list->waitable = true;
  f.list->Set({{kA, "SvcA", 1, 0}});
  f.list->SetStamp(1);
  std::atomic<bool> failOnce{true};
  f.control->onStart = [&](const std::string&) {
    if (failOnce.exchange(false)) throw 42;
  };
  f.Make(kNoPolling);
  f.poll->Start();
  ASSERT_TRUE(Eventually([&] { return f.service.Count("SvcA started", INFO) == 1; }));
  EXPECT_EQ(f.service.Count(Details("starting monitoring thread for id: " + kA), INFO), 2);
  f.poll->Terminate();
  f.poll->WaitFor();
}

// A thread whose BeforeTerminate blocks: its work step must not run in a loop meanwhile.
class BlockingThread : public TQuor_Wardmoor_CustomThread {
 public:
  BlockingThread() : TQuor_Wardmoor_CustomThread(nullptr) {}
  ~BlockingThread() override { StopAndWait(); }
  std::atomic<int> steps{0};
  Gate inBefore, release;

 protected:
  void ActiveChanged(bool active) override {
    if (!active) {
      inBefore.Open();
      release.Wait();
    }
  }
  void InternalExecute() override {
    ++steps;
    while (!Terminated() && !Terminating()) SleepUnlessTerminating(10);
  }
};

TEST(WardmoorCustomThreadTest, NoBusyLoopWhileBeingTerminated) {
  BlockingThread t;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.steps.load() == 1; }));
  auto term = std::async(std::launch::async, [&] { t.Terminate(); });
  t.inBefore.Wait();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(t.steps.load(), 2) << "the work step ran again and again while terminating";
  t.release.Open();
  term.get();
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
}

}  // namespace
}  // namespace quor
