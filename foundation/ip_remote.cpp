#include "foundation/ip_remote.h"

namespace quor {

std::vector<std::string> WiredAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters) {
  std::vector<std::string> out;
  for (const auto& a : aAdapters) {
    if (a.Wireless) continue;
    if (a.Type != plat::kArpHrdEther && a.Type != plat::kArpHrdTokenRing) continue;
    for (const auto& ip : a.IPv4) {
      // An adapter without an address reports the all-zero one.
      if (ip.rfind("0.", 0) == 0) continue;
      out.push_back(ip);
    }
  }
  if (out.empty()) out.emplace_back("127.0.0.1");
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

}  // namespace quor
