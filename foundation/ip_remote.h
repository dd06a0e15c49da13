// Remote-session and address detection, once per process: whether the process runs in a
// remote-desktop session, the client address list, and the wired-adapter address list.
//
// Wired adapters are Ethernet (or token-ring) interfaces that are not wireless, in interface
// order. Addresses beginning "0." are dropped from both lists; a list left empty holds
// "127.0.0.1", so readers always find a first entry.
//
// The session facts come from the environment (XRDP_SESSION, DISPLAY, SSH_CONNECTION) and from
// logind's session data (libsystemd, bound at run time; without it there is no session). An
// xrdp session is remote, and so is a logind session of type x11 or wayland with a remote
// host; an SSH text session is not a remote-desktop session. xrdp gives the session no client
// address, so there the client list falls back to "127.0.0.1".
#pragma once

#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace quor {

inline constexpr int kArpHrdLoopback = 772;

// The wired-adapter address list of the given adapters (never empty).
std::vector<std::string> WiredAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters);

// The process's list, detected from the live system on first use and kept for the process's life.
const std::vector<std::string>& WiredAdapterAddressList();

// Every IPv4 address of every adapter but loopback, in adapter order.
std::vector<std::string> GetAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters);

struct TSessionFacts {
  std::string XrdpSession;    // XRDP_SESSION
  std::string Display;        // DISPLAY
  std::string SshConnection;  // SSH_CONNECTION: "client port server port"
  bool LogindSession = false;  // logind knows a session for the process
  bool LogindRemote = false;
  std::string LogindRemoteHost;
  std::string LogindType;  // "x11", "wayland", "tty", ...
};

struct TSessionDetection {
  bool Remote = false;
  std::vector<std::string> ClientAddresses;  // never empty
  std::vector<std::string> WiredAddresses;   // never empty
};

// The detection over gathered facts; no system call.
TSessionDetection DetectSession(const TSessionFacts& aFacts, const std::vector<plat::TNetAdapter>& aAdapters);

// The facts of the live process. aSystemdLibrary: the library to bind logind through (a name
// that cannot be loaded gives no session).
TSessionFacts GatherSessionFacts(const char* aSystemdLibrary = "libsystemd.so.0");

// The process's detection, made on first use (program start) and kept for its life.
const TSessionDetection& SessionDetection();
inline bool IsRemoteSession() { return SessionDetection().Remote; }

}  // namespace quor
