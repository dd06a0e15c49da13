/*
 * Checks two conversions: event-type sets to and from comma-separated text, and single types to
 * and from Windows event-log values. Text parsing drops names it doesn't know instead of failing,
 * and writing a set lists its types in ordinal order, however the set was built. The numeric test
 * walks the ordinals and ties enum value, Windows value and set bit together.
 */
#include "foundation/eventlog_types.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using T = TEventLogNotificationType;

TEST(EventLogTypes, TextOfSets) {
  struct Case {
    const char* text;
    TEventLogNotificationTypes expected;
  } cases[] = {
      {"", {}},
      {"error,WARNING", {T::eltErrorType, T::eltWarningType}},
      {"Error, Warning", {T::eltErrorType}},  // the blank belongs to the name
      {"Error,,Bogus,AuditFailure", {T::eltErrorType, T::eltAuditFailure}},
      {"Information,", {T::eltInformationType}},
      {"Success,Error,Warning,Information,AuditSuccess,AuditFailure", TEventLogNotificationTypes::All()},
      {" Error", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EventTypesFromText(c.text), c.expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(EventTypesToText(TEventLogNotificationTypes::All()),
            "Success,Error,Warning,Information,AuditSuccess,AuditFailure");
  EXPECT_EQ(EventTypesToText({}), "");
  EXPECT_EQ(EventTypesToText({T::eltAuditFailure, T::eltSuccess}), "Success,AuditFailure");
}

TEST(EventLogTypes, WindowsValues) {
  // Indexed by ordinal. The two numberings differ by one bit: ordinal 3 is Windows value 4 but set
  // byte 8.
  const std::uint32_t values[] = {0, 1, 2, 4, 8, 16};
  for (int ordinal = 0; ordinal < kEventLogNotificationTypeCount; ++ordinal) {
    auto type = static_cast<T>(ordinal);
    EXPECT_EQ(EventTypeToWindowsType(type), values[ordinal]);
    TEventLogNotificationType back{};
    ASSERT_TRUE(WindowsTypeToEventType(values[ordinal], back));
    EXPECT_EQ(back, type);
    TEventLogNotificationTypes only{type};
    EXPECT_EQ(only.ToByte(), 1u << ordinal);
    for (auto v : values) EXPECT_EQ(IsWindowsTypeInSet(only, v), v == values[ordinal]);
  }
  // 3 and 5 combine bits of valid values; 0x10001 would pass as 1 if it were cut to 16 bits.
  for (std::uint32_t bad : {3u, 5u, 32u, 0x10001u}) {
    TEventLogNotificationType t{};
    EXPECT_FALSE(WindowsTypeToEventType(bad, t)) << bad;
    EXPECT_FALSE(IsWindowsTypeInSet(TEventLogNotificationTypes::All(), bad)) << bad;
  }
  std::string name;
  EXPECT_FALSE(EventTypeToName(static_cast<T>(6), name));
  // Bits beyond the six types are dropped, so 0xFF becomes 0x3F.
  EXPECT_EQ(TEventLogNotificationTypes::FromByte(0xFF), TEventLogNotificationTypes::All());
}

}  // namespace
}  // namespace quor
