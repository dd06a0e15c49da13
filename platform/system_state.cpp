#include "platform/system_state.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace quor::plat {

namespace {

// The few calls of the systemd library this needs, looked up at run time: a machine without
// systemd has no library to link, and the programs must run there.
struct SdBus;
struct SdBusError {
  const char* name = nullptr;
  const char* message = nullptr;
  int needFree = 0;
};

struct SystemdBus {
  int (*busNew)(SdBus**) = nullptr;
  int (*setAddress)(SdBus*, const char*) = nullptr;
  int (*start)(SdBus*) = nullptr;
  int (*openSystem)(SdBus**) = nullptr;
  int (*setMethodCallTimeout)(SdBus*, std::uint64_t) = nullptr;
  int (*getPropertyString)(SdBus*, const char*, const char*, const char*, const char*, SdBusError*,
                           char**) = nullptr;
  SdBus* (*flushCloseUnref)(SdBus*) = nullptr;
  void (*errorFree)(SdBusError*) = nullptr;

  bool Complete() const {
    return busNew && setAddress && start && openSystem && setMethodCallTimeout && getPropertyString &&
           flushCloseUnref && errorFree;
  }
};

// Loaded once, kept for the process.
const SystemdBus* LoadSystemdBus() {
  static const SystemdBus* const bus = []() -> const SystemdBus* {
    void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library) return nullptr;
    auto* b = new SystemdBus;
    const auto bind = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(library, name));
    };
    bind(b->busNew, "sd_bus_new");
    bind(b->setAddress, "sd_bus_set_address");
    bind(b->start, "sd_bus_start");
    bind(b->openSystem, "sd_bus_open_system");
    bind(b->setMethodCallTimeout, "sd_bus_set_method_call_timeout");
    bind(b->getPropertyString, "sd_bus_get_property_string");
    bind(b->flushCloseUnref, "sd_bus_flush_close_unref");
    bind(b->errorFree, "sd_bus_error_free");
    if (b->Complete()) return b;
    delete b;
    return nullptr;
  }();
  return bus;
}

// The manager's own socket, as systemctl uses it when run by root: it answers even when the
// system bus has already stopped, which late in a shutdown it may have.
SdBus* OpenManagerBus(const SystemdBus& sd) {
  SdBus* bus = nullptr;
  if (::access("/run/systemd/private", R_OK | W_OK) == 0 && sd.busNew(&bus) >= 0) {
    if (sd.setAddress(bus, "unix:path=/run/systemd/private") >= 0 && sd.start(bus) >= 0) return bus;
    sd.flushCloseUnref(bus);
    bus = nullptr;
  }
  if (sd.openSystem(&bus) >= 0) return bus;
  return nullptr;
}

}  // namespace

std::optional<std::string> InitSystemState() {
  if (const char* state = std::getenv("QUOR_TEST_INIT_STATE")) return std::string(state);
  // systemd's own test of being the init system (sd_booted).
  if (::access("/run/systemd/system/", F_OK) != 0) return std::nullopt;
  const SystemdBus* sd = LoadSystemdBus();
  if (!sd) return std::nullopt;
  SdBus* bus = OpenManagerBus(*sd);
  if (!bus) return std::nullopt;
  std::optional<std::string> state;
  sd->setMethodCallTimeout(bus, 1000000);
  SdBusError error;
  char* text = nullptr;
  if (sd->getPropertyString(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                            "org.freedesktop.systemd1.Manager", "SystemState", &error, &text) >= 0 &&
      text) {
    state = text;
  }
  std::free(text);
  sd->errorFree(&error);
  sd->flushCloseUnref(bus);
  return state;
}

bool IsSystemShuttingDown() { return InitSystemState() == "stopping"; }

}  // namespace quor::plat
