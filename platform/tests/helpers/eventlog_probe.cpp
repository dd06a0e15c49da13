// Test helper: another process using the event log.
//   eventlog_probe wait LOG LAST_SEEN TIMEOUT_MS   prints the change counter once it differs
//                                                  from LAST_SEEN (or LAST_SEEN on a time-out)
//   eventlog_probe write LOG SOURCE COUNT [exit-now]
//                                                  writes COUNT entries "SOURCE i", then returns
//                                                  from main (or ends through ExitProcessNow)
#include "platform/eventlog.h"
#include "platform/service_app.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace quor::plat;

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "wait") {
    auto last = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    auto timeout = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    std::printf("%u\n", WaitForLogChange(argv[2], last, timeout));
    std::fflush(stdout);
    return 0;
  }
  if ((argc == 5 || (argc == 6 && std::string(argv[5]) == "exit-now")) &&
      std::string(argv[1]) == "write") {
    EventLogError err;
    HEventSource h = RegisterEventSource("", argv[3], &err, argv[2]);
    if (!h) {
      std::fprintf(stderr, "%s\n", err.message.c_str());
      return 1;
    }
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i)
      if (!ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, static_cast<std::uint32_t>(i),
                       {std::string(argv[3]) + " " + std::to_string(i)}))
        return 1;
    if (argc == 6) ExitProcessNow(0);
    return 0;
  }
  std::fprintf(stderr,
               "usage: eventlog_probe wait LOG LAST TIMEOUT | write LOG SOURCE COUNT [exit-now]\n");
  return 2;
}
