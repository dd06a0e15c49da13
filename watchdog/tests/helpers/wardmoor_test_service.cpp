// A small service program for the watchdog's tests, built on the service framework.
//
// Its service name is the name it was started under (tests copy it to <root>/bin/<name>), so
// one binary serves any number of test services and the service's ImagePath stays a plain
// executable path, as the update check expects. A name containing "Stubborn" refuses every
// stop request (and notes each one in the event log): only a kill ends it. A name containing
// "Crash" ends at once with exit code 1, before it reports anything. A name containing "SlowStop"
// takes 3 seconds to stop (stop-pending meanwhile). A name containing "SlowStart" stays
// start-pending until "<program>.go" exists (at most a minute).
//
// For benchmarks: when "<program>.starts" exists, each start appends its monotonic clock
// reading (nanoseconds, one line) there as its very first step.
#include "platform/eventlog.h"
#include "platform/service_app.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

void NoteStart(const std::string& program) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const int fd = ::open((program + ".starts").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%lld\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  [[maybe_unused]] auto w = ::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quor::plat;
  const std::string program = ExecutablePath();
  NoteStart(program);
  const std::string name = std::filesystem::path(program).stem().string();
  if (name.find("Crash") != std::string::npos) return 1;
  auto service = std::make_unique<TService>(name);
  service->DisplayName = name;
  if (name.find("Stubborn") != std::string::npos) {
    service->OnStop = [](TService& s, bool& Stopped) {
      s.LogMessage("stop refused", EVENTLOG_WARNING_TYPE);
      Stopped = false;
    };
  }
  if (name.find("SlowStop") != std::string::npos) {
    service->OnStop = [](TService&, bool& Stopped) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      Stopped = true;
    };
  }
  if (name.find("SlowStart") != std::string::npos) {
    service->OnStart = [go = program + ".go"](TService&, bool&) {
      for (int i = 0; i < 6000 && ::access(go.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
  }
  Application().AddService(std::move(service));
  return Application().Run(argc, argv);
}
