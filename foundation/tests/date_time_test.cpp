/*
 * Checks that LocalDateTime gives local time as days, with the time of day as the fraction, by
 * switching the process's TZ for each case and restoring it at the end.
 */
#include "foundation/date_time.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <ctime>

namespace quor {
namespace {

using namespace std::chrono;

TEST(LocalDateTime, DaysSince1899WithTheLocalTimeOfDay) {
  const char* old = ::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv; the pointer itself still tells
  // unset from empty.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    sys_time<milliseconds> moment;
    double expected;
  };
  const Case cases[] = {
      {"UTC", sys_days{1970y / 1 / 1} + 0ms, 25569.0},
      {"UTC", sys_days{1970y / 1 / 1} + 500ms, 25569.0 + 0.5 / 86400},
      {"UTC", sys_days{2026y / 12 / 17} + 18h + 30min, 46373.0 + 0.7708333333333334},
      // Local time, not UTC: an hour ahead in Berlin's winter, across the date line at midnight.
      {"Europe/Berlin", sys_days{2026y / 12 / 16} + 23h + 30min, 46373.0 + 0.5 / 24},
      {"Europe/Berlin", sys_days{2026y / 7 / 1} + 12h, 46204.0 + 14.0 / 24},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The tolerance of 1e-9 day is under 0.1 ms, so losing the 500 ms would fail.
    EXPECT_NEAR(LocalDateTime(c.moment), c.expected, 1e-9) << c.tz << " " << c.moment.time_since_epoch().count();
  }
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quor
