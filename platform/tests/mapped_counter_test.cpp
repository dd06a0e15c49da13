// The shared change counter with real processes: what one process advances another reads, a
// process that dies between its commit and the advance still moves the count, one stopped in
// its commit makes writers busy within their bound, and a counter file that is damaged,
// truncated, removed or replaced under running processes costs none of them a crash or a
// change.
#include "platform/mapped_counter.h"

#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;
using Access = MappedCounter::Access;
using std::chrono::milliseconds;

// Runs `body` in a forked child and returns its exit status.
template <typename F>
int InChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class MappedCounterTest : public ::testing::Test {
 protected:
  quor::testing::TempDir dir_{"quor-counter"};
  const fs::path file_ = dir_.Path() / "store-counter";

  // Another process's commit on a file of its own, mapped afresh.
  void CommitElsewhere(int commits = 1) {
    const int status = InChild([&] {
      auto own = MappedCounter::Open(file_, Access::ReadWrite);
      for (int i = 0; i < commits; ++i) MappedCounter::Commit(*own, milliseconds(5000)).Advance();
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
};

TEST_F(MappedCounterTest, AnotherProcessSeesEachAdvance) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  const std::uint64_t before = counter->Read();
  CommitElsewhere(3);
  EXPECT_EQ(counter->Read(), before + 3);
  { MappedCounter::Commit failed(*counter, milliseconds(5000)); }  // a commit that failed advances nothing
  EXPECT_EQ(counter->Read(), before + 3);
  counter->Advance();
  EXPECT_EQ(counter->Read(), before + 4);
}

TEST_F(MappedCounterTest, AHolderThatDiedBeforeItsAdvanceStillCounts) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  const std::uint64_t before = counter->Read();
  const int status = InChild([&] {
    // Held, never released, the file still mapped: the process ends in its commit.
    new MappedCounter::Commit(*MappedCounter::Open(file_, Access::ReadWrite).release(), milliseconds(5000));
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(counter->Read(), before + 1);
  MappedCounter::Commit(*counter, milliseconds(5000)).Advance();  // the lock is usable again
  EXPECT_EQ(counter->Read(), before + 2);
}

// A writer stopped inside its commit (a debugger, SIGSTOP) holds the lock: readers go on at
// once, writers give up after their bound, and once it is gone the lock is free again.
TEST_F(MappedCounterTest, AStoppedHolderMakesWritersBusyNotStuck) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  const std::uint64_t before = counter->Read();
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto own = MappedCounter::Open(file_, Access::ReadWrite);
    MappedCounter::Commit held(*own, milliseconds(5000));
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(counter->Read(), before);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(MappedCounter::Commit(*counter, milliseconds(300)), MappedCounter::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(300));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
  MappedCounter::Commit(*counter, milliseconds(5000)).Advance();
  EXPECT_EQ(counter->Read(), before + 2);  // the dead holder's commit counts too
}

// Whatever happens to the file, the next use maps a sound one: a process that kept the old
// mapping hears of the next commit (its count moves), and a waiter wakes for it.
TEST_F(MappedCounterTest, ADamagedRemovedOrReplacedFileIsMappedAnew) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"truncated", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }},
      {"zeroed in place",
       [](const fs::path& f) {
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << std::string(4096, '\0');
       }},
      {"overwritten in place",
       [](const fs::path& f) {
         std::fstream(f, std::ios::in | std::ios::out | std::ios::binary) << std::string(4096, 'x');
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"replaced by garbage",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".new", std::ios::binary) << std::string(5000, 'z');
         fs::rename(f.string() + ".new", f);
       }},
      {"replaced by another counter",
       [](const fs::path& f) {
         const fs::path other = f.string() + ".other";
         MappedCounter::Open(other, Access::ReadWrite);
         fs::rename(other, f);
       }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    fs::remove(file_);
    auto counter = MappedCounter::Open(file_, Access::ReadWrite);
    const std::uint64_t before = counter->Read();
    std::uint32_t woke = 0;
    std::thread waiter([&] { woke = counter->Wait(static_cast<std::uint32_t>(before), 20000); });
    std::this_thread::sleep_for(milliseconds(100));  // let it park
    d.apply(file_);
    CommitElsewhere();
    const std::uint64_t after = counter->Read();
    EXPECT_NE(after, before);
    waiter.join();
    EXPECT_NE(woke, static_cast<std::uint32_t>(before));
    EXPECT_EQ(fs::file_size(file_), 4096u);
    // Both ends use the same file again.
    CommitElsewhere();
    EXPECT_EQ(counter->Read(), after + 1);
    MappedCounter::Commit(*counter, milliseconds(5000)).Advance();
    const int status = InChild([&] {
      return MappedCounter::Open(file_, Access::ReadWrite)->Read() == after + 2 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
}

// A truncation between the check and the access faults on the lost page: that costs no crash
// (nothing is written to the lost page), and the next use maps a sound file.
TEST_F(MappedCounterTest, AFaultOnATruncatedPageIsNoCrash) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  counter->StoreWord(0).store(7);
  const std::uint64_t before = counter->Read();
  ASSERT_EQ(::truncate(file_.c_str(), 0), 0);
  EXPECT_EQ(counter->StoreWord(0).load(), 0u);  // the access itself, unchecked: a zero page
  EXPECT_EQ(fs::file_size(file_), 0u);          // the handler mends nothing
  EXPECT_NE(counter->Read(), before);
  EXPECT_EQ(fs::file_size(file_), 4096u);
  EXPECT_EQ(counter->StoreWord(0).load(), 0u);
}

// Writes `value` at `offset` of the file, as `dd conv=notrunc` would.
void Poke(const fs::path& file, off_t offset, std::uint32_t value) {
  const int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, sizeof value, offset), static_cast<ssize_t>(sizeof value));
  ::close(fd);
}

// The id of a thread that has ended.
pid_t EndedThread() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A lock word as a copy restored from a backup may hold it, or garbled: a lock whose holder
// does not exist is taken over (its commit counts as a change), a page whose lock cannot be used
// is laid out anew, by a writer as by a reader; nobody waits for such a lock.
TEST_F(MappedCounterTest, ALockWhoseHolderIsGoneOrGarbledBlocksNobody) {
  struct Case {
    const char* what;
    std::vector<std::pair<off_t, std::uint32_t>> words;  // offset, value
    bool readerTakesOver = true;  // a reader takes a lock naming its own thread for one it holds
  };
  const auto ended = static_cast<std::uint32_t>(EndedThread());
  const auto self = static_cast<std::uint32_t>(::gettid());  // restored into the process that took it
  const Case cases[] = {
      {"a holder that ended", {{24, ended}, {32, ended}}},
      {"a holder that ended, others waiting", {{24, ended | 0x80000000u}, {32, ended}}},
      {"a holder the kernel found dead", {{24, 0x40000000u}}},
      {"this very thread", {{24, self}, {32, self}}, false},
      {"a garbled lock word", {{24, 0xFFFFFFFFu}}},
      {"a garbled lock kind", {{40, 0xFFFFFFFFu}}},
  };
  for (bool reader : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (reader ? ", found by a reader" : ", found by a writer"));
      fs::remove(file_);
      auto counter = MappedCounter::Open(file_, Access::ReadWrite);
      const std::uint64_t before = counter->Read();
      for (const auto& [offset, value] : c.words) Poke(file_, offset, value);
      if (reader && c.readerTakesOver) {
        EXPECT_NE(counter->Read(), before);
      }
      MappedCounter::Commit(*counter, milliseconds(300)).Advance();
      const std::uint64_t after = counter->Read();
      EXPECT_NE(after, before + 1);  // the holder's commit counted, or a new file
      const int status = InChild([&] {
        auto other = MappedCounter::Open(file_, Access::ReadWrite);
        MappedCounter::Commit(*other, milliseconds(300)).Advance();
        return other->Read() == after + 1 ? 0 : 1;
      });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// Writers, readers and waiters in several processes while the file is truncated again and
// again: nobody crashes, and no writer reports busy (a lock lost with its page is given up).
TEST_F(MappedCounterTest, TruncationInATightLoopCostsNoCrashAndNoBusyWriter) {
  MappedCounter::Open(file_, Access::ReadWrite);
  const fs::path stop = dir_.Path() / "stop";
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto counter = MappedCounter::Open(file_, Access::ReadWrite);
      std::atomic<int> busy{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
          while (!fs::exists(stop)) {
            try {
              MappedCounter::Commit(*counter, milliseconds(5000)).Advance();
            } catch (const MappedCounter::Busy&) {
              ++busy;
            }
          }
        });
      threads.emplace_back([&] {
        while (!fs::exists(stop)) counter->Read();
      });
      threads.emplace_back([&] {
        while (!fs::exists(stop)) counter->Wait(static_cast<std::uint32_t>(counter->Read()), 100);
      });
      for (auto& t : threads) t.join();
      ::_exit(busy.load() == 0 ? 0 : 3);
    }
    children.push_back(pid);
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) ::truncate(file_.c_str(), 0);
  std::ofstream(stop) << "";
  for (pid_t pid : children) {
    const auto status = quor::testing::WaitForChildOrKill(pid, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "a process still waits";
    EXPECT_EQ(quor::testing::ExitOf(*status), 0) << "3: a writer was busy; 128 + n: signal n";
  }
}

// A read-only counter writes nothing, not even where the file is missing or damaged; it reads
// the file a writer lays out, and its count stays put while nothing changes.
TEST_F(MappedCounterTest, AReadOnlyCounterWritesNothing) {
  auto reader = MappedCounter::Open(file_, Access::ReadOnly);
  EXPECT_FALSE(fs::exists(file_));
  const std::uint64_t missing = reader->Read();
  EXPECT_EQ(reader->Read(), missing);
  EXPECT_EQ(reader->Wait(static_cast<std::uint32_t>(missing), 50), static_cast<std::uint32_t>(missing));
  EXPECT_THROW(MappedCounter::Commit(*reader, milliseconds(100)), std::system_error);

  CommitElsewhere();
  const std::uint64_t laidOut = reader->Read();
  EXPECT_NE(laidOut, missing);
  CommitElsewhere();
  EXPECT_EQ(reader->Read(), laidOut + 1);

  std::fstream(file_, std::ios::in | std::ios::out | std::ios::binary) << std::string(64, 'x');
  const std::string damaged = quor::testing::ReadWholeFile(file_);
  const std::uint64_t stand = reader->Read();
  EXPECT_EQ(reader->Read(), stand);
  reader->Advance();
  EXPECT_EQ(quor::testing::ReadWholeFile(file_), damaged);
}

}  // namespace
}  // namespace quor::plat
