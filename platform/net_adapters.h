// Network adapters and their IPv4 addresses (in place of the IP helper's adapter list).
//
// Adapters come in interface-index order; each carries its ARP hardware type from sysfs
// (1 Ethernet, 800 token ring, 772 loopback, ...) and whether it is a wireless device.
// A failing query gives fewer entries, never an error: callers treat "nothing" as "no adapter".
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quor::plat {

inline constexpr int kArpHrdEther = 1;
inline constexpr int kArpHrdTokenRing = 800;

struct TNetAdapter {
  std::string Name;
  int Index = 0;
  int Type = -1;          // ARP hardware type; -1 when unreadable
  bool Wireless = false;  // has sysfs "wireless" or "phy80211"
  std::vector<std::string> IPv4;  // dotted texts, in the kernel's order
};

// Interface name (an alias label "eth0:1" counts for "eth0") and one IPv4 text, kernel order.
using TInterfaceAddresses = std::vector<std::pair<std::string, std::string>>;

// The live system: /sys/class/net and getifaddrs.
std::vector<TNetAdapter> ListNetAdapters();

// Seam for tests: adapters described by a sysfs-like folder and a given address list.
std::vector<TNetAdapter> BuildNetAdapters(const std::filesystem::path& aSysClassNet,
                                          const TInterfaceAddresses& aAddresses);

// The IPv4 addresses of the live system (getifaddrs); empty when the query fails.
TInterfaceAddresses ReadInterfaceAddresses();

}  // namespace quor::plat
