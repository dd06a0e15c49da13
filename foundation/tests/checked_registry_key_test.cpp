/*
 * Exercises the checked wrapper around registry keys and the reporter of settings problems. The
 * key tests run on a temporary store in which the fixture first creates one subkey with one value,
 * and then open it with read or write access. They separate two outcomes: something missing comes
 * back as an empty or false result, while a refused operation raises ERegistryException with a
 * German text. The last test needs no registry and follows problem texts to a callback or, failing
 * that, to standard error.
 */
#include "foundation/checked_registry_key.h"
#include "foundation/settings_problems.h"
#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quor {
namespace {

using namespace quor::plat;

constexpr std::uint32_t kRead = KEY_READ | KEY_WOW64_64KEY;
constexpr std::uint32_t kWrite = KEY_READ | KEY_WRITE | KEY_WOW64_64KEY;

// Only registry exceptions are turned into text; others pass through and fail the test. A call
// that wrongly succeeds gives "(no exception)", which then shows up in the comparison.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ERegistryException& e) {
    return e.Message();
  }
  return "(no exception)";
}

class CheckedRegistryKeyTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-checkedkey"};

  TCheckedKey Open(std::uint32_t access) {
    // An absent key comes back as an empty result, so it is turned into an exception here: the
    // tests can use the returned key without checking it.
    auto k = TCheckedKey::Open(HKEY_LOCAL_MACHINE, "Software\\Quor Software", access);
    if (!k) throw std::runtime_error("test key missing");
    return std::move(*k);
  }
  void SetUp() override {
    RegistryKey root, k;
    ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, kWrite, root), ERROR_SUCCESS);
    ASSERT_EQ(root.CreateSubKey("Software\\Quor Software\\Sub", kWrite, k), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("Value", REG_DWORD, EncodeRegDword(7)), ERROR_SUCCESS);
  }
};

TEST_F(CheckedRegistryKeyTest, WhatIsMissingIsAnAnswer) {
  EXPECT_FALSE(TCheckedKey::Open(HKEY_LOCAL_MACHINE, "Software\\Nobody", kRead));
  // Write access matters here: DeleteSubTree on a missing name must answer false because nothing
  // is there, not fail for want of rights.
  const TCheckedKey key = Open(kWrite);
  EXPECT_FALSE(key.OpenSub("Missing", kRead));
  EXPECT_FALSE(key.DeleteSubTree("Missing"));
  const auto sub = key.OpenSub("Sub", kRead);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->Value("Missing"));
  EXPECT_FALSE(sub->HasValue("Missing"));
  ASSERT_TRUE(sub->Value("Value"));
  EXPECT_EQ(sub->Value("Value")->data, EncodeRegDword(7));
  EXPECT_TRUE(key.DeleteSubTree("Sub"));
  EXPECT_FALSE(key.OpenSub("Sub", kRead));
}

// A failure names the registry's German text with the name, then why in parentheses.
TEST_F(CheckedRegistryKeyTest, FailuresRaiseTheRegistrysTextsWithTheReason) {
  const TCheckedKey readOnly = Open(kRead);
  const std::string denied = " (" + RegistryErrorText(ERROR_ACCESS_DENIED) + ")";
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string expected;
  };
  // The calls hold readOnly by reference and run only in the loop below, while it still exists. An
  // empty value name, which means the default value, appears in the message as ''.
  const Case cases[] = {
      {"set", [&] { readOnly.SetDword("X", 1); }, "Fehler beim Setzen der Daten für 'X'" + denied},
      {"set text", [&] { readOnly.SetString("", "t"); }, "Fehler beim Setzen der Daten für ''" + denied},
      {"create", [&] { readOnly.CreateSub("New", kWrite); }, "Erzeugung von Schlüssel New misslungen" + denied},
      {"delete", [&] { readOnly.DeleteSubTree("Sub"); }, "Fehler beim Löschen des Schlüssels Sub" + denied},
      {"write through a read-only handle", [&] { readOnly.OpenSub("Sub", kRead)->SetDword("Y", 1); },
       "Fehler beim Setzen der Daten für 'Y'" + denied},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageOf(c.call), c.expected) << c.what;
  // An error text alone would not show that the refused deletion left the subkey in place.
  EXPECT_TRUE(Open(kRead).OpenSub("Sub", kRead)) << "nothing was deleted";
}

TEST(SettingsProblemsTest, ATextIsNeverLostAndRecurringOnesComeOnce) {
  TSettingsProblems problems("unit: ");
  std::vector<std::string> got;
  problems.SetReporter([&](const std::string& t) { got.push_back(t); });
  // The key decides what counts as a repeat, not the text: "again" is dropped because its key was
  // already used, while "second" has a new one. Report takes no key, so its text is passed on
  // regardless.
  problems.ReportOnce("key\nproblem", "first");
  problems.ReportOnce("key\nproblem", "again");
  problems.ReportOnce("key\nother", "second");
  problems.Report("plain");
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "plain"}));

  // A reporter that throws leaves the text on standard error, as no reporter does.
  problems.SetReporter([](const std::string&) { throw std::runtime_error("event log full"); });
  ::testing::internal::CaptureStderr();
  // The prefix "unit: " appears only on standard error; the callback above received the bare text.
  problems.Report("lost?");
  problems.SetReporter(nullptr);
  problems.Report("no reporter");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unit: lost?\nunit: no reporter\n");
}

}  // namespace
}  // namespace quor
