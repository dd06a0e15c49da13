// The raw record layout of the event log, as the Windows event-log interface hands records out
// (little-endian, offsets as in the Windows layout): built once when an entry is written, and
// checked field by field when one is decoded (DecodeEventLogRecord in eventlog.h).
#pragma once

#include "platform/eventlog.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quor::plat::eventlog_detail {

// The raw record of `r` (its number included). A string ends at its first NUL.
std::vector<std::uint8_t> BuildRawRecord(const EventLogRecord& r);

// The little-endian word at `at`.
std::uint32_t Get32(const std::uint8_t* p, std::size_t at);

}  // namespace quor::plat::eventlog_detail
