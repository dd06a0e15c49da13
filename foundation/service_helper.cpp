/*
 * Writes a service's registration data to the machine's registry and service control layer. The
 * event source and description are handled per service name, and removing the source or setting
 * the description swallows standard exceptions so that neither stops the caller. The static pair
 * edits the shared list of monitored services: each opens a write transaction, loads the settings,
 * changes them, saves and then commits. That order keeps the read and the write of the list inside
 * one transaction.
 */
#include "foundation/service_helper.h"

#include "foundation/common_settings.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/service_control.h"

namespace quor {

namespace {
constexpr const char* kAdminRightsNeeded = "Error updating the registry. Administrative rights needed.";
}

std::string EventSourceKeyPath(const std::string& aAppName) {
  return "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + aAppName;
}

bool TQuor_Services_ServiceHelper::SetEventSource(const std::string& aAppName,
                                                  const std::string& aMessageFile,
                                                  std::int32_t aCategoryCount,
                                                  std::int32_t aTypesSupported,
                                                  bool aRaiseOnFailure) const {
  plat::TRegistry reg;
  reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
  // The true argument lets a first installation create the key; a repeated call opens the existing
  // key and overwrites its values.
  if (!reg.OpenKey(EventSourceKeyPath(aAppName), true)) {
    if (aRaiseOnFailure) EQuor_ServicesHelperException::RaiseException(kAdminRightsNeeded);
    return false;
  }
  if (!aMessageFile.empty()) {
    // REG_EXPAND_SZ tells readers to expand variables, so a path such as %SystemRoot%\x.dll needs
    // it, while a plain path is stored as an ordinary string.
    if (aMessageFile.find('%') != std::string::npos)
      reg.WriteExpandString("EventMessageFile", aMessageFile);
    else
      reg.WriteString("EventMessageFile", aMessageFile);
  }
  // A count of zero or less leaves a CategoryCount already in the key as it was; the same holds
  // for an empty message file.
  if (aCategoryCount > 0) reg.WriteInteger("CategoryCount", aCategoryCount);
  reg.WriteInteger("TypesSupported", aTypesSupported);
  return true;
}

void TQuor_Services_ServiceHelper::DeleteEventSource() const {
  try {
    plat::TRegistry reg;
    reg.SetRootKey(plat::HKEY_LOCAL_MACHINE);
    if (reg.KeyExists(EventSourceKeyPath(fName))) reg.DeleteKey(EventSourceKeyPath(fName));
  } catch (const std::exception&) {
    // The outcome is not checked: a stop goes on without it.
  }
}

void TQuor_Services_ServiceHelper::SetDescription(const std::string& aDescription) const {
  try {
    plat::ServiceControlManager::Open().OpenService(fName).SetDescription(aDescription);
  } catch (const std::exception&) {
    // Silent, as without administrative rights.
  }
}

void TQuor_Services_ServiceHelper::RegisterMonitoredService(const std::string& aServiceName,
                                                            const std::string& aGUIDText,
                                                            std::int32_t aState,
                                                            std::int32_t aProperties) {
  // Converted before the transaction opens, so a failing conversion holds up no other writer.
  const plat::TGUID guid = plat::StringToGUID(aGUIDText);
  plat::RegistryTransaction tx(plat::HKEY_LOCAL_MACHINE, plat::RegistryTransaction::Mode::Write);
  auto settings = CreateCommonSettings(false);
  auto items = settings->GetServiceItems();
  int index = items->IndexOfGUID(guid);
  // The GUID is the identity, not the name: registering again under a new name renews the same
  // entry instead of adding a second.
  if (index < 0) {
    auto item = items->NewItem();
    item->SetServiceGUID(guid);
    item->SetServiceName(aServiceName);
    item->SetState(aState);
    item->SetProperties(aProperties);
  } else {
    auto item = items->GetItem(index);
    item->SetServiceName(aServiceName);
    // aState is ignored on this path, so reinstalling a service does not change the state its
    // entry already has.
    item->SetProperties(aProperties);
  }
  // Save has to come before Commit, since the changes so far are held by the settings object. An
  // exception from either Save or an earlier step leaves without committing.
  settings->Save();
  tx.Commit();
}

void TQuor_Services_ServiceHelper::UnregisterMonitoredService(const std::string& aGUIDText) {
  const plat::TGUID guid = plat::StringToGUID(aGUIDText);
  plat::RegistryTransaction tx(plat::HKEY_LOCAL_MACHINE, plat::RegistryTransaction::Mode::Write);
  auto settings = CreateCommonSettings(false);
  settings->GetServiceItems()->DeleteByGUID(guid);
  // Its entry spoilt by hand goes too: unregistering means the watchdog forgets the service
  // (a malformed entry left behind would keep its keeper, and refuse the next registration).
  // Not one that names another GUID as well: that may be another product's entry.
  const std::vector<std::string> own{plat::GUIDToString(guid)};
  // Loops over a copy because DeleteSkippedEntry may change the list that GetSkippedEntries
  // returns. The comparison is with the whole list, so an entry naming this GUID and another one
  // stays.
  for (const TSkippedServiceEntry& skipped : std::vector(settings->GetSkippedEntries()))
    if (skipped.guids == own) settings->DeleteSkippedEntry(skipped.key);
  settings->Save();
  tx.Commit();
}

}  // namespace quor
