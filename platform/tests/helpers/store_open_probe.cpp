// Test helper: one process among many that open a store at the same moment.
//   store_open_probe registry|eventlog
// Waits until its standard input ends (the test closes it for every probe at once), then sets
// one registry value, or writes one event-log entry. Exit 0 on success; otherwise 1 with the
// error on standard error.
#include "platform/eventlog.h"
#include "platform/registry.h"

#include <unistd.h>

#include <cstdio>
#include <string>

using namespace quor::plat;

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  const std::string me = std::to_string(::getpid());
  if (mode == "registry") {
    RegistryKey key;
    long rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS, key);
    if (rc == ERROR_SUCCESS) rc = key.CreateSubKey("Software\\Race", KEY_ALL_ACCESS, key);
    if (rc == ERROR_SUCCESS) rc = key.SetValue(me, REG_DWORD, EncodeRegDword(1));
    if (rc == ERROR_SUCCESS) return 0;
    std::fprintf(stderr, "registry: %s %s\n", RegistryErrorText(rc).c_str(), LastRegistryProblem().c_str());
    return 1;
  }
  if (mode == "eventlog") {
    EventLogError err;
    HEventSource h = RegisterEventSource("", "Race", &err);
    if (h && ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 1, {me}, nullptr, 0, &err)) return 0;
    std::fprintf(stderr, "eventlog: %s\n", err.message.c_str());
    return 1;
  }
  std::fprintf(stderr, "usage: store_open_probe registry|eventlog\n");
  return 2;
}
