// The watchdog's list of monitored services, as reference-counted snapshots: HKLM
// "Software\Quor Software\QuorWardmoor\MonitoredServices", one subkey per service.
//
// CreateCommonSettings reads the whole list inside one registry read transaction; a writable
// snapshot saves inside one write transaction. A save writes only what this snapshot changed or
// what is missing in the registry, and creates an entry's key only for an item whose GUID flag
// is set (a new entry), so an entry that another process removed or changed after this
// snapshot was read is neither brought back nor undone; "ServiceName" is also written where it
// differs from the name the token deciphers to. Save() is explicit and reports its
// error; releasing the last reference of a writable snapshot saves what is left and never
// throws (a failure goes to the problem reporter).
//
// An entry that cannot be read (default value not a GUID, a value of the wrong type, a
// "ServiceToken" that is not Base64) is skipped, by writable snapshots too, and reported once per
// process, not at every read. It is never written over: a save that would change an entry whose
// key holds such values raises EConvertError naming the entry and the value, and writes nothing;
// every other change goes on as if the entry were not there.
#pragma once

#include "platform/exception.h"
#include "platform/guid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quor {

inline constexpr const char* kQuorWardmoorKey = "Software\\Quor Software\\QuorWardmoor";
inline constexpr const char* kMonitoredServicesKey = "MonitoredServices";

QUOR_EXCEPTION_CLASS(EQuorServicesSettingsError, Exception);

enum class TQuorServices_ServiceItem_ChangedProperty : std::uint32_t {
  cpServiceGUID = 1,
  cpServiceName = 2,
  cpState = 4,
  cpProperties = 8,
};
using TQuorServices_ServiceItem_ChangedProperties = std::uint32_t;  // bit set of the above

class IQuorServices_ServiceItems;

class IQuorServices_ServiceItem {
 public:
  virtual ~IQuorServices_ServiceItem() = default;
  virtual plat::TGUID GetServiceGUID() const = 0;
  virtual void SetServiceGUID(const plat::TGUID& aValue) = 0;
  // The deciphered name.
  virtual std::string GetServiceName() const = 0;
  virtual void SetServiceName(const std::string& aValue) = 0;
  // The enciphered name as stored in "ServiceToken".
  virtual std::string GetServiceToken() const = 0;
  virtual void SetServiceToken(const std::string& aValue) = 0;
  virtual std::int32_t GetState() const = 0;
  virtual void SetState(std::int32_t aValue) = 0;
  virtual std::int32_t GetProperties() const = 0;
  virtual void SetProperties(std::int32_t aValue) = 0;
  // The service's executable (configured binary path without enclosing '"'); empty when the
  // service is unknown.
  virtual std::string GetServiceExecutable() const = 0;
  // The executable's file version text; "N/A" without one.
  virtual std::string GetVersion() const = 0;
  // The service's "Description"; empty without one.
  virtual std::string GetDescription() const = 0;
  // The list it belongs to; null once the list is gone.
  virtual std::shared_ptr<IQuorServices_ServiceItems> GetList() const = 0;
  virtual void BeginLoading() = 0;
  virtual void EndLoading() = 0;
  virtual TQuorServices_ServiceItem_ChangedProperties GetChangedProperties() const = 0;
  virtual void SetChangedProperties(TQuorServices_ServiceItem_ChangedProperties aValue) = 0;
};

using IQuorServices_ServiceItemPtr = std::shared_ptr<IQuorServices_ServiceItem>;

class IQuorServices_ServiceItems {
 public:
  virtual ~IQuorServices_ServiceItems() = default;
  virtual int Count() const = 0;
  // Raises EArgumentOutOfRangeException (foundation/interfaced_collections.h) for an index outside 0..Count()-1.
  virtual IQuorServices_ServiceItemPtr GetItem(int aIndex) const = 0;
  IQuorServices_ServiceItemPtr operator[](int aIndex) const { return GetItem(aIndex); }
  virtual void Changed() = 0;
  // A new item, already in this list (its State is 0: set it after).
  virtual IQuorServices_ServiceItemPtr NewItem() = 0;
  // GUID texts (braced) of the entries removed from this snapshot.
  virtual std::vector<std::string> GetDeletedServices() const = 0;
  virtual std::function<void(IQuorServices_ServiceItems&)> GetOnChanged() const = 0;
  virtual void SetOnChanged(std::function<void(IQuorServices_ServiceItems&)> aValue) = 0;
  // Records the item's GUID as deleted, then removes it. A negative index does nothing; one at
  // or past the count raises EArgumentOutOfRangeException.
  virtual void DeleteItem(int aIndex) = 0;
  virtual void RemoveItem(const IQuorServices_ServiceItemPtr& aItem) = 0;
  virtual void DeleteByGUID(const plat::TGUID& aGUID) = 0;
  // -1 when none.
  virtual int IndexOfGUID(const plat::TGUID& aGUID) const = 0;
};

// An entry of the list that a snapshot skipped as malformed (it stays in the registry
// untouched): its key's name and why, in German, for the overview; and the GUIDs (braced
// text) it may stand for, so that its service can be told apart: its default value's and its
// key's name's where those are GUIDs, once each (two when they differ: it may be either
// service's entry).
struct TSkippedServiceEntry {
  std::string key;
  std::string reason;
  std::vector<std::string> guids = {};
  bool operator==(const TSkippedServiceEntry&) const = default;
};

class IQuorServices_Common_Settings {
 public:
  virtual ~IQuorServices_Common_Settings() = default;
  virtual std::shared_ptr<IQuorServices_ServiceItems> GetServiceItems() const = 0;
  // The entries this snapshot skipped as malformed, in the registry's order.
  virtual const std::vector<TSkippedServiceEntry>& GetSkippedEntries() const = 0;
  // Removes a malformed entry this snapshot skipped (its key named as in GetSkippedEntries)
  // at the next save: the one change that touches such an entry. An unknown key does nothing.
  virtual void DeleteSkippedEntry(const std::string& aKey) = 0;
  virtual bool ReadOnly() const = 0;
  // Writes the changes (see the file comment). Raises EQuorServicesSettingsError when nothing
  // could be written (no rights), EConvertError when a changed entry's key cannot be read, the
  // registry's error when writing failed; a read-only snapshot does nothing.
  virtual void Save() = 0;
};

using IQuorServices_Common_SettingsPtr = std::shared_ptr<IQuorServices_Common_Settings>;

// A fresh snapshot of the list. Raises the registry's error when the list cannot be read.
IQuorServices_Common_SettingsPtr CreateCommonSettings(bool aReadOnly);

// Where problems of reading and of saving on release go (default: standard error). Each
// malformed entry is reported once per process.
void SetCommonSettingsProblemReporter(std::function<void(const std::string&)> aReporter);

}  // namespace quor
