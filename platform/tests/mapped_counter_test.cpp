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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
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

// A writer killed inside its commit whose parent has not yet waited for it (a zombie) holds
// nothing: writers take its lock at once, and its commit counts.
TEST_F(MappedCounterTest, AHolderKilledInItsCommitHoldsNothingBeforeItIsWaitedFor) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  const std::uint64_t before = counter->Read();
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    auto own = MappedCounter::Open(file_, Access::ReadWrite);
    MappedCounter::Commit held(*own, milliseconds(5000));
    (void)!::write(pipeFds[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char c;
  ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
  ::close(pipeFds[0]);
  ::kill(holder, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(holder), &info, WEXITED | WNOWAIT), 0);  // a zombie now
  const auto t0 = std::chrono::steady_clock::now();
  MappedCounter::Commit(*counter, milliseconds(5000)).Advance();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(4000)) << "waited for a zombie";
  EXPECT_EQ(counter->Read(), before + 2);  // the killed holder's commit counts too
  ::waitpid(holder, nullptr, 0);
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
  const quor::testing::Zombie notWaitedFor;
  const auto zombie = static_cast<std::uint32_t>(notWaitedFor.Pid());
  const Case cases[] = {
      {"a holder that ended", {{24, ended}, {32, ended}}},
      {"a holder that ended, others waiting", {{24, ended | 0x80000000u}, {32, ended}}},
      {"a holder that ended, not yet waited for", {{24, zombie}, {32, zombie}}},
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

// A count is read from a file's page, never from the zero page a truncation leaves in the lost
// page's place: a waiter that took such a count as its base would miss the next change.
TEST_F(MappedCounterTest, ACountIsNeverReadFromTheZeroPageOfATruncatedFile) {
  auto counter = MappedCounter::Open(file_, Access::ReadWrite);
  std::atomic<bool> stop{false};
  std::thread truncator([&] {
    while (!stop) ::truncate(file_.c_str(), 0);
  });
  int zeros = 0, reads = 0;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2); std::chrono::steady_clock::now() < end;) {
    // Counts start from the clock: 0 is the zero page's.
    zeros += counter->Read() == 0;
    zeros += counter->Wait(1, 0) == 0;
    reads += 2;
  }
  stop = true;
  truncator.join();
  EXPECT_EQ(zeros, 0) << "of " << reads;
}

// A small file system of its own, mounted for the test (a tmpfs), that the test can fill.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("quor-small", at_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  // Writes until the disk has no room left.
  void Fill() {
    const int fd = ::open((at_ / "fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1024, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  void Free() { fs::remove(at_ / "fill"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The scratch files that laying out a counter leaves in `folder`.
std::vector<std::string> Leftovers(const fs::path& folder) {
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".quor-") != std::string::npos) left.push_back(e.path().filename());
  return left;
}

// A full disk where a counter file is to be laid out: no process crashes (SIGBUS), readers go on
// with a count that stays put, writers fail naming the file and "No space left", no scratch file
// stays; once there is room again, the next writer lays the file out and everyone hears of it.
TEST_F(MappedCounterTest, AFullDiskFailsWritersNotReaders) {
  struct Damage {
    const char* what;
    std::function<void(const fs::path&)> apply;
  } damages[] = {
      {"truncated", [](const fs::path& f) { ASSERT_EQ(::truncate(f.c_str(), 0), 0); }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
      {"a FIFO in its place",
       [](const fs::path& f) {
         fs::remove(f);
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       }},
  };
  const fs::path disk = dir_.Path() / "disk";
  const fs::path file = disk / "store-counter";
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    SmallDisk small(disk);
    if (!small.Mounted()) GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    auto mapped = MappedCounter::Open(file, Access::ReadWrite);
    const std::uint64_t before = mapped->Read();
    small.Fill();
    d.apply(file);
    small.Fill();  // the page a truncation gave back
    const int status = InChild([&] {
      auto other = MappedCounter::Open(file, Access::ReadWrite);  // a reader starting now
      const std::uint64_t seen = other->Read();
      if (other->Read() != seen || other->Wait(static_cast<std::uint32_t>(seen), 50) != static_cast<std::uint32_t>(seen))
        return 1;
      try {
        MappedCounter::Commit(*other, milliseconds(300));
        return 2;
      } catch (const std::system_error& e) {
        if (e.code().value() != ENOSPC || std::string(e.what()).find(file.string()) == std::string::npos) return 3;
      }
      return 0;
    });
    EXPECT_EQ(quor::testing::ExitOf(status), 0) << "1: the count moved; 2: a commit; 3: not the file's disk full; 135: SIGBUS";
    const std::uint64_t stand = mapped->Read();
    EXPECT_NE(stand, before);  // the file it mapped is gone: a change
    EXPECT_EQ(mapped->Read(), stand);
    small.Fill();  // the page of a removed file that only this mapping still held
    mapped->Advance();  // an unlocked advance (the event log's) goes on, in this process's count
    EXPECT_NE(mapped->Read(), stand);
    try {
      MappedCounter::Commit(*mapped, milliseconds(300));
      ADD_FAILURE() << "committed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOSPC);
      EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(Leftovers(disk), std::vector<std::string>{});
    small.Free();
    const int laidOut = InChild([&] {
      auto other = MappedCounter::Open(file, Access::ReadWrite);
      MappedCounter::Commit(*other, milliseconds(5000)).Advance();
      return 0;
    });
    EXPECT_EQ(quor::testing::ExitOf(laidOut), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_NE(mapped->Read(), stand);
    MappedCounter::Commit(*mapped, milliseconds(5000)).Advance();
    EXPECT_EQ(fs::file_size(file), 4096u);
  }
}

// Anything but a regular file in the counter's place is never followed nor opened, and never
// stops a waiter: a writer lays a file out in its place (a folder with content is put aside) and
// a process that waits hears of it; a read-only counter reads a count that stays put.
TEST_F(MappedCounterTest, ALinkFifoOrFolderInTheFilesPlaceIsReplaced) {
  const fs::path victim = dir_.Path() / "victim";
  struct Entry {
    const char* what;
    std::function<void(const fs::path&)> make;
    const char* asideName;  // what stays beside the new file
  } entries[] = {
      {"a symbolic link", [&](const fs::path& f) { fs::create_symlink(victim, f); }, nullptr},
      {"a dangling symbolic link", [&](const fs::path& f) { fs::create_symlink(dir_.Path() / "nowhere", f); }, nullptr},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, nullptr},
      {"an empty folder", [](const fs::path& f) { fs::create_directory(f); }, nullptr},
      {"a folder with content",
       [](const fs::path& f) {
         fs::create_directory(f);
         std::ofstream(f / "kept") << "kept\n";
       },
       "store-counter.folder-1"},
  };
  for (const bool before : {true, false}) {
    for (const auto& e : entries) {
      SCOPED_TRACE(std::string(e.what) + (before ? ", there before the processes" : ", put there under them"));
      fs::remove_all(dir_.Path());
      fs::create_directories(dir_.Path());
      std::ofstream(victim) << "precious\n";
      if (before) e.make(file_);
      auto reader = MappedCounter::Open(file_, Access::ReadOnly);
      const std::uint64_t readOnly = reader->Read();
      EXPECT_EQ(reader->Read(), readOnly);
      auto counter = MappedCounter::Open(file_, Access::ReadWrite);
      const std::uint64_t base = counter->Read();
      std::uint32_t woke = 0;
      std::thread waiter([&] { woke = counter->Wait(static_cast<std::uint32_t>(base), 20000); });
      std::this_thread::sleep_for(milliseconds(100));  // let it park
      if (!before) {
        fs::remove(file_);
        e.make(file_);
      }
      CommitElsewhere();
      waiter.join();
      EXPECT_NE(woke, static_cast<std::uint32_t>(base));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
      EXPECT_EQ(fs::file_size(file_), 4096u);
      EXPECT_EQ(quor::testing::ReadWholeFile(victim), "precious\n");
      if (e.asideName) {
        EXPECT_EQ(quor::testing::ReadWholeFile(dir_.Path() / e.asideName / "kept"), "kept\n");
      }
      const std::uint64_t now = counter->Read();
      CommitElsewhere();
      EXPECT_EQ(counter->Read(), now + 1);
      EXPECT_EQ(reader->Read(), now + 1);
    }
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
