/*
 * Turns a clock moment into a day number in local time: whole seconds go through localtime_r, the
 * local calendar date gives the days, and the time of day with the milliseconds gives the
 * fraction.
 */
#include "foundation/date_time.h"

#include <ctime>

namespace quor {

TDateTime LocalDateTime(std::chrono::system_clock::time_point aMoment) {
  using namespace std::chrono;
  const auto sinceEpoch = floor<milliseconds>(aMoment.time_since_epoch());
  // Rounds down also before 1970: -1 ms becomes second -1 and 999 ms.
  const auto whole = floor<seconds>(sinceEpoch);
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return 0;
  constexpr double kUnixEpoch = 25569;  // 1970-01-01
  const sys_days date = year(local.tm_year + 1900) / month(static_cast<unsigned>(local.tm_mon + 1)) /
                        day(static_cast<unsigned>(local.tm_mday));
  const double millis = static_cast<double>((sinceEpoch - whole).count());
  const double dayFraction = (local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + millis / 1000.0) / 86400.0;
  return kUnixEpoch + static_cast<double>(date.time_since_epoch().count()) + dayFraction;
}

}  // namespace quor
