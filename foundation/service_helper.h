// The steps a service of this product family takes when it is installed, started, stopped and
// uninstalled: its event source in the registry, its description in the service control
// layer, and its own entry in the watchdog's list of monitored services.
//
// Keeps no state beyond the service's name; every call opens and closes what it needs.
#pragma once

#include "foundation/services_exceptions.h"
#include "platform/thread_service.h"

#include <cstdint>
#include <string>

namespace quor {

QUOR_EXCEPTION_CLASS(EQuor_ServicesHelperException, EQuorServicesException);

// "\SYSTEM\CurrentControlSet\Services\EventLog\Application\" + the source name.
std::string EventSourceKeyPath(const std::string& aAppName);

class TQuor_Services_ServiceHelper {
 public:
  explicit TQuor_Services_ServiceHelper(std::string aServiceName) : fName(std::move(aServiceName)) {}
  explicit TQuor_Services_ServiceHelper(const plat::IServiceObject& aService)
      : fName(aService.Name()) {}

  // Opens (creates) the event-source key of aAppName and writes "EventMessageFile" (when
  // given; REG_EXPAND_SZ when it holds '%'), "CategoryCount" (when above 0) and
  // "TypesSupported". When the key cannot be opened or created: raises
  // EQuor_ServicesHelperException "Error updating the registry. Administrative rights
  // needed." when aRaiseOnFailure, else writes nothing and returns false (the watchdog's form).
  bool SetEventSource(const std::string& aAppName, const std::string& aMessageFile,
                      std::int32_t aCategoryCount, std::int32_t aTypesSupported,
                      bool aRaiseOnFailure = true) const;
  // Deletes the event-source key of the service's name when it exists; never raises.
  void DeleteEventSource() const;
  // Sets the service's description; failures are silent.
  void SetDescription(const std::string& aDescription) const;

  // Adds the entry (GUID, name, State, Properties) or, when the GUID is listed, renews name and
  // Properties and keeps its State. One registry write transaction.
  static void RegisterMonitoredService(const std::string& aServiceName,
                                       const std::string& aGUIDText, std::int32_t aState,
                                       std::int32_t aProperties);
  // Removes the entry when listed, also one skipped as malformed that names that GUID alone (by
  // its default value, its key's name or both). One registry write transaction.
  static void UnregisterMonitoredService(const std::string& aGUIDText);

 private:
  std::string fName;
};

}  // namespace quor
