// A small service program for the watchdog's tests, built on the service framework.
//
// Its service name is the name it was started under (tests copy it to <root>/bin/<name>), so
// one binary serves any number of test services and the service's ImagePath stays a plain
// executable path, as the update check expects. A name containing "Stubborn" refuses every
// stop request (and notes each one in the event log): only a kill ends it.
#include "platform/eventlog.h"
#include "platform/service_app.h"

#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  using namespace quor::plat;
  const std::string name = std::filesystem::path(ExecutablePath()).stem().string();
  auto service = std::make_unique<TService>(name);
  service->DisplayName = name;
  if (name.find("Stubborn") != std::string::npos) {
    service->OnStop = [](TService& s, bool& Stopped) {
      s.LogMessage("stop refused", EVENTLOG_WARNING_TYPE);
      Stopped = false;
    };
  }
  Application().AddService(std::move(service));
  return Application().Run(argc, argv);
}
