/*
 * Turns DISPLAY into the path of the session's socket, checks that a socket is there, and only
 * then binds the channel library and asks it for the named channel. The descriptor queried from
 * the library's handle goes into a socket channel, and the handle travels along in a callback that
 * closes it. Failures before the library is asked are Unavailable, later ones Refused or
 * Transient. The bound functions are shared by the whole process behind a mutex.
 */
#include "terminal_client/xrdp_channel.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

namespace quor {

namespace {

// The library's functions, declared from its exports (no header ships with it).
struct TXrdpApi {
  void* (*OpenEx)(unsigned int aSessionId, const char* aVirtualName, unsigned int aFlags) = nullptr;
  int (*Query)(void* aHandle, int aClass, void** aBuffer, unsigned int* aBytes) = nullptr;
  void (*FreeMemory)(void* aMemory) = nullptr;
  int (*Close)(void* aHandle) = nullptr;
};

constexpr unsigned int kCurrentSession = 0xFFFFFFFF;
constexpr int kVirtualFileHandle = 1;

// Loaded once per library path and kept for the process's life (channels may outlive a caller).
const TXrdpApi* LoadApi(const std::string& aLibrary) {
  static std::mutex lock;
  static std::string loadedPath;
  static TXrdpApi api;
  static bool loaded = false;
  std::lock_guard<std::mutex> g(lock);
  // One library serves the whole process: a call with another path gets null. A failed load leaves
  // loaded false, so the next call tries again.
  if (loaded) return loadedPath == aLibrary ? &api : nullptr;
  void* lib = ::dlopen(aLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  // Filled aside and copied to the shared api only when all four symbols resolved, so a partial
  // table is never handed out.
  TXrdpApi a;
  a.OpenEx = reinterpret_cast<decltype(a.OpenEx)>(::dlsym(lib, "WTSVirtualChannelOpenEx"));
  a.Query = reinterpret_cast<decltype(a.Query)>(::dlsym(lib, "WTSVirtualChannelQuery"));
  a.FreeMemory = reinterpret_cast<decltype(a.FreeMemory)>(::dlsym(lib, "WTSFreeMemory"));
  a.Close = reinterpret_cast<decltype(a.Close)>(::dlsym(lib, "WTSVirtualChannelClose"));
  if (!a.OpenEx || !a.Query || !a.FreeMemory || !a.Close) {
    ::dlclose(lib);
    return nullptr;
  }
  api = a;
  loadedPath = aLibrary;
  loaded = true;
  return &api;
}

}  // namespace

std::string XrdpEndpointForDisplay(std::string_view aDisplay) {
  const auto colon = aDisplay.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = aDisplay.substr(colon + 1);
  rest = rest.substr(0, rest.find('.'));
  // Nine digits at most keep std::stoul in range. "host:010.0" gives "010" and then 10, as the
  // round trip through a number drops leading zeros.
  if (rest.empty() || rest.size() > 9) return {};
  for (char c : rest)
    if (c < '0' || c > '9') return {};
  return "/run/xrdp/sockdir/xrdpapi_" + std::to_string(std::stoul(std::string(rest)));
}

TChannelOpenResult OpenXrdpChannel(std::string_view aName, const std::string& aLibrary) {
  const char* display = ::getenv("DISPLAY");
  const std::string endpoint = XrdpEndpointForDisplay(display ? display : "");
  struct stat st{};
  if (endpoint.empty() || ::stat(endpoint.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return {nullptr, TOpenFailure::Unavailable};
  const TXrdpApi* api = LoadApi(aLibrary);
  if (!api) return {nullptr, TOpenFailure::Unavailable};
  const std::string name(aName);
  void* handle = api->OpenEx(kCurrentSession, name.c_str(), 0 /* static channel */);
  if (!handle) return {nullptr, TOpenFailure::Refused};
  void* buffer = nullptr;
  unsigned int bytes = 0;
  int fd = -1;
  if (api->Query(handle, kVirtualFileHandle, &buffer, &bytes) && buffer && bytes >= sizeof(int))
    std::memcpy(&fd, buffer, sizeof(int));
  // fd holds a copy by now, so the buffer goes back to the library whether or not the query
  // succeeded.
  if (buffer) api->FreeMemory(buffer);
  if (fd < 0) {
    api->Close(handle);
    return {nullptr, TOpenFailure::Transient};
  }
  return {OpenSocketChannel(fd, [api, handle] { api->Close(handle); }), TOpenFailure::None};
}

}  // namespace quor
