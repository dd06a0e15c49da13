// /proc/<pid>/stat as the process records and the service status read it, with real processes.
#include "platform/proc_stat.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace quor::plat {
namespace {

// A child that names itself `name` and waits for its end.
pid_t NamedChild(const char* name) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char c;
  (void)::read(ready[0], &c, 1);
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

TEST(ProcStat, NamesThatLookLikeFieldsAndTheStatesOfALife) {
  for (const char* name : {"plain", "a) b (c", "x) Z 1 2", "line\nend"}) {
    const pid_t pid = NamedChild(name);
    ASSERT_GT(pid, 0);
    auto running = ReadProcStat(pid);
    ASSERT_TRUE(running) << name;
    EXPECT_EQ(running->comm, name);
    EXPECT_FALSE(running->Gone()) << name << " state " << running->state;
    EXPECT_GT(running->start_time, 0u);

    ::kill(pid, SIGKILL);
    std::optional<ProcStat> zombie;
    for (int i = 0; i < 2000 && !(zombie && zombie->Gone()); ++i) {
      zombie = ReadProcStat(pid);
      if (!(zombie && zombie->Gone())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(zombie) << name;
    EXPECT_EQ(zombie->state, 'Z') << name;
    EXPECT_EQ(zombie->start_time, running->start_time) << name;

    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    EXPECT_FALSE(ReadProcStat(pid)) << name;
  }
  EXPECT_FALSE(ReadProcStat(0));
  EXPECT_FALSE(ReadProcStat(-1));
}

// The reader the service monitor uses is the same read: the C++ form is built on it.
TEST(ProcStat, TheRawReaderGivesTheSameFields) {
  const pid_t pid = NamedChild("x) Z 1 2");
  ASSERT_GT(pid, 0);
  ProcStatRaw raw;
  ASSERT_TRUE(ReadProcStatRaw(pid, raw));
  const auto st = ReadProcStat(pid);
  ASSERT_TRUE(st);
  EXPECT_STREQ(raw.comm, "x) Z 1 2");
  EXPECT_EQ(raw.state, st->state);
  EXPECT_EQ(raw.start_time, st->start_time);
  EXPECT_LE(raw.user_time, st->user_time);  // read later
  EXPECT_LE(raw.system_time, st->system_time);
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(ReadProcStatRaw(pid, raw));
  EXPECT_FALSE(ReadProcStatRaw(0, raw));
}

// A child that spins in user mode gathers user time (and next to no system time), one that makes
// system calls system time.
TEST(ProcStat, CpuTimesAreTheProcesssOwn) {
  for (const bool user : {true, false}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long n = 0;
      for (;;) {
        if (user) n = n + 1;
        else ::close(-1);
      }
    }
    ASSERT_GT(pid, 0);
    std::optional<ProcStat> st;
    for (int i = 0; i < 3000 && !(st && (user ? st->user_time : st->system_time) > 5); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      st = ReadProcStat(pid);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(st) << user;
    EXPECT_GT(user ? st->user_time : st->system_time, 5u) << user;
    if (user) {
      EXPECT_GT(st->user_time, st->system_time);
    }
  }
}

TEST(ProcStat, EveryStateOfAnEndedProcessIsGone) {
  struct Case {
    char state;
    bool gone;
  };
  for (const Case& c : {Case{'R', false}, Case{'S', false}, Case{'D', false}, Case{'T', false},
                        Case{'t', false}, Case{'Z', true}, Case{'X', true}, Case{'x', true}}) {
    ProcStat s;
    s.state = c.state;
    EXPECT_EQ(s.Gone(), c.gone) << c.state;
  }
}

}  // namespace
}  // namespace quor::plat
