// A log's change counter file (<log>.chg beside the log's store), mapped by every process that
// uses the log: the counter every write and clear advances (a futex word, so that waiters wake
// within microseconds), the number of processes waiting on it, and the log's size limit as last
// read from the registry.
//
// A counter file that is truncated under its users is mended, never a crash: a fault on its
// page grows the file back and the counter starts again from a value taken from the clock
// (which no watcher can have seen a moment ago); writers then wake waiters whatever the count
// of waiters says.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>

namespace quor::plat::eventlog_detail {

struct CounterWords {
  std::atomic<std::uint32_t> counter;
  std::atomic<std::uint32_t> waiters;
  // The log's size limit as last read from the registry, with the registry's change count it
  // was read at, so that a process starting while the registry stays unchanged need not open
  // it. Written under a sequence word (odd while written); a reader that sees it move, or odd,
  // reads the registry itself.
  std::atomic<std::uint32_t> limitSequence;
  std::atomic<std::uint32_t> unused;
  std::atomic<std::uint64_t> limitRegistryCount;
  std::atomic<std::uint64_t> limitBytes;  // 0: nothing kept
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 && sizeof(std::atomic<std::uint64_t>) == 8);

// The limit kept for `registryCount`, or 0.
std::uint64_t KeptSizeLimit(const CounterWords* w, std::uint64_t registryCount);

// Keeps the limit read at `registryCount`; another process keeping one at the same moment wins.
void KeepSizeLimit(CounterWords* w, std::uint64_t registryCount, std::uint64_t bytes);

// The mapped counter of `file`, laid out where none exists; null when it cannot be mapped.
// Mappings live for the whole process.
CounterWords* CounterFor(const std::filesystem::path& file);

long Futex(std::atomic<std::uint32_t>* addr, int op, std::uint32_t val, const timespec* timeout);

// Advances the counter after a write or clear and wakes the waiting processes, if any.
void AdvanceCounter(CounterWords* w);

}  // namespace quor::plat::eventlog_detail
