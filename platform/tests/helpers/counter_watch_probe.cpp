// Waits for one change of a store as a long-running program does, holding the store's counter
// mapped all along: `counter_watch_probe registry|eventlog READY_FILE TIMEOUT_MS`. Creates
// READY_FILE once it waits; on a change prints "changed" (for the registry with the value
// HKLM\Software\Probe "V") and exits 0, on the time-out exits 2.
#include "platform/eventlog.h"
#include "platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quor::plat;

int main(int argc, char** argv) {
  if (argc != 4) return 3;
  const std::string store = argv[1];
  const auto timeout = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  auto ready = [&] { ::close(::open(argv[2], O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); };
  if (store == "registry") {
    const std::uint64_t seen = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
    ready();
    if (WaitForRegistryChange(HKEY_LOCAL_MACHINE, seen, timeout) == seen) return 2;
    RegistryKey key;
    RegistryValue v;
    if (RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Probe", KEY_READ, key) != ERROR_SUCCESS ||
        key.GetValue("V", v) != ERROR_SUCCESS)
      return 4;
    std::printf("changed %s\n", DecodeRegString(v.data).c_str());
    return 0;
  }
  const std::uint32_t seen = GetLogChangeCounter("Application");
  ready();
  if (WaitForLogChange("Application", seen, timeout) == seen) return 2;
  std::printf("changed\n");
  return 0;
}
