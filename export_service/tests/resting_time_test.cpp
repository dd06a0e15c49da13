/*
 * Pins down when a weekly resting period covers a moment, how it is worded in German, and how
 * periods and their list keep track of each other. Moments are day counts built from a fixed
 * Monday, so a case reads as weekday, hour and millisecond offset. The coverage cases run through
 * both the free function and a one-item list, which must agree. The membership test is one long
 * sequence whose change counter is never reset, so an expected count builds on the steps before
 * it.
 */
#include "export_service/resting_time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quor {
namespace {

// Monday 2024-01-01 as a date-time (days since 30 December 1899).
constexpr double kMonday = 45292.0;
// Doubles near 45292 lie less than a thousandth of a millisecond apart, so an offset of 0.4 ms
// survives being added to a date.
constexpr double kMsec = 1.0 / 86'400'000.0;

double Hours(double h) { return h / 24.0; }
// Day `weekday` (1 Monday .. 7 Sunday) of that week at the given time of day.
double At(int weekday, double hours, double extraMsec = 0) {
  // At(6, 6) is 45292 + 5 + 0.25 = 45297.25, Saturday 06:00. Hour 24 with a negative offset gives
  // the last moments of the same day.
  return kMonday + (weekday - 1) + Hours(hours) + extraMsec * kMsec;
}

TEST(RestingTime, Covering) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // One bit per weekday, Monday lowest: 31 is 1+2+4+8+16 for Monday to Friday, 96 is 32+64 for
    // the weekend. A window belongs to the day it starts on, so with 31 a window from 22:00 to
    // 06:00 covers Saturday 03:00 but not Monday 03:00.
    std::uint8_t days;
    // Of start and end just the time of day counts: 2.25 means 06:00. The moment is rounded to
    // whole milliseconds before its weekday matters, so Sunday 24:00 less 0.4 ms is Monday 00:00
    // and matches day set 1.
    double start, end, at;
    bool covered;
  } cases[] = {
      {"Fri 12:00 in Mon-Fri 8-17", 31, Hours(8), Hours(17), At(5, 12), true},
      {"Sat 12:00 not in Mon-Fri", 31, Hours(8), Hours(17), At(6, 12), false},
      {"start included", 31, Hours(8), Hours(17), At(5, 8), true},
      {"just before start", 31, Hours(8), Hours(17), At(5, 8, -1), false},
      {"end included", 31, Hours(8), Hours(17), At(5, 17), true},
      {"one ms after end", 31, Hours(8), Hours(17), At(5, 17, 1), false},
      {"half a ms after end rounds to the end", 31, Hours(8), Hours(17), At(5, 17, 0.4), true},
      {"Fri 23:00 over midnight", 31, Hours(22), Hours(6), At(5, 23), true},
      {"Sat 03:00 belongs to Friday", 31, Hours(22), Hours(6), At(6, 3), true},
      {"Sat 06:00 end of Friday's window", 31, Hours(22), Hours(6), At(6, 6), true},
      {"Sat 06:00.001 after it", 31, Hours(22), Hours(6), At(6, 6, 1), false},
      {"Mon 03:00 belongs to Sunday", 31, Hours(22), Hours(6), At(1, 3), false},
      {"Tue 03:00 belongs to Monday", 31, Hours(22), Hours(6), At(2, 3), true},
      {"Sat 22:00 starts a Saturday window", 31, Hours(22), Hours(6), At(6, 22), false},
      {"Sun 00:00 in Saturday's window", 96, Hours(22), Hours(6), At(7, 0), true},
      {"Mon 00:00 in Sunday's window", 96, Hours(22), Hours(6), At(1, 0), true},
      {"every moment, midnight", 127, 0, 0, At(3, 0), true},
      {"every moment, last ms", 127, 0, 0, At(3, 24, -1), true},
      {"every moment, noon", 127, 0, 0, At(7, 12), true},
      {"Sun 23:59:59.9996 is Mon 00:00.000", 1, 0, Hours(1), At(7, 24, -0.4), true},
      {"no days", 0, 0, 0, At(3, 12), false},
      {"start equals end covers 24 h from start", 1, Hours(10), Hours(10), At(2, 9, 59 * 60000), true},
      {"... not the next start", 1, Hours(10), Hours(10), At(2, 10, 1), false},
      {"date parts ignored: 06:00", 127, 2.25, 3.75, At(4, 6), true},
      {"date parts ignored: 05:59", 127, 2.25, 3.75, At(4, 5.99), false},
      {"date parts ignored: 18:00", 127, 2.25, 3.75, At(4, 18), true},
      {"NaN start covers nothing", 127, nan, Hours(6), At(4, 3), false},
      {"infinite end covers nothing", 127, Hours(1), inf, At(4, 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestingTimeCovers(c.days, c.start, c.end, c.at), c.covered) << c.what;
    TRestingTime_List list;
    auto item = list.AddItem();
    item->SetDays(c.days);
    item->SetStartTime(c.start);
    item->SetEndTime(c.end);
    EXPECT_EQ(list.IsRestingTime(c.at), c.covered) << c.what;
  }
  TRestingTime_List empty;
  EXPECT_FALSE(empty.IsRestingTime(At(1, 12)));
}

TEST(RestingTime, Texts) {
  struct Case {
    // Bit 7 stands for no day: 0x85 is 128+4+1 and yields just Monday and Wednesday.
    std::uint8_t days;
    const char* text;
  } cases[] = {{127, "Täglich"}, {63, "Werktags"}, {31, "Wochentags"}, {96, "Wochenende"},
               {1, "Mo"},        {65, "Mo,So"},    {0, ""},            {0x85, "Mo,Mi"},
               {62, "Di,Mi,Do,Fr,Sa"}};
  // The cast prints the day set as a number; a std::uint8_t would be streamed as a character.
  for (const auto& c : cases) EXPECT_EQ(DaySetToText(c.days), c.text) << int(c.days);

  auto item = TRestingTime_List::NewItem();
  item->SetDays(63);
  item->SetStartTime(Hours(22));
  item->SetEndTime(3.0 + Hours(6) - 0.4 * kMsec);  // rounds to 06:00
  EXPECT_EQ(item->AsText(), "Werktags von 22:00 Uhr bis 06:00 Uhr");
  std::string days, start, end;
  item->SetDays(0);
  item->GetTexts(days, start, end);
  EXPECT_EQ(days, "");
  EXPECT_EQ(start, "22:00 Uhr");
  EXPECT_EQ(item->AsText(), "von 22:00 Uhr bis 06:00 Uhr");
}

TEST(RestingTime, ListMembershipAndNotifications) {
  int changes = 0;
  TRestingTime_List list;
  list.OnChanged = [&](TRestingTime_List& sender) {
    EXPECT_EQ(&sender, &list);
    ++changes;
  };
  auto loose = TRestingTime_List::NewItem();
  EXPECT_EQ(loose->GetIndex(), -1);
  loose->SetDays(5);  // no list: nothing to notify
  EXPECT_EQ(changes, 0);

  auto a = list.AddItem();
  auto b = list.AddItem();
  EXPECT_EQ(a->GetIndex(), 0);
  EXPECT_EQ(b->GetIndex(), 1);
  EXPECT_EQ(changes, 2);

  b->SetDays(31);
  b->SetDays(31);  // unchanged: no notification
  EXPECT_EQ(changes, 3);
  b->BeginUpdate();
  b->EndUpdate();
  b->EndUpdate();  // the depth never falls below 0 ...
  b->BeginUpdate();
  b->SetStartTime(0.5);  // ... so one BeginUpdate silences again
  EXPECT_EQ(changes, 3);
  EXPECT_EQ(b->GetStartTime(), 0.5);
  b->EndUpdate();
  b->SetStartTime(std::nan(""));
  b->SetStartTime(std::nan(""));  // not a number never equals the held value
  // The two NaN assignments alone take the count from 3 to 5, so EndUpdate does not make up for
  // the change silenced before it.
  EXPECT_EQ(changes, 5);

  TRestingTime_List other;
  b->SetList(&other);  // leaves this list
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(b->GetIndex(), 0);
  EXPECT_EQ(b->GetList(), &other);
  EXPECT_EQ(changes, 6);

  list.Assign(other);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list[0]->GetDays(), 31);
  EXPECT_NE(list[0].get(), b.get());
  EXPECT_EQ(a->GetList(), nullptr);  // removed by the assignment

  TRestingTime_List empty;
  list.Assign(empty);
  EXPECT_EQ(list.Count(), 0);

  {
    // The inner scope destroys the list while loose still holds its period, which must not keep
    // pointing at the list that is gone.
    TRestingTime_List shortLived;
    shortLived.Add(loose);
    EXPECT_EQ(loose->GetList(), &shortLived);
  }
  EXPECT_EQ(loose->GetList(), nullptr);  // a list that goes detaches its periods
  EXPECT_EQ(loose->GetIndex(), -1);
}

}  // namespace
}  // namespace quor
