// The virtual channel inside an xrdp session, through xrdp's channel library (libxrdpapi,
// bound at run time: the program starts without it, and the package ships no header).
//
// The library connects to the session's channel endpoint (/run/xrdp/sockdir/xrdpapi_<n>, n
// from DISPLAY) and asks for the channel by name. xrdp passes only channels listed in the
// [Channels] section of xrdp.ini ("QUOR_T2=true") and announced by the client at connect, so a
// refused channel does not appear later: the open fails fast instead of retrying. Reads and
// writes go straight to the library's socket with deadlines (the library's own write may report
// success with nothing written and then loops without a deadline).
#pragma once

#include "terminal_client/virtual_channel.h"

#include <string>
#include <string_view>

namespace quor {

inline constexpr const char* kXrdpApiLibrary = "/usr/lib/x86_64-linux-gnu/xrdp/libxrdpapi.so.0";

// Unavailable: no library, no usable DISPLAY, no endpoint; Refused: the library opened
// nothing; Transient: the library gave a channel without a descriptor.
TChannelOpenResult OpenXrdpChannel(std::string_view aName, const std::string& aLibrary = kXrdpApiLibrary);

// The endpoint of a DISPLAY value (":10", ":10.0", "host:10.0"); "" when it names none.
std::string XrdpEndpointForDisplay(std::string_view aDisplay);

}  // namespace quor
