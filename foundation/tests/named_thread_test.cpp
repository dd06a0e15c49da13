/*
 * Checks the naming of threads and the process-wide list that a thread enters when constructed and
 * leaves when destroyed. A small descendant with an optional flag lets the tests see that its body
 * ran. Other threads may be listed already, so the counting tests take the count at the start and
 * compare against it.
 */
#include "foundation/named_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

class TTestThread : public Tzk_Thread {
 public:
  explicit TTestThread(std::string_view aClassName = "TTestThread") : Tzk_Thread(aClassName) {}
  // Stops the thread here and not in the base class, because Execute and ran belong to this class
  // and must still exist while the body runs.
  ~TTestThread() override { StopAndWait(); }
  // Optional and not owned. It must be set before Start and must outlive the run.
  std::atomic<bool>* ran = nullptr;

 protected:
  void Execute() override {
    if (ran) ran->store(true);
  }
};

// Compares addresses and never uses t itself, only the threads that the walk delivers.
bool IsListed(const Tzk_Thread* t) {
  bool found = false;
  Tzk_Thread::ForEachListedThread([&](const Tzk_Thread& x) { found = found || &x == t; });
  return found;
}

TEST(NamedThread, NameComesFromTheClassName) {
  // The first character is dropped whatever it is, even the two-byte Ä, and the rest is cut at
  // 2000 UTF-16 units. With 1999 x and an emoji that needs two units the total is 2001, so the
  // emoji goes entirely and 1999 remain.
  struct Case {
    std::string className;
    std::string name;
  } cases[] = {
      {"TWaitingThread", "WaitingThread"},
      {"T", ""},
      {"T" + std::string(2001, 'x'), std::string(2000, 'x')},
      {"T" + std::string(1999, 'x') + "\xF0\x9F\x98\x80", std::string(1999, 'x')},  // pair not split
      {"ÄBC", "BC"},
  };
  for (const auto& c : cases) {
    TTestThread t(c.className);
    EXPECT_EQ(t.ThreadName(), c.name) << c.className.substr(0, 20);
  }
}

TEST(NamedThread, SetThreadNameAfterConstructionWinsAndIsSeenByReaders) {
  TTestThread t("TTriggerThread");
  t.SetThreadName("CollapseTrigger(TTriggerThread)");
  EXPECT_EQ(t.ThreadName(), "CollapseTrigger(TTriggerThread)");
  std::string seen;
  Tzk_Thread::ForEachListedThread([&](const Tzk_Thread& x) {
    if (&x == &t) seen = x.ThreadName();
  });
  EXPECT_EQ(seen, "CollapseTrigger(TTriggerThread)");
}

TEST(NamedThread, CreationTimeIsTakenAtConstruction) {
  const auto before = std::chrono::system_clock::now();
  TTestThread t;
  const auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, t.CreationTime());
  EXPECT_LE(t.CreationTime(), after);
}

TEST(NamedThread, ListedFromConstructionToDestructionAlsoUnstarted) {
  const std::size_t start = Tzk_Thread::ListedThreadCount();
  auto* t = new TTestThread();
  // No Start has been called, so being listed depends on construction alone.
  EXPECT_TRUE(IsListed(t));
  EXPECT_EQ(Tzk_Thread::ListedThreadCount(), start + 1);
  delete t;
  EXPECT_EQ(Tzk_Thread::ListedThreadCount(), start);
}

TEST(NamedThread, ConcurrentCreationAndDestructionLeavesTheListAsItWas) {
  const std::size_t start = Tzk_Thread::ListedThreadCount();
  std::atomic<int> ran{0};
  std::vector<std::thread> makers;
  for (int m = 0; m < 8; ++m)
    makers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // Declared before t and therefore destroyed after it, so the pointer stays valid for the
        // thread's whole life.
        std::atomic<bool> done{false};
        auto t = plat::MakeThread<TTestThread>("TWorker");
        t->ran = &done;
        t->Start();
        t->WaitFor();
        if (done) ++ran;
      }
    });
  for (auto& m : makers) m.join();
  // 8 makers times 25 threads, each of which must have run its body once.
  EXPECT_EQ(ran.load(), 200);
  EXPECT_EQ(Tzk_Thread::ListedThreadCount(), start);
}

TEST(NamedThread, FreeOnTerminateThreadLeavesTheListWhenItEnds) {
  const std::size_t start = Tzk_Thread::ListedThreadCount();
  auto* t = new TTestThread("TSelfFreeing");
  t->SetFreeOnTerminate(true);
  EXPECT_EQ(Tzk_Thread::ListedThreadCount(), start + 1);
  t->Start();  // t may be gone from here on
  // The thread frees itself at an unknown moment, so the count is polled, with a limit of five
  // seconds to keep a failure from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Tzk_Thread::ListedThreadCount() != start && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Tzk_Thread::ListedThreadCount(), start);
}

}  // namespace
}  // namespace quor
