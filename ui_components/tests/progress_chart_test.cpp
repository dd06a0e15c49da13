#include "ui_components/progress_chart.h"
#include "ui_components/taskbar_progress.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quor::ui {
namespace {

using namespace std::chrono_literals;

double Days(double seconds) { return seconds / 86400.0; }

TEST(FormatApproxDurationTest, Table) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {
      {0, ""},
      {-5, ""},
      {1, "1 Sekunde"},
      {45, "45 Sekunden"},
      {60, "1 Minute und 0 Sekunden"},
      {90, "1 Minute und 30 Sekunden"},
      {299, "4 Minuten und 59 Sekunden"},
      {301, "5 Minuten"},
      {1800, "30 Minuten"},
      {1860, "ungefähr 31 Minuten"},
      {7800, "ungefähr 2 Stunden und 10 Minuten"},
      {18600, "ungefähr 5 Stunden"},
      {97200, "ungefähr 1 Tag und 3 Stunden"},
      {2 * 86400 + 3600, "ungefähr 2 Tage und 1 Stunde"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatApproxDuration(Days(c.seconds)), c.text) << c.seconds;
}

// A day fraction split by truncation loses a second wherever the double lies just below the
// whole value; rounding to milliseconds first keeps every whole second.
TEST(FormatApproxDurationTest, WholeSecondsSurviveTheDayFraction) {
  for (int s = 1; s < 4 * 3600; ++s) {
    const TSpanParts p = SplitSpan(s / 86400.0);
    ASSERT_EQ(p.Hours * 3600 + p.Minutes * 60 + p.Seconds, s) << s;
    ASSERT_EQ(p.Milliseconds, 0) << s;
  }
}

TEST(SplitSpanTest, HugeAndInvalidSpansStayUsable) {
  EXPECT_EQ(SplitSpan(-1).Days, 0);
  EXPECT_EQ(SplitSpan(std::nan("")).Days, 0);
  const TSpanParts huge = SplitSpan(1e300);
  EXPECT_GT(huge.Days, 1'000'000'000);
  EXPECT_FALSE(FormatApproxDuration(1e300).empty());
  EXPECT_EQ(FormatSpanTime(SplitSpan(Days(3 * 3600 + 4 * 60 + 5))), "03:04:05");
}

TEST(FloatAvgTest, AverageOverTheLastFiveSeconds) {
  plat::ManualClock clock;
  TFloatAVG avg(clock);
  EXPECT_EQ(avg.Average(), 0);
  avg.Add(10);
  EXPECT_EQ(avg.Average(), 0);  // one entry has no duration
  clock.Advance(1000ms);
  avg.Add(10);
  clock.Advance(1000ms);
  avg.Add(10);
  EXPECT_DOUBLE_EQ(avg.DurationSeconds(), 2.0);
  EXPECT_DOUBLE_EQ(avg.Average(), 10.0);  // (10 + 10) / 2 s: the first entry only opens the window

  // After six idle seconds every earlier entry has left the window.
  clock.Advance(6000ms);
  avg.Add(30);
  EXPECT_EQ(avg.Count(), 1u);
  EXPECT_EQ(avg.Average(), 0);
  clock.Advance(500ms);
  avg.Add(5);
  EXPECT_DOUBLE_EQ(avg.Average(), 10.0);  // 5 over 0.5 s

  // An entry exactly 5000 ms old is dropped.
  clock.Advance(4500ms);
  avg.Add(1);
  EXPECT_EQ(avg.Count(), 2u);
}

TEST(TaskbarProgressTest, TheLinuxFormIsNotAvailableAndRefusesEveryCall) {
  Tzk_TaskBar3::SetBackendForTesting(nullptr);
  EXPECT_FALSE(Tzk_TaskBar3::IsAvailable());
  EXPECT_FALSE(Tzk_TaskBar3::SetProgressState(2));
  EXPECT_FALSE(Tzk_TaskBar3::SetProgressValue(5, 10));
}

TEST(TaskbarProgressTest, TheRecordingFakeKeepsTheCallsAndMapsUnknownStatesToNone) {
  TRecordingTaskbarProgress fake;
  Tzk_TaskBar3::SetBackendForTesting(&fake);
  EXPECT_TRUE(Tzk_TaskBar3::IsAvailable());
  EXPECT_TRUE(Tzk_TaskBar3::SetProgressValue(5, 10));
  EXPECT_TRUE(Tzk_TaskBar3::SetProgressState(4));
  EXPECT_TRUE(Tzk_TaskBar3::SetProgressState(9));
  using C = TRecordingTaskbarProgress::TCall;
  EXPECT_EQ(fake.Calls(), (std::vector<C>{{C::Value, 5, 10}, {C::State, 4, 0}, {C::State, 0, 0}}));
  Tzk_TaskBar3::SetBackendForTesting(nullptr);
}

}  // namespace
}  // namespace quor::ui
