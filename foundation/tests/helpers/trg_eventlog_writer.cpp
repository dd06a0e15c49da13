// Writes event-log records from a process of its own, as another program would:
//   trg_eventlog_writer <log> <source> <type> <id> <count> [pause-ms]
// Each record's one insertion string is its position ("1", "2", ...). Exits 1 when a record
// could not be stored.
#include "platform/eventlog.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s log source type id count [pause-ms]\n", argv[0]);
    return 2;
  }
  quor::plat::EventLogError error;
  auto source = quor::plat::RegisterEventSource("", argv[2], &error, argv[1]);
  if (!source) {
    std::fprintf(stderr, "register: %s\n", error.message.c_str());
    return 1;
  }
  auto type = static_cast<std::uint16_t>(std::strtoul(argv[3], nullptr, 0));
  auto id = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 0));
  long count = std::strtol(argv[5], nullptr, 0);
  long pause = argc > 6 ? std::strtol(argv[6], nullptr, 0) : 0;
  for (long i = 1; i <= count; ++i) {
    if (!quor::plat::ReportEvent(source, type, 0, id, {std::to_string(i)})) return 1;
    if (pause > 0 && i < count) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  return 0;
}
