/*
 * Turns the process's environment, logind's answers and the adapter list into a remote-session
 * flag and two address lists. GatherSessionFacts collects the raw facts into a plain struct, and
 * DetectSession derives the result from that struct and the adapters alone. SessionDetection and
 * WiredAdapterAddressList run this once inside function-local statics and put the loopback address
 * in place of a result when anything throws. Both lists end in DropZeroNetOrFallBack, which is
 * what keeps them non-empty.
 */
#include "foundation/ip_remote.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

namespace quor {

namespace {

bool IsZeroNet(const std::string& ip) { return ip.rfind("0.", 0) == 0; }

void DropZeroNetOrFallBack(std::vector<std::string>& list) {
  // Erasing comes first, so a list that held nothing but "0." entries also gets the fallback.
  std::erase_if(list, IsZeroNet);
  if (list.empty()) list.emplace_back("127.0.0.1");
}

// A dotted IPv4 literal ("::ffff:" mapped form accepted); "" for anything else.
std::string IPv4Literal(std::string text) {
  if (text.rfind("::ffff:", 0) == 0 || text.rfind("::FFFF:", 0) == 0) text = text.substr(7);
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &tail) != 4) return {};
  if (a > 255 || b > 255 || c > 255 || d > 255) return {};
  // Rebuilding from the numbers drops leading zeros, so equal addresses compare equal as text
  // later.
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
}

// sd-login's functions (they read /run/systemd directly: no D-Bus, no daemon to wait for),
// bound once per library name and kept loaded.
struct TSdLogin {
  // Each pointer stays null when the library lacks the symbol, so callers test it before the call.
  int (*GetSession)(int, char**) = nullptr;
  int (*IsRemote)(const char*) = nullptr;
  int (*GetHost)(const char*, char**) = nullptr;
  int (*GetType)(const char*, char**) = nullptr;
};

// The returned pointer stays valid after the lock is released: map nodes do not move and no entry
// is erased.
const TSdLogin* LoadSdLogin(const char* aLibrary) {
  static std::mutex lock;
  static std::map<std::string, std::optional<TSdLogin>> loaded;
  if (!aLibrary) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  auto it = loaded.find(aLibrary);
  if (it == loaded.end()) {
    std::optional<TSdLogin> sd;
    if (void* lib = ::dlopen(aLibrary, RTLD_NOW | RTLD_LOCAL)) {
      sd.emplace();
      sd->GetSession = reinterpret_cast<decltype(sd->GetSession)>(::dlsym(lib, "sd_pid_get_session"));
      sd->IsRemote = reinterpret_cast<decltype(sd->IsRemote)>(::dlsym(lib, "sd_session_is_remote"));
      sd->GetHost = reinterpret_cast<decltype(sd->GetHost)>(::dlsym(lib, "sd_session_get_remote_host"));
      sd->GetType = reinterpret_cast<decltype(sd->GetType)>(::dlsym(lib, "sd_session_get_type"));
    }
    // A failed load is stored too, as an empty optional, so the same name is not tried again.
    it = loaded.emplace(aLibrary, sd).first;
  }
  return it->second ? &*it->second : nullptr;
}

std::string EnvText(const char* name) {
  const char* v = ::getenv(name);
  return v ? v : "";
}

}  // namespace

std::vector<std::string> WiredAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters) {
  std::vector<std::string> out;
  for (const auto& a : aAdapters) {
    if (a.Wireless) continue;
    if (a.Type != plat::kArpHrdEther && a.Type != plat::kArpHrdTokenRing) continue;
    for (const auto& ip : a.IPv4) out.push_back(ip);
  }
  // An adapter without an address reports the all-zero one.
  DropZeroNetOrFallBack(out);
  return out;
}

// This list and SessionDetection query the adapters separately, each on its own first use.
const std::vector<std::string>& WiredAdapterAddressList() {
  static const std::vector<std::string> list = [] {
    try {
      return WiredAdapterAddresses(plat::ListNetAdapters());
    } catch (...) {
      return std::vector<std::string>{"127.0.0.1"};
    }
  }();
  return list;
}

std::vector<std::string> GetAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters) {
  std::vector<std::string> out;
  for (const auto& a : aAdapters)
    if (a.Type != kArpHrdLoopback) out.insert(out.end(), a.IPv4.begin(), a.IPv4.end());
  return out;
}

TSessionDetection DetectSession(const TSessionFacts& aFacts, const std::vector<plat::TNetAdapter>& aAdapters) {
  TSessionDetection d;
  const bool xrdp = !aFacts.XrdpSession.empty();
  const bool desktopType = aFacts.LogindType == "x11" || aFacts.LogindType == "wayland";
  d.Remote = xrdp || (aFacts.LogindSession && aFacts.LogindRemote && desktopType);

  const bool sessionZero = !aFacts.LogindSession && !xrdp;
  const std::vector<std::string> adapters = GetAdapterAddresses(aAdapters);
  if (sessionZero) {
    d.ClientAddresses = adapters;
  } else {
    std::string client;
    if (!aFacts.SshConnection.empty())
      client = IPv4Literal(aFacts.SshConnection.substr(0, aFacts.SshConnection.find(' ')));
    // The SSH client wins; logind's host is consulted only without one. A host name instead of an
    // IPv4 literal yields "" and adds no client.
    if (client.empty() && aFacts.LogindRemote) client = IPv4Literal(aFacts.LogindRemoteHost);
    if (!client.empty()) d.ClientAddresses.push_back(client);
  }
  // A local session lists its client first and then the adapters without duplicates. A remote one
  // must not list this machine's adapters as client addresses.
  if (!d.Remote)
    for (const auto& ip : adapters)
      if (std::find(d.ClientAddresses.begin(), d.ClientAddresses.end(), ip) == d.ClientAddresses.end())
        d.ClientAddresses.push_back(ip);
  DropZeroNetOrFallBack(d.ClientAddresses);
  d.WiredAddresses = WiredAdapterAddresses(aAdapters);
  return d;
}

TSessionFacts GatherSessionFacts(const char* aSystemdLibrary) {
  TSessionFacts f;
  f.XrdpSession = EnvText("XRDP_SESSION");
  f.Display = EnvText("DISPLAY");
  f.SshConnection = EnvText("SSH_CONNECTION");

  const TSdLogin* sd = LoadSdLogin(aSystemdLibrary);
  if (!sd) return f;
  char* session = nullptr;
  // Process id 0 means the calling process. The returned strings are allocated for the caller,
  // hence the free calls below.
  if (sd->GetSession && sd->GetSession(0, &session) >= 0 && session) {
    f.LogindSession = true;
    // A negative result is an error and counts as not remote.
    if (sd->IsRemote) f.LogindRemote = sd->IsRemote(session) > 0;
    char* text = nullptr;
    if (sd->GetHost && sd->GetHost(session, &text) >= 0 && text) f.LogindRemoteHost = text;
    ::free(text);
    // Without this reset, a failed or absent GetType would leave the freed host pointer in place
    // and the next free would release it twice.
    text = nullptr;
    if (sd->GetType && sd->GetType(session, &text) >= 0 && text) f.LogindType = text;
    ::free(text);
  }
  ::free(session);
  return f;
}

const TSessionDetection& SessionDetection() {
  static const TSessionDetection detection = [] {
    try {
      return DetectSession(GatherSessionFacts(), plat::ListNetAdapters());
    } catch (...) {
      TSessionDetection d;
      d.ClientAddresses = {"127.0.0.1"};
      d.WiredAddresses = {"127.0.0.1"};
      return d;
    }
  }();
  return detection;
}

}  // namespace quor
