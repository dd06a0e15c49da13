// The programs' date-time numbers: days since 30 December 1899, the fraction the time of day.
#pragma once

#include <chrono>

namespace quor {

using TDateTime = double;

// The local date and time of a moment, to the millisecond; 0 when the system cannot convert it.
TDateTime LocalDateTime(std::chrono::system_clock::time_point aMoment);

}  // namespace quor
