// The syslog copy of every event-log entry (facility daemon, tag = the entry's source, the
// entry's text on one line), sent without waiting, in order, by a thread of the writing process:
// a journal that stops reading never holds a write up, and a journal that restarts is found again
// at its socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor::plat::eventlog_detail {

// The entry's insertion strings joined by blanks.
std::string EntryText(const std::vector<std::string>& strings);

// Queues the entry for $QUOR_SYSLOG_SOCKET, else /dev/log (best effort; FlushEventLogSyslog
// sends what is queued).
void SendToSyslog(std::string_view source, std::uint16_t type,
                  const std::vector<std::string>& strings) noexcept;

}  // namespace quor::plat::eventlog_detail
