#include "foundation/ip_remote.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>

namespace quor {

namespace {

bool IsZeroNet(const std::string& ip) { return ip.rfind("0.", 0) == 0; }

void DropZeroNetOrFallBack(std::vector<std::string>& list) {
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
  return std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." + std::to_string(d);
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
    if (client.empty() && aFacts.LogindRemote) client = IPv4Literal(aFacts.LogindRemoteHost);
    if (!client.empty()) d.ClientAddresses.push_back(client);
  }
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

  // sd-login reads /run/systemd directly: no D-Bus, no daemon to wait for.
  void* lib = aSystemdLibrary ? ::dlopen(aSystemdLibrary, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (!lib) return f;
  using GetSession = int (*)(int, char**);
  using IsRemote = int (*)(const char*);
  using GetText = int (*)(const char*, char**);
  auto getSession = reinterpret_cast<GetSession>(::dlsym(lib, "sd_pid_get_session"));
  auto isRemote = reinterpret_cast<IsRemote>(::dlsym(lib, "sd_session_is_remote"));
  auto getHost = reinterpret_cast<GetText>(::dlsym(lib, "sd_session_get_remote_host"));
  auto getType = reinterpret_cast<GetText>(::dlsym(lib, "sd_session_get_type"));
  char* session = nullptr;
  if (getSession && getSession(0, &session) >= 0 && session) {
    f.LogindSession = true;
    if (isRemote) f.LogindRemote = isRemote(session) > 0;
    char* text = nullptr;
    if (getHost && getHost(session, &text) >= 0 && text) f.LogindRemoteHost = text;
    ::free(text);
    text = nullptr;
    if (getType && getType(session, &text) >= 0 && text) f.LogindType = text;
    ::free(text);
  }
  ::free(session);
  ::dlclose(lib);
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
