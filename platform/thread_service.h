// What a service thread needs of the service object it works for.
//
// The service framework's service object implements it; a service thread keeps a plain pointer
// (the service outlives its threads) and writes its event-log entries under Name().
#pragma once

#include "platform/eventlog.h"

#include <cstdint>
#include <string>

namespace quor::plat {

class IServiceObject {
 public:
  virtual ~IServiceObject() = default;
  // The service's name: the event source of its threads' entries.
  virtual std::string Name() const = 0;
  // Writes one entry under the service's name (the service's own logging routine; keepers use
  // it with category 0 and id 0). Never throws.
  virtual void LogMessage(const std::string& message,
                          std::uint16_t eventType = EVENTLOG_INFORMATION_TYPE,
                          std::uint16_t category = 0, std::uint32_t id = 0) = 0;
};

}  // namespace quor::plat
