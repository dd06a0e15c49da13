/*
 * Joins two views of the system by interface name: sysfs folder entries give the adapters,
 * getifaddrs gives the addresses. The addresses are read before the folder is scanned, so an
 * interface that appears in between is listed without addresses, and one that goes has its
 * addresses dropped.
 */
#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace quor::plat {

namespace {

int ReadIntFile(const std::filesystem::path& p, int fallback) {
  std::ifstream in(p);
  int v = 0;
  if (in >> v) return v;
  return fallback;
}

std::string BaseInterfaceName(const std::string& label) {
  auto colon = label.find(':');
  return colon == std::string::npos ? label : label.substr(0, colon);
}

}  // namespace

std::vector<TNetAdapter> BuildNetAdapters(const std::filesystem::path& aSysClassNet,
                                          const TInterfaceAddresses& aAddresses) {
  std::vector<TNetAdapter> adapters;
  std::error_code ec;
  std::filesystem::directory_iterator it(aSysClassNet, ec), end;
  // An error while opening or stepping ends the loop; adapters already gathered are kept.
  for (; !ec && it != end; it.increment(ec)) {
    TNetAdapter a;
    a.Name = it->path().filename().string();
    const auto dir = it->path();
    a.Index = ReadIntFile(dir / "ifindex", 0);
    a.Type = ReadIntFile(dir / "type", -1);
    std::error_code e1, e2;
    a.Wireless = std::filesystem::exists(dir / "wireless", e1) ||
                 std::filesystem::exists(dir / "phy80211", e2);
    adapters.push_back(std::move(a));
  }
  // Directory order is unspecified. Adapters with an unreadable ifindex share index 0, so they
  // come first, ordered by name.
  std::sort(adapters.begin(), adapters.end(), [](const TNetAdapter& l, const TNetAdapter& r) {
    return l.Index != r.Index ? l.Index < r.Index : l.Name < r.Name;
  });
  for (const auto& [label, address] : aAddresses) {
    // An address labelled "eth0:1" is looked up as "eth0" and joins that adapter's list; one that
    // matches no adapter is skipped.
    const std::string name = BaseInterfaceName(label);
    for (auto& a : adapters) {
      if (a.Name == name) {
        a.IPv4.push_back(address);
        break;
      }
    }
  }
  return adapters;
}

TInterfaceAddresses ReadInterfaceAddresses() {
  TInterfaceAddresses out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // getifaddrs may give entries with a null ifa_addr, so that is tested before the family is
    // read.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) out.emplace_back(p->ifa_name, text);
  }
  freeifaddrs(list);
  return out;
}

std::vector<TNetAdapter> ListNetAdapters() {
  return BuildNetAdapters("/sys/class/net", ReadInterfaceAddresses());
}

}  // namespace quor::plat
