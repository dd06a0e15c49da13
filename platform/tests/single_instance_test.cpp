/*
 * Exercises the single-instance guard over real Unix sockets: one guard takes a name, and later
 * ones get an answer from its holder or learn that it belongs to someone else. Requests travel to
 * the holder and end in its raise or close handler, which the tests observe through atomic
 * counters. Each test creates its temporary store before working out a name, because the name
 * depends on the store. The tests with a second user fork a child that gives up root.
 */
#include "platform/single_instance.h"
#include "platform/tests/test_support.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

using namespace quor::plat;
using namespace std::chrono_literals;
using Result = SingleInstanceGuard::Result;

namespace {

// The condition is tried again after each sleep before the deadline is looked at, so success on
// the last round still counts.
bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The zero byte left at sun_path[0] puts the name in Linux's abstract namespace. There every byte
// within the length belongs to the name, so len must stop at its end: 10 characters give 2 + 1 +
// 10 = 13. The name must fit in the 107 bytes after the zero.
sockaddr_un Abstract(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

constexpr uid_t kNobody = 65534;

}  // namespace

TEST(SingleInstance, NameIsScopedByUserAndStore) {
  quor::testing::TempStoreRoot a("quor-guard");
  const std::string in_a = SingleInstanceSocketName("QUOR_DORVANE");
  // rfind from position 0 matches only a prefix, such as "quor/0/" for root.
  EXPECT_EQ(in_a.rfind("quor/" + std::to_string(::geteuid()) + "/", 0), 0u) << in_a;
  EXPECT_TRUE(in_a.ends_with("/QUOR_DORVANE"));
  EXPECT_NE(SingleInstanceSocketName("QUOR_DORVANE", ::geteuid() + 1), in_a);
  // The second store takes over as the current one while the first still exists, so the same name
  // now has to map elsewhere.
  quor::testing::TempStoreRoot b("quor-guard");
  EXPECT_NE(SingleInstanceSocketName("QUOR_DORVANE"), in_a);
}

TEST(SingleInstance, SecondIsToldKeptRaiseServedWhenTheHandlerComes) {
  quor::testing::TempStoreRoot root("quor-guard");
  SingleInstanceGuard first("GUARD_T1"), second("GUARD_T1");
  EXPECT_EQ(first.AcquireOrAsk(), Result::Acquired);
  EXPECT_TRUE(first.Owned());
  EXPECT_EQ(first.AcquireOrAsk(), Result::Acquired);  // held: nothing sent

  // No handler yet (no window): the request is kept.
  EXPECT_EQ(second.AcquireOrAsk(InstanceRequest::Raise), Result::OtherInstanceAsked);
  EXPECT_EQ(second.AcquireOrAsk(InstanceRequest::Raise), Result::OtherInstanceAsked);
  EXPECT_FALSE(second.Owned());
  std::atomic<int> raised{0};
  first.SetRaiseHandler([&] { ++raised; });
  // Read without waiting, so the kept request must be served before SetRaiseHandler returns.
  EXPECT_EQ(raised.load(), 1);  // two kept requests, one raise

  EXPECT_EQ(second.AcquireOrAsk(InstanceRequest::Raise), Result::OtherInstanceAsked);
  // With a handler set, the request is served asynchronously, hence the wait.
  EXPECT_TRUE(Eventually([&] { return raised.load() == 2; }));
  EXPECT_EQ(second.AcquireOrAsk(InstanceRequest::None), Result::OtherInstanceAsked);
  EXPECT_TRUE(SingleInstanceGuard::Ask("GUARD_T1", InstanceRequest::None));
  // None only asks whether an owner answers; neither way of sending it may run the handler.
  EXPECT_EQ(raised.load(), 2);

  std::atomic<int> closes{0};
  first.SetCloseHandler([&] { ++closes; });
  EXPECT_TRUE(SingleInstanceGuard::Ask("GUARD_T1", InstanceRequest::Close));
  EXPECT_TRUE(Eventually([&] { return closes.load() == 1; }));

  first.Release();
  EXPECT_FALSE(first.Owned());
  // Nobody answers once the name is released, and the waiting guard can then take it.
  EXPECT_FALSE(SingleInstanceGuard::Ask("GUARD_T1", InstanceRequest::None));
  EXPECT_EQ(second.AcquireOrAsk(), Result::Acquired);
}

TEST(SingleInstance, OwnerDoesNotServeAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  quor::testing::TempStoreRoot root("quor-guard");
  SingleInstanceGuard owner("GUARD_T2");
  ASSERT_EQ(owner.AcquireOrAsk(), Result::Acquired);
  std::atomic<int> raised{0};
  owner.SetRaiseHandler([&] { ++raised; });
  const std::string name = SingleInstanceSocketName("GUARD_T2");
  socklen_t len;
  // Worked out before the fork, because after the child changes user the name would be scoped to
  // that other user.
  const sockaddr_un addr = Abstract(name, len);

  const pid_t child = ::fork();
  if (child == 0) {
    // Another user connecting to this user's name: no answer.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    // Being refused at connect also counts as no answer.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) ::_exit(0);
    ::send(fd, "RAISE", 5, MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[8];
    // poll also wakes when the owner hangs up; recv then returns 0, which is not an answer.
    const bool answered = ::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0;
    ::_exit(answered ? 1 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  // Exit 1 means the owner answered, 3 that the child could not change user.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(raised.load(), 0);
  // The owner still serves its own user.
  EXPECT_TRUE(SingleInstanceGuard::Ask("GUARD_T2", InstanceRequest::Raise));
  EXPECT_TRUE(Eventually([&] { return raised.load() == 1; }));
}

TEST(SingleInstance, NameHeldByAnotherUserIsForeignAndNeverAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  quor::testing::TempStoreRoot root("quor-guard");
  const std::string name = SingleInstanceSocketName("GUARD_T3");
  socklen_t len;
  const sockaddr_un addr = Abstract(name, len);
  // The child writes to both: ready once it listens, report once it knows whether a message came.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // A squatter of another user on this user's name; reports what it was sent.
    if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[16] = {0};
    pollfd p{c, POLLIN, 0};
    // Silence for 3 seconds and a closed connection both leave n at 0 and are reported as "-".
    const ssize_t n = ::poll(&p, 1, 3000) > 0 ? ::recv(c, buf, sizeof buf, 0) : 0;
    ::send(c, "OK", 2, MSG_NOSIGNAL);
    (void)!::write(report[1], n > 0 ? "M" : "-", 1);
    ::_exit(0);
  }
  char c;
  // Waits until the child holds the name; otherwise the guard could acquire it first.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  SingleInstanceGuard guard("GUARD_T3");
  EXPECT_EQ(guard.AcquireOrAsk(InstanceRequest::Raise), Result::Foreign);
  EXPECT_FALSE(guard.Owned());
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, '-');  // nothing was sent to it
  int st;
  ::waitpid(child, &st, 0);
}
