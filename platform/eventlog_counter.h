// A log's change counter (<log>.chg beside the log's store): a MappedCounter that every write
// and clear advances, mapped by every process that uses the log, which also keeps the log's
// size limit as last read from the registry.
#pragma once

#include "platform/mapped_counter.h"

#include <cstdint>
#include <filesystem>

namespace quor::plat::eventlog_detail {

// The limit kept for `registryCount`, or 0. It is kept with the registry's change count it was
// read at, so that a process starting while the registry stays unchanged need not open it.
std::uint64_t KeptSizeLimit(MappedCounter* counter, std::uint64_t registryCount);

// Keeps the limit read at `registryCount`; another process keeping one at the same moment wins.
void KeepSizeLimit(MappedCounter* counter, std::uint64_t registryCount, std::uint64_t bytes);

// The counter of `file`, laid out where none exists (read-only where the store's folder is);
// null when it cannot be mapped. Counters live for the whole process.
MappedCounter* CounterFor(const std::filesystem::path& file);

}  // namespace quor::plat::eventlog_detail
