// Local addresses detected once per process: the wired-adapter address list.
//
// Wired adapters are Ethernet (or token-ring) interfaces that are not wireless, in interface
// order. Addresses beginning "0." are dropped; a list left empty holds "127.0.0.1", so
// readers always find a first entry. Remote-session detection does not live here.
#pragma once

#include <string>
#include <vector>

#include "platform/net_adapters.h"

namespace quor {

// The wired-adapter address list of the given adapters (never empty).
std::vector<std::string> WiredAdapterAddresses(const std::vector<plat::TNetAdapter>& aAdapters);

// The process's list, detected from the live system on first use and kept for the process's life.
const std::vector<std::string>& WiredAdapterAddressList();

}  // namespace quor
