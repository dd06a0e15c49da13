/*
 * Checks threads and events in the live process: work handed to the main thread, waits ended by a
 * signal, termination or a timeout, thread lifetime and names, and the return of unused stack
 * pages. Most cases wrap a lambda in an FnThread, start it, and watch local variables that the
 * lambda captured by reference. The test bodies run on the main thread, so work handed over by a
 * thread runs while the body pumps, in PumpUntil or WaitFor. Variables changed by such work need
 * no lock; those a thread changes itself are atomic or read after the thread was joined.
 */
#include "platform/thread.h"
#include "platform/tests/test_support.h"

#include "platform/exception.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <future>
#include <set>

using namespace quor::plat;
using namespace std::chrono_literals;

namespace {

// Runs `body` as Execute.
class FnThread : public TThread {
 public:
  explicit FnThread(std::function<void(FnThread&)> body, std::atomic<bool>* destroyed = nullptr)
      : body_(std::move(body)), destroyed_(destroyed) {}
  // The thread has to be stopped here, in the most derived class: once this destructor returns,
  // body_ is gone and Execute no longer resolves to the override, while the thread could still be
  // running both.
  ~FnThread() override {
    StopAndWaitIfRunning();
    if (destroyed_) *destroyed_ = true;
  }
  using TThread::Sleep;
  using TThread::WaitForEvent;

 protected:
  void Execute() override { body_(*this); }

 private:
  void StopAndWaitIfRunning() {
    // Each test rules out a wait that could not end or has no purpose: a thread that never ran,
    // one already done, and one destroying itself from its own Execute, which would wait for its
    // own end.
    if (Started() && !Finished() && !IsCurrentThread()) StopAndWait();
  }
  std::function<void(FnThread&)> body_;
  std::atomic<bool>* destroyed_;
};

// Resident kilobytes of the mapping that holds `address` (this process's smaps).
long ResidentKbAround(const void* address) {
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (!f) return -1;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  char line[512];
  bool inside = false;
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    unsigned long lo = 0, hi = 0;
    // A mapping starts with a line such as "7f10-7f20 rw-p ...", where the dash comes before the
    // first space; the "Name: value kB" lines after it belong to that mapping until the next such
    // line.
    if (std::sscanf(line, "%lx-%lx ", &lo, &hi) == 2 && std::strchr(line, '-') < std::strchr(line, ' ')) {
      // The upper bound is exclusive, so an address on the border of two adjoining mappings counts
      // for the higher one. If no mapping matches, the result stays -1.
      inside = a >= lo && a < hi;
    } else if (inside && std::sscanf(line, "Rss: %ld kB", &kb) == 1) {
      break;
    }
  }
  std::fclose(f);
  return kb;
}

// Fills 4 kB of stack per level, `levels` deep; returns a checksum so nothing is optimised away.
[[gnu::noinline]] unsigned TouchStack(int levels) {
  // volatile forces the writes to memory, so the pages really become resident.
  volatile unsigned char block[4096];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i + levels);
  const unsigned deeper = levels > 1 ? TouchStack(levels - 1) : 0;
  // Level n reads block[n], which holds 2n, so 64 levels give 2 * (1 + ... + 64) = 4160. Reading
  // after the recursive call also keeps the frame from being dropped before the deeper ones run.
  return deeper + block[static_cast<std::size_t>(levels) % sizeof block];  // live across the call
}

// Each level keeps a filled block live across the release at the deepest one; true when every
// block is still whole afterwards.
[[gnu::noinline]] bool ReleaseBelowLiveFrames(int levels) {
  volatile unsigned char block[1024];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i * 7 + levels);
  // The comma expression releases at level 1 and yields true; at that moment the blocks of all
  // levels are still in use.
  bool deeper = levels > 1 ? ReleaseBelowLiveFrames(levels - 1) : (ReleaseUnusedStack(), true);
  // The pattern depends on index and level, so a page that was wrongly released and came back as
  // zeros shows up as a mismatch.
  for (std::size_t i = 0; i < sizeof block; ++i)
    if (block[i] != static_cast<unsigned char>(i * 7 + levels)) return false;
  return deeper;
}

// Pumps the main-thread queue until `done` holds; fails instead of hanging.
template <typename Pred>
bool PumpUntil(Pred done) {
  // The deadline is looked at between rounds only, and `done` is evaluated on the calling thread,
  // so a predicate may read plain variables that the pumped work changes.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    CheckSynchronize(20);
  }
  return true;
}

using quor::Exception;
QUOR_EXCEPTION_CLASS(ETestThreadError, Exception);

TEST(MainThreadQueue, WorkFromSeveralThreadsRunsOnTheMainThread) {
  ASSERT_TRUE(IsMainThread());
  constexpr int kThreads = 6, kEach = 200;
  std::set<std::thread::id> ranOn;
  int syncRuns = 0, queuedRuns = 0;  // touched only on the main thread
  std::vector<ThreadPtr<FnThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(MakeThread<FnThread>([&](FnThread&) {
      for (int i = 0; i < kEach; ++i) {
        TThread::Synchronize([&] {
          ranOn.insert(std::this_thread::get_id());
          ++syncRuns;
        });
        TThread::Queue([&] {
          ranOn.insert(std::this_thread::get_id());
          ++queuedRuns;
        });
      }
    }));
  }
  for (auto& t : threads) t->Start();
  // Both totals, 6 * 200 = 1200 each, must be reached before the test goes on: Queue does not wait
  // for its work, and closures still queued refer to this function's locals.
  ASSERT_TRUE(PumpUntil([&] { return syncRuns == kThreads * kEach && queuedRuns == kThreads * kEach; }));
  for (auto& t : threads) t->WaitFor();
  EXPECT_EQ(ranOn, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(MainThreadQueue, SynchronizeOnTheMainThreadRunsAtOnceAndErrorsGoBackToTheCaller) {
  bool ran = false;
  Synchronize([&] { ran = true; });
  EXPECT_TRUE(ran);

  std::string caught;
  auto t = MakeThread<FnThread>([&](FnThread&) {
    try {
      // Thrown on the main thread inside WaitFor below, yet caught in the worker: the error
      // crosses back to the thread that called Synchronize.
      TThread::Synchronize([] { ETestThreadError::RaiseException("from main"); });
    } catch (const ETestThreadError& e) {
      caught = e.what();
    }
  });
  t->Start();
  t->WaitFor();  // pumps while waiting
  EXPECT_EQ(caught, "from main");
}

TEST(MainThreadQueue, MainThreadWaitingForASynchronisingThreadDoesNotDeadlock) {
  int value = 0;
  auto t = MakeThread<FnThread>([&](FnThread&) {
    for (int i = 0; i < 50; ++i) TThread::Synchronize([&] { ++value; });
  });
  t->Start();
  t->WaitFor();  // on the main thread: keeps running the thread's synchronised calls
  EXPECT_EQ(value, 50);
}

TEST(MainThreadQueue, QueueFdSignalsPendingWork) {
  bool ran = false;
  auto t = MakeThread<FnThread>([&](FnThread&) { TThread::Queue([&] { ran = true; }); });
  t->Start();
  pollfd p{MainThreadQueueFd(), POLLIN, 0};
  // poll runs nothing itself; it only shows that the descriptor became readable. The queued work
  // runs in the pump that follows.
  ASSERT_EQ(::poll(&p, 1, 60000), 1);
  ASSERT_TRUE(PumpUntil([&] { return ran; }));
}

TEST(Threads, TerminateEndsALongWaitAtOnce) {
  // Nobody sets this event, so termination alone can end the waiter's infinite wait.
  TEvent never;
  std::atomic<int> sleepResult{-1};
  std::atomic<int> waitResult{-1};
  auto sleeper = MakeThread<FnThread>([&](FnThread& self) { sleepResult = self.Sleep(3600 * 1000); });
  auto waiter = MakeThread<FnThread>(
      [&](FnThread& self) { waitResult = static_cast<int>(self.WaitForEvent(never, INFINITE)); });
  sleeper->Start();
  waiter->Start();
  std::this_thread::sleep_for(50ms);  // let both reach their waits
  sleeper->Terminate();
  waiter->Terminate();
  auto joined = std::async(std::launch::async, [&] {
    sleeper->WaitFor();
    waiter->WaitFor();
  });
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(sleepResult, 0);  // cut short
  EXPECT_EQ(waitResult, static_cast<int>(TWaitResult::wrAbandoned));
}

TEST(Threads, ReleaseUnusedStackGivesBackWhatLiesBelowTheLiveFrames) {
  long touched = 0, released = 0, again = 0;
  bool whole = false;
  unsigned sums[2] = {0, 0};
  std::thread t([&] {
    // A local of this thread, whose address picks the thread's own stack out of the process's
    // mappings.
    int here = 0;
    sums[0] = TouchStack(64);  // 256 kB deep
    touched = ResidentKbAround(&here);
    whole = ReleaseBelowLiveFrames(8);
    released = ResidentKbAround(&here);
    sums[1] = TouchStack(64);  // the released pages come back zero-filled, and work
    again = ResidentKbAround(&here);
  });
  t.join();
  EXPECT_TRUE(whole) << "a live frame above the release was changed";
  EXPECT_GE(touched, 256);
  // The margin of 200 kB out of the 256 kB touched leaves room for live frames and for pages only
  // partly unused: with 280 kB before, fewer than 80 kB may remain.
  EXPECT_LT(released, touched - 200) << touched << " kB before, " << released << " kB after";
  EXPECT_EQ(sums[1], sums[0]);
  EXPECT_GE(again, 256);

  // The main thread's stack is left alone.
  int here = 0;
  TouchStack(64);
  const long before = ResidentKbAround(&here);
  ReleaseUnusedStack();
  EXPECT_GE(ResidentKbAround(&here), before);
}

TEST(Threads, InjectedClockDrivesTimeouts) {
  // Declared ahead of the thread and so destroyed after it, because the thread is given only the
  // clock's address.
  ManualClock clock;
  TEvent ev;
  std::atomic<int> result{-1};
  auto t = MakeThread<FnThread>(
      [&](FnThread& self) { result = static_cast<int>(self.WaitForEvent(ev, 10 * 60 * 1000)); });
  t->SetClock(&clock);
  t->Start();
  // The wait must have begun before the clock moves. Were it to begin after the 9 minutes, its 10
  // minutes would count from there and the last minute would not end it.
  ASSERT_TRUE(PumpUntil([&] { return clock.Waiters() == 1; }));
  clock.Advance(9min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(result, -1);  // not yet: the clock decides, not the wall
  // 9 + 1 minutes make exactly the 600000 ms asked for, so reaching the limit already counts as a
  // timeout.
  clock.Advance(1min);
  ASSERT_TRUE(PumpUntil([&] { return result != -1; }));
  EXPECT_EQ(result, static_cast<int>(TWaitResult::wrTimeout));
}

TEST(Events, ManualAndAutoReset) {
  TEvent manual(true, false), autoReset(false, false);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrTimeout);
  manual.SetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);  // stays set
  manual.ResetEvent();
  EXPECT_FALSE(manual.IsSet());

  autoReset.SetEvent();
  EXPECT_EQ(autoReset.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(autoReset.WaitFor(0), TWaitResult::wrTimeout);  // consumed

  // A setter in another thread wakes a waiter on two events with the right index.
  TEvent a, b;
  // The future's destructor waits for the setter, and it is declared after both events, so they
  // outlive the SetEvent call.
  auto setter = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    b.SetEvent();
  });
  // The index counts from 0 in list order; `a` is never set, so only `b` at 1 can answer.
  EXPECT_EQ(WaitForAny({&a, &b}, INFINITE), 1);
}

TEST(Threads, FatalExceptionIsKeptAndReported) {
  std::string reported;
  SetThreadExceptionReporter([&](const std::string& where, std::exception_ptr e) {
    reported = where + " / " + DescribeException(e);
  });
  auto t = MakeThread<FnThread>([](FnThread&) { ETestThreadError::RaiseException("boom {}", 7); });
  t->SetThreadName("Failing");
  t->Start();
  t->WaitFor();
  // Taken out before the first assertion that can leave the test, since the reporter refers to the
  // local string.
  SetThreadExceptionReporter(nullptr);
  ASSERT_TRUE(t->FatalException());
  EXPECT_EQ(reported, "Failing / ETestThreadError: boom 7");
}

TEST(Threads, FreeOnTerminateDeletesItselfAndOnTerminateRunsOnTheMainThread) {
  std::atomic<bool> destroyed{false};
  std::thread::id onTerminateThread;
  // A bare pointer, since the thread deletes itself; after Start it must not be used here, and
  // only the `destroyed` flag tells of its end.
  auto* t = new FnThread([](FnThread&) {}, &destroyed);
  t->SetFreeOnTerminate(true);
  t->OnTerminate = [&](TThread&) { onTerminateThread = std::this_thread::get_id(); };
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return destroyed.load(); }));
  EXPECT_EQ(onTerminateThread, std::this_thread::get_id());
}

TEST(Threads, SharedThreadGoesWithItsLastReference) {
  std::atomic<bool> destroyed{false};
  {
    auto t = MakeSharedThread<FnThread>([](FnThread& self) { self.Sleep(INFINITE); }, &destroyed);
    auto second = t;
    t->Start();
    second.reset();
    EXPECT_FALSE(destroyed);
  }  // terminates, waits, deletes
  EXPECT_TRUE(destroyed);

  // Released last by the thread itself: deleted when its Execute ends, without self-waiting.
  std::atomic<bool> destroyed2{false};
  // The lambda owns the holder, the holder owns the thread and the thread owns the lambda; the
  // reset inside Execute breaks this ring and drops the last reference while the thread is still
  // running.
  auto holder = std::make_shared<std::shared_ptr<FnThread>>();
  *holder = MakeSharedThread<FnThread>([holder](FnThread&) { holder->reset(); }, &destroyed2);
  (*holder)->Start();
  ASSERT_TRUE(PumpUntil([&] { return destroyed2.load(); }));
}

TEST(Threads, NamesAreCutTo15BytesOnCharacterBoundaries) {
  // The limit is in bytes: "Export" takes 6 and four two-byte characters bring it to 14, so a
  // fifth would reach 16 and is left out whole.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Short", "Short"},
      {"CollapseTrigger(TTriggerThread)", "CollapseTrigger"},
      {"Export\u00FC\u00FC\u00FC\u00FC\u00FC", "Export\u00FC\u00FC\u00FC\u00FC"},  // 2-byte chars
      {"Abcdefghijklmn\u00FC", "Abcdefghijklmn"},                              // cut inside one
  };
  for (const auto& c : cases) EXPECT_EQ(CutThreadName(c.in), c.out) << c.in;

  std::string osName;
  auto t = MakeThread<FnThread>([&](FnThread&) {
    // The name is read back from inside the running thread, so this checks what the system holds,
    // not what the object remembers.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    osName = buf;
  });
  t->SetThreadName("CollapseTrigger(TTriggerThread)");
  t->Start();
  t->WaitFor();
  EXPECT_EQ(osName, "CollapseTrigger");
  EXPECT_EQ(t->ThreadName(), "CollapseTrigger(TTriggerThread)");
}

TEST(Threads, NeverStartedThreadIsFreedWithoutWaiting) {
  std::atomic<bool> destroyed{false};
  {
    auto t = MakeThread<FnThread>([](FnThread&) { FAIL() << "must not run"; }, &destroyed);
    EXPECT_FALSE(t->Started());
    EXPECT_EQ(t->WaitFor(), 0);
  }
  EXPECT_TRUE(destroyed);
}

TEST(Threads, AThreadTheSystemCannotCreateFailsStartAndCanStillBeFreed) {
  // In a child whose address space is capped, so that no thread stack can be mapped.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Assertions made in the child would not reach the parent, so exit codes carry the outcome: 2
  // for a cap that could not be set, 4 for a thread still marked started, 5 for one that was
  // created after all.
  if (pid == 0) {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    // Present size plus 2 MB: 10000 pages of 4096 bytes give a cap of 43057152 bytes. Small
    // allocations still fit, but a usual thread stack of 8 MB does not.
    const rlim_t cap = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (2 << 20);
    rlimit limit{cap, cap};
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    auto* t = new FnThread([](FnThread&) {});
    bool threw = false;
    try {
      t->Start();
    } catch (const std::system_error&) {
      threw = true;
    }
    if (!threw) {  // a stack cached from an earlier test of this process was used
      t->WaitFor();
      ::_exit(5);
    }
    // The destructor decides by Started() whether to wait, so a failed Start must leave it false.
    if (t->Started()) ::_exit(4);
    delete t;  // must not wait for a thread that never ran
    ::_exit(0);
  }
  const auto waited = quor::testing::WaitForChildOrKill(pid, 30s);
  if (!waited) FAIL() << "freeing a thread whose start failed hung";
  const int status = *waited;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 5) GTEST_SKIP() << "the thread could be created after all";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
