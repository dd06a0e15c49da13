// Waits for one change of a store as a long-running program does, holding the store's counter
// mapped all along: `counter_watch_probe registry|eventlog READY_FILE TIMEOUT_MS`. Creates
// READY_FILE once it waits; on a change prints "changed" (for the registry once the value
// HKLM\Software\Probe "V" differs from the one it started with, with that value) and exits 0,
// on the time-out exits 2.
#include "platform/eventlog.h"
#include "platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quor::plat;

namespace {

// HKLM\Software\Probe "V", or "" where it cannot be read.
std::string ProbeValue() {
  RegistryKey key;
  RegistryValue v;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Probe", KEY_READ, key) != ERROR_SUCCESS ||
      key.GetValue("V", v) != ERROR_SUCCESS)
    return "";
  return DecodeRegString(v.data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 3;
  const std::string store = argv[1];
  const auto timeout = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  auto ready = [&] { ::close(::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); };
  if (store == "registry") {
    const std::string before = ProbeValue();
    std::uint64_t seen = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
    ready();
    // A counter file laid out anew counts as a change too: such a wake, with the value as it
    // was, waits on, as a program that compares what it reads again does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::uint64_t now =
          WaitForRegistryChange(HKEY_LOCAL_MACHINE, seen, static_cast<std::uint32_t>(std::max<long long>(0, left.count())));
      if (now == seen) return 2;
      seen = now;
      const std::string value = ProbeValue();
      if (value.empty()) return 4;
      if (value == before) continue;
      std::printf("changed %s\n", value.c_str());
      return 0;
    }
  }
  const std::uint32_t seen = GetLogChangeCounter("Application");
  ready();
  if (WaitForLogChange("Application", seen, timeout) == seen) return 2;
  std::printf("changed\n");
  return 0;
}
