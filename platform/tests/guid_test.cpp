/*
 * Checks GUID conversion to and from text, the refusal of malformed text, and that newly created
 * GUIDs differ within a thread, between threads and across a fork. Uniqueness is tested by
 * collecting GUIDs in a set, whose insert reports a duplicate. A forked child sends its GUIDs back
 * through a pipe as raw bytes, for comparison with those the parent creates afterwards.
 */
#include "platform/guid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

namespace quor::plat {
namespace {

TEST(Guid, TextRoundTripUpperCase) {
  const TGUID g = StringToGUID("{0e922c6c-4276-4a8c-b8ac-f54ff92a04e4}");
  EXPECT_EQ(g.D1, 0x0E922C6Cu);
  EXPECT_EQ(g.D2, 0x4276);
  EXPECT_EQ(g.D4[7], 0xE4);
  EXPECT_EQ(GUIDToString(g), "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}");
}

TEST(Guid, NotAGuidIsAConversionError) {
  // Each text breaks one rule: braces missing, a digit short, a non-hex G, a leading space, or a
  // plus for a hyphen; the first and last are no GUID at all.
  for (const char* text : {"", "0E922C6C-4276-4A8C-B8AC-F54FF92A04E4", "{0E922C6C-4276-4A8C-B8AC-F54FF92A04E}",
                           "{0E922C6C-4276-4A8C-B8AC-F54FF92A04EG}", " {0E922C6C-4276-4A8C-B8AC-F54FF92A04E4}",
                           "{0E922C6C+4276-4A8C-B8AC-F54FF92A04E4}", "Connection1"}) {
    EXPECT_FALSE(IsGUIDText(text)) << text;
    try {
      StringToGUID(text);
      ADD_FAILURE() << text;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), fmt::format("'{}' ist kein gültiger GUID-Wert", text));
      EXPECT_STREQ(e.ClassName(), "EConvertError");
    }
  }
}

TEST(Guid, CreatedGuidsDifferAndAreVersion4) {
  std::set<TGUID> seen;
  for (int i = 0; i < 1000; ++i) {
    TGUID g = CreateGUID();
    // The top four bits of D3 hold the version; the top two of D4[0] must be binary 10, the RFC
    // variant.
    EXPECT_EQ(g.D3 >> 12, 4);
    EXPECT_EQ(g.D4[0] & 0xC0, 0x80);
    EXPECT_TRUE(seen.insert(g).second);
    EXPECT_EQ(StringToGUID(GUIDToString(g)), g);
  }
}

// GUIDs are made from randomness fetched ahead: a forked child, and every thread, must still
// get GUIDs of their own, never the ones the parent (or another thread) hands out next.
TEST(Guid, ForkedChildrenAndThreadsGetGuidsOfTheirOwn) {
  (void)CreateGUID();  // this thread holds randomness fetched ahead now
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TGUID mine[4];
    for (auto& g : mine) g = CreateGUID();
    const bool sent = ::write(fds[1], mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  TGUID theirs[4];
  std::size_t got = 0;
  // A pipe read may return fewer bytes than asked. Zero means the child ended early, which is seen
  // only because the parent closed its own write end.
  while (got < sizeof theirs) {
    const ssize_t r = ::read(fds[0], reinterpret_cast<char*>(theirs) + got, sizeof theirs - got);
    ASSERT_GT(r, 0);
    got += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<TGUID> seen(std::begin(theirs), std::end(theirs));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(seen.insert(CreateGUID()).second);
  TGUID fromThreads[2][4];
  // Each thread fills its own row, so no lock is needed; the rows are read after both joins.
  std::thread a([&] { for (auto& g : fromThreads[0]) g = CreateGUID(); });
  std::thread b([&] { for (auto& g : fromThreads[1]) g = CreateGUID(); });
  a.join();
  b.join();
  for (const auto& list : fromThreads)
    for (const auto& g : list) EXPECT_TRUE(seen.insert(g).second);
}

}  // namespace
}  // namespace quor::plat
