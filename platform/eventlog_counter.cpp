#include "platform/eventlog_counter.h"

#include "platform/store.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace quor::plat::eventlog_detail {

namespace fs = std::filesystem;

namespace {

// The store words holding the kept limit: written under a sequence word (odd while written); a
// reader that sees it move, or odd, reads the registry itself.
enum Word { kLimitSequence, kLimitRegistryCount, kLimitBytes };

}  // namespace

std::uint64_t KeptSizeLimit(MappedCounter* counter, std::uint64_t registryCount) {
  if (!counter) return 0;
  auto& sequence = counter->StoreWord(kLimitSequence);
  const std::uint64_t before = sequence.load(std::memory_order_acquire);
  if (before & 1) return 0;
  const std::uint64_t count = counter->StoreWord(kLimitRegistryCount).load(std::memory_order_acquire);
  const std::uint64_t bytes = counter->StoreWord(kLimitBytes).load(std::memory_order_acquire);
  if (sequence.load(std::memory_order_acquire) != before) return 0;
  return count == registryCount ? bytes : 0;
}

void KeepSizeLimit(MappedCounter* counter, std::uint64_t registryCount, std::uint64_t bytes) {
  if (!counter || counter->ReadOnly()) return;
  auto& sequence = counter->StoreWord(kLimitSequence);
  std::uint64_t seq = sequence.load(std::memory_order_acquire);
  if ((seq & 1) || !sequence.compare_exchange_strong(seq, seq + 1)) return;
  counter->StoreWord(kLimitRegistryCount).store(registryCount, std::memory_order_release);
  counter->StoreWord(kLimitBytes).store(bytes, std::memory_order_release);
  sequence.store(seq + 2, std::memory_order_release);
}

MappedCounter* CounterFor(const fs::path& file) {
  // Never destroyed: threads may still write while static destructors run at exit.
  static auto* m = new std::mutex;
  static auto* counters = new std::map<std::string, std::unique_ptr<MappedCounter>>;
  std::lock_guard<std::mutex> l(*m);
  auto it = counters->find(file.string());
  if (it != counters->end()) return it->second.get();
  std::unique_ptr<MappedCounter> counter;
  try {
    EnsurePrivateDirectory(file.parent_path());
    counter = MappedCounter::Open(file, MappedCounter::Access::ReadWrite);
  } catch (const std::system_error& e) {
    // A store this process may not write (a read-only mount) is still read.
    const int err = e.code().value();
    if (err != EROFS && err != EACCES && err != EPERM) return nullptr;
    try {
      counter = MappedCounter::Open(file, MappedCounter::Access::ReadOnly);
    } catch (...) {
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
  return counters->emplace(file.string(), std::move(counter)).first->second.get();
}

}  // namespace quor::plat::eventlog_detail
