/*
 * Reads the registry's list of monitored services into objects, tracks which properties change and
 * writes those back. Load builds one item per readable subkey, with flag bits for the values still
 * to be written. Outside loading, a setter that changes a value sets its bit through Flag, which
 * notifies the list, whose callback marks the snapshot as changed. Save applies deletions first,
 * then the items, and clears flags only after the commit. Loads and saves in the process share one
 * mutex; a writable snapshot marked as changed also saves when it is destroyed.
 */
#include "foundation/common_settings.h"

#include "foundation/checked_registry_key.h"
#include "foundation/interfaced_collections.h"
#include "foundation/password_tools.h"
#include "foundation/settings_problems.h"
#include "foundation/version_info.h"
#include "platform/registry.h"
#include "platform/service_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace quor {

namespace {

using plat::RegistryKey;
using plat::RegistryTransaction;
using plat::RegistryValue;

// One lock around every load and every save of this process.
std::mutex g_loadSaveMutex;

// Built on first use and shared by the snapshots of this process, so that ReportOnce can recognise
// an entry that an earlier snapshot already reported.
TSettingsProblems& Problems() {
  static TSettingsProblems problems("");
  return problems;
}

constexpr std::uint32_t kReadAccess = plat::KEY_READ | plat::KEY_WOW64_64KEY;
constexpr std::uint32_t kWriteAccess = plat::KEY_READ | plat::KEY_WRITE | plat::KEY_WOW64_64KEY;

constexpr std::uint32_t kGUID = static_cast<std::uint32_t>(TQuorServices_ServiceItem_ChangedProperty::cpServiceGUID);
constexpr std::uint32_t kName = static_cast<std::uint32_t>(TQuorServices_ServiceItem_ChangedProperty::cpServiceName);
constexpr std::uint32_t kState = static_cast<std::uint32_t>(TQuorServices_ServiceItem_ChangedProperty::cpState);
constexpr std::uint32_t kProperties = static_cast<std::uint32_t>(TQuorServices_ServiceItem_ChangedProperty::cpProperties);

std::string ListPath() { return std::string(kQuorWardmoorKey) + "\\" + kMonitoredServicesKey; }

class TQuorServices_ServiceItems;

// An entry of the list. Setters return early when the value is unchanged, so setting the same
// value again raises no flag and no notification. The name is held only in enciphered form and
// deciphered at each GetServiceName.
class TQuorServices_ServiceItem : public IQuorServices_ServiceItem,
                                  public std::enable_shared_from_this<TQuorServices_ServiceItem> {
 public:
  explicit TQuorServices_ServiceItem(std::weak_ptr<TQuorServices_ServiceItems> aList)
      : FList(std::move(aList)) {}

  plat::TGUID GetServiceGUID() const override { return FServiceGUID; }
  void SetServiceGUID(const plat::TGUID& aValue) override {
    if (aValue == FServiceGUID) return;
    FServiceGUID = aValue;
    Flag(kGUID);
  }
  std::string GetServiceName() const override {
    return TPasswordTools::DecodeString(FServiceName, NewStoredSecretEncoder());
  }
  void SetServiceName(const std::string& aValue) override {
    SetServiceToken(TPasswordTools::EncodeString(aValue, NewStoredSecretEncoder()));
  }
  std::string GetServiceToken() const override { return FServiceName; }
  void SetServiceToken(const std::string& aValue) override {
    if (aValue == FServiceName) return;
    FServiceName = aValue;
    Flag(kName);
  }
  std::int32_t GetState() const override { return FState; }
  void SetState(std::int32_t aValue) override {
    if (aValue == FState) return;
    FState = aValue;
    Flag(kState);
  }
  std::int32_t GetProperties() const override { return FProperties; }
  void SetProperties(std::int32_t aValue) override {
    if (aValue == FProperties) return;
    FProperties = aValue;
    Flag(kProperties);
  }
  std::string GetServiceExecutable() const override;
  std::string GetVersion() const override;
  std::string GetDescription() const override;
  std::shared_ptr<IQuorServices_ServiceItems> GetList() const override;
  void BeginLoading() override { ++FLoadingCnt; }
  void EndLoading() override {
    // Surplus calls stop at 0: from -1 the next BeginLoading would only reach 0, and the loaded
    // values would count as changes.
    if (FLoadingCnt > 0) --FLoadingCnt;
  }
  TQuorServices_ServiceItem_ChangedProperties GetChangedProperties() const override {
    return FChangedProperties;
  }
  void SetChangedProperties(TQuorServices_ServiceItem_ChangedProperties aValue) override {
    // Replaces the whole set without telling the list, so Load and Save can settle the flags
    // without marking the snapshot as changed.
    FChangedProperties = aValue;
  }

 private:
  void Flag(std::uint32_t what);

  // 1 | 2 | 4 = 7: a new item has its GUID, name and state to write. Properties is not flagged,
  // but SaveEntry writes it anyway where the key has no such value.
  TQuorServices_ServiceItem_ChangedProperties FChangedProperties = kGUID | kName | kState;
  std::int32_t FLoadingCnt = 0;
  std::weak_ptr<TQuorServices_ServiceItems> FList;
  plat::TGUID FServiceGUID;
  std::string FServiceName;  // the token
  std::int32_t FState = 0;
  std::int32_t FProperties = 0;
};

class TQuorServices_ServiceItems : public IQuorServices_ServiceItems,
                                   public std::enable_shared_from_this<TQuorServices_ServiceItems> {
 public:
  TQuorServices_ServiceItems() {
    // Any action but an extraction resets the item's state to 0, so a State set before the item is
    // added would be lost. The plain this is valid because FItems, which keeps the handler, is
    // part of this object.
    FItems.OnNotify = [this](const IQuorServices_ServiceItemPtr& item, TCollectionNotification action) {
      if (action == TCollectionNotification::cnExtracted || !item) return;
      item->SetState(0);
      Changed();
    };
  }

  int Count() const override { return FItems.GetCount(); }
  IQuorServices_ServiceItemPtr GetItem(int aIndex) const override { return FItems.GetItem(aIndex); }
  void Changed() override {
    if (FOnChanged) FOnChanged(*this);
  }
  IQuorServices_ServiceItemPtr NewItem() override {
    // weak_from_this needs the list to be owned by a shared_ptr, as the settings constructor sees
    // to; otherwise GetList would give null and changes to the item would go unnoticed.
    auto item = std::make_shared<TQuorServices_ServiceItem>(weak_from_this());
    if (!FItems.Contains(item)) {
      FItems.Add(item);
      Changed();
    }
    return item;
  }
  std::vector<std::string> GetDeletedServices() const override { return FDeletedServices; }
  void ClearDeletedServices() { FDeletedServices.clear(); }
  std::function<void(IQuorServices_ServiceItems&)> GetOnChanged() const override { return FOnChanged; }
  void SetOnChanged(std::function<void(IQuorServices_ServiceItems&)> aValue) override {
    FOnChanged = std::move(aValue);
  }
  void DeleteItem(int aIndex) override {
    // IndexOfGUID answers -1 for an unknown GUID, so DeleteByGUID comes here with it and nothing
    // happens.
    if (aIndex < 0) return;
    if (aIndex >= Count()) EArgumentOutOfRangeException::RaiseException(kArgumentOutOfRange);
    // Recorded before the removal, since afterwards the index means another item or none. Save
    // needs the GUID to delete the key.
    FDeletedServices.push_back(plat::GUIDToString(FItems.GetItem(aIndex)->GetServiceGUID()));
    FItems.Delete(aIndex);
  }
  void RemoveItem(const IQuorServices_ServiceItemPtr& aItem) override {
    for (int i = 0; i < Count(); ++i)
      if (FItems.GetItem(i) == aItem) {
        DeleteItem(i);
        return;
      }
  }
  void DeleteByGUID(const plat::TGUID& aGUID) override { DeleteItem(IndexOfGUID(aGUID)); }
  int IndexOfGUID(const plat::TGUID& aGUID) const override {
    for (int i = 0; i < Count(); ++i)
      if (FItems.GetItem(i)->GetServiceGUID() == aGUID) return i;
    return -1;
  }

 private:
  TInterfacedList<IQuorServices_ServiceItemPtr> FItems;
  std::function<void(IQuorServices_ServiceItems&)> FOnChanged;
  // Kept until a save has committed, so a failed save leaves the deletions for the next one.
  std::vector<std::string> FDeletedServices;
};

// While loading, a new value matches the registry and its bit is cleared; otherwise the bit is set
// and the list told. On a new item with flags 7, SetState(1) gives 7 & ~4 = 3 during loading and 7
// | 4 = 7 outside it.
void TQuorServices_ServiceItem::Flag(std::uint32_t what) {
  if (FLoadingCnt > 0) {
    FChangedProperties &= ~what;
    return;
  }
  FChangedProperties |= what;
  if (auto list = FList.lock()) list->Changed();
}

std::shared_ptr<IQuorServices_ServiceItems> TQuorServices_ServiceItem::GetList() const {
  return FList.lock();
}

// Asks the service manager anew at each call and gives an empty text when that raises. Only quotes
// at the two ends are cut off: "/bin/svc" with its quotes has 10 characters, so b = 1, e = 8 and 8
// characters remain.
std::string TQuorServices_ServiceItem::GetServiceExecutable() const {
  std::string result;
  try {
    result = plat::ServiceControlManager::Open().OpenService(GetServiceName()).QueryConfig().BinaryPathName;
  } catch (const std::exception&) {
    result.clear();
  }
  std::size_t b = result.find_first_not_of('"');
  if (b == std::string::npos) return {};
  std::size_t e = result.find_last_not_of('"');
  return result.substr(b, e - b + 1);
}

std::string TQuorServices_ServiceItem::GetVersion() const {
  std::string exe = GetServiceExecutable();
  std::error_code ec;
  if (exe.empty() || !std::filesystem::exists(exe, ec)) return "N/A";
  // The service's file alone: a reader that starts from this program's own record keeps its
  // items for a file without one, and would show the caller's version.
  try {
    TVersionInfo info(TVersionInfo::NoFile{});
    info.SetLibraryName(exe);
    const std::string version = info.GetByIndex(3);
    return version.empty() ? "N/A" : version;
  } catch (const std::exception&) {
    return "N/A";  // not an ELF file, or its record is damaged
  }
}

std::string TQuorServices_ServiceItem::GetDescription() const {
  // Opened without TCheckedKey, so a service key that is missing or cannot be opened gives an
  // empty description and no exception.
  RegistryKey key;
  if (RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, plat::ServiceKeyPath(GetServiceName()),
                        plat::KEY_READ, key) != plat::ERROR_SUCCESS)
    return {};
  RegistryValue v;
  if (key.GetValue("Description", v) != plat::ERROR_SUCCESS ||
      (v.type != plat::REG_SZ && v.type != plat::REG_EXPAND_SZ))
    return {};
  return plat::DecodeRegString(v.data);
}

// ---- Reading one entry ----

struct EntryValues {
  // An empty field means the value is not in the key; Load then leaves the item's default and flag
  // as they are.
  std::optional<plat::TGUID> guid;
  std::optional<std::string> token;
  std::optional<std::int32_t> state;
  std::optional<std::int32_t> properties;
};

// Why an entry is malformed: for the event log, and in German for the overview.
struct EntryProblem {
  std::string text;
  std::string german;
  bool empty() const { return text.empty(); }
};

// "der Wert „X“", or the default value's own name.
std::string GermanValueName(std::string_view name) {
  return name.empty() ? std::string("der Standardwert") : fmt::format("der Wert „{}“", name);
}

// Reads the values of one subkey; the reason when the entry is malformed.
EntryProblem ReadEntry(const TCheckedKey& key, EntryValues& out) {
  // A missing value is no problem: dst stays empty. Any other failure to read raises
  // ERegistryException out of ReadEntry, and so ends the whole load or save.
  auto text = [&](std::string_view name, std::optional<std::string>& dst) -> EntryProblem {
    const auto v = key.Value(name);
    if (!v) return {};
    if (v->type != plat::REG_SZ && v->type != plat::REG_EXPAND_SZ)
      return {name.empty() ? std::string("default value is not a text") : fmt::format("value \"{}\" is not a text", name),
              GermanValueName(name) + " ist kein Text"};
    dst = plat::DecodeRegString(v->data);
    return {};
  };
  auto dword = [&](std::string_view name, std::optional<std::int32_t>& dst) -> EntryProblem {
    const auto v = key.Value(name);
    if (!v) return {};
    if (v->type != plat::REG_DWORD || v->data.size() != 4)
      return {fmt::format("value \"{}\" is not a 32-bit number", name), GermanValueName(name) + " ist keine Zahl"};
    // Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513, and FF FF FF FF becomes -1. The size
    // test above guarantees the four bytes.
    dst = static_cast<std::int32_t>(static_cast<std::uint32_t>(v->data[0]) |
                                    static_cast<std::uint32_t>(v->data[1]) << 8 |
                                    static_cast<std::uint32_t>(v->data[2]) << 16 |
                                    static_cast<std::uint32_t>(v->data[3]) << 24);
    return {};
  };
  std::optional<std::string> guidText;
  if (auto why = text("", guidText); !why.empty()) return why;
  if (guidText) {
    if (!plat::IsGUIDText(*guidText))
      return {fmt::format("default value '{}' is not a GUID", *guidText),
              fmt::format("der Standardwert „{}“ ist keine GUID", *guidText)};
    // Filled in before the other values are read, so that Load still knows the GUID when one of
    // those turns out malformed.
    out.guid = plat::StringToGUID(*guidText);
  }
  if (auto why = text("ServiceToken", out.token); !why.empty()) return why;
  // What is not Base64 was not enciphered by us and deciphers to no name at all.
  if (out.token && !IsBase64(*out.token))
    return {"value \"ServiceToken\" is not Base64", "der Wert „ServiceToken“ ist kein Base64-Text"};
  if (auto why = dword("State", out.state); !why.empty()) return why;
  if (auto why = dword("Properties", out.properties); !why.empty()) return why;
  return {};
}

class TQuorServices_Common_Settings : public IQuorServices_Common_Settings {
 public:
  explicit TQuorServices_Common_Settings(bool aReadOnly)
      : FReadOnly(aReadOnly), FServiceItems(std::make_shared<TQuorServices_ServiceItems>()) {
    FServiceItems->SetOnChanged([this](IQuorServices_ServiceItems&) { FChanged = true; });
    // Load does not reset this, so a writable snapshot saves on release even if nobody changed it,
    // which fills in values missing from the registry. If Load raises, the destructor does not run
    // and a half-read list is never saved.
    FChanged = true;
    Load();
  }
  ~TQuorServices_Common_Settings() override {
    // The list may outlive this snapshot in a caller's hands.
    FServiceItems->SetOnChanged(nullptr);
    if (FReadOnly || !FChanged) return;
    // An exception leaving a destructor would end the process, so failures are only reported.
    try {
      Save();
    } catch (const std::exception& e) {
      Problems().Report(fmt::format("The list of monitored services was not saved: {}", e.what()));
    } catch (...) {
      Problems().Report("The list of monitored services was not saved");
    }
  }

  std::shared_ptr<IQuorServices_ServiceItems> GetServiceItems() const override { return FServiceItems; }
  const std::vector<TSkippedServiceEntry>& GetSkippedEntries() const override { return FSkippedEntries; }
  void DeleteSkippedEntry(const std::string& aKey) override {
    const auto it = std::find_if(FSkippedEntries.begin(), FSkippedEntries.end(),
                                 [&](const TSkippedServiceEntry& e) { return e.key == aKey; });
    if (it == FSkippedEntries.end()) return;
    // Copied before the erase: aKey may refer to the key inside the very entry that is removed, as
    // GetSkippedEntries hands out a reference.
    FDeletedSkippedKeys.push_back(aKey);
    FSkippedEntries.erase(it);
    FChanged = true;
  }
  bool ReadOnly() const override { return FReadOnly; }
  void Save() override;

 private:
  void Load();

  bool FChanged = false;
  bool FReadOnly;
  std::shared_ptr<TQuorServices_ServiceItems> FServiceItems;
  std::vector<TSkippedServiceEntry> FSkippedEntries;
  std::vector<std::string> FDeletedSkippedKeys;
};

void TQuorServices_Common_Settings::Load() {
  // Not recursive: code running under this lock must not load or save a snapshot on the same
  // thread, nor release a writable one that would save.
  std::lock_guard lock(g_loadSaveMutex);
  RegistryTransaction tx(plat::HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
  const auto list = TCheckedKey::Open(plat::HKEY_LOCAL_MACHINE, ListPath(), kReadAccess);
  if (!list) return;
  for (const std::string& name : list->SubKeyNames(ListPath())) {
    const auto key = list->OpenSubIfAble(name, kReadAccess);
    if (!key) continue;
    EntryValues values;
    if (const EntryProblem why = ReadEntry(*key, values); !why.empty()) {
      // Left out, by a writable snapshot too: its save looks at each key again before writing it
      // and refuses to write over one it cannot read.
      Problems().ReportOnce(name + "\n" + why.text,
                 fmt::format("Entry {} of the monitored services skipped: {}", name, why.text));
      std::vector<std::string> guids;
      if (values.guid) guids.push_back(plat::GUIDToString(*values.guid));
      if (plat::IsGUIDText(name)) {
        const std::string named = plat::GUIDToString(plat::StringToGUID(name));
        // Both texts come from GUIDToString, so equal GUIDs compare equal however the key's name
        // is spelled. A key named {A} with default value {B} gives {B}, {A}.
        if (guids.empty() || guids.front() != named) guids.push_back(named);
      }
      FSkippedEntries.push_back({name, why.german, std::move(guids)});
      continue;
    }
    auto item = FServiceItems->NewItem();
    item->BeginLoading();
    // Cleared by hand because the setters do not do it for equal values: a stored State of 0
    // matches the new item's 0, so SetState returns before Flag. A complete entry ends with 7 & ~1
    // & ~2 & ~4 & ~8 = 0; one without State keeps 4 and gets it written at the next save.
    std::uint32_t flags = item->GetChangedProperties();
    if (values.guid) {
      item->SetServiceGUID(*values.guid);
      flags &= ~kGUID;
    }
    if (values.token) {
      item->SetServiceToken(*values.token);
      flags &= ~kName;
    }
    if (values.state) {
      item->SetState(*values.state);
      flags &= ~kState;
    }
    if (values.properties) {
      item->SetProperties(*values.properties);
      flags &= ~kProperties;
    }
    item->SetChangedProperties(flags);
    item->EndLoading();
  }
}

// Writes what is flagged or missing in the item's key; the flags written.
std::uint32_t SaveEntry(const TCheckedKey& key, const IQuorServices_ServiceItem& item, const std::string& guidText) {
  // Bits are only collected here and not cleared on the item, since the transaction can still
  // fail. With flags 4 and all values present, only State is written, plus ServiceName if it
  // differs, and 4 is returned.
  const std::uint32_t flags = item.GetChangedProperties();
  std::uint32_t cleared = 0;
  if ((flags & kGUID) || !key.HasValue("")) {
    key.SetString("", guidText);
    cleared |= kGUID;
  }
  if ((flags & kName) || !key.HasValue("ServiceToken")) key.SetString("ServiceToken", item.GetServiceToken());
  // The plain name is for people reading the registry: it follows the token, also when someone
  // changed it by hand.
  const std::string name = item.GetServiceName();
  const auto stored = key.Value("ServiceName");
  if (!stored || (stored->type != plat::REG_SZ && stored->type != plat::REG_EXPAND_SZ) ||
      plat::DecodeRegString(stored->data) != name)
    key.SetString("ServiceName", name);
  cleared |= (flags & kName);
  if ((flags & kState) || !key.HasValue("State")) {
    key.SetDword("State", item.GetState());
    cleared |= kState;
  }
  if ((flags & kProperties) || !key.HasValue("Properties")) {
    key.SetDword("Properties", item.GetProperties());
    cleared |= kProperties;
  }
  return cleared;
}

void TQuorServices_Common_Settings::Save() {
  if (FReadOnly) return;
  std::lock_guard lock(g_loadSaveMutex);
  // A failed save is not retried on release; a later change flags the snapshot again.
  FChanged = false;
  RegistryTransaction tx(plat::HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  // Plain keys instead of TCheckedKey, so that failing to reach the list raises
  // EQuorServicesSettingsError and not ERegistryException.
  RegistryKey root, rawList;
  long rc = RegistryKey::OpenRoot(plat::HKEY_LOCAL_MACHINE, kWriteAccess, root);
  if (rc == plat::ERROR_SUCCESS) rc = root.CreateSubKey(ListPath(), kWriteAccess, rawList);
  if (rc != plat::ERROR_SUCCESS)
    EQuorServicesSettingsError::RaiseException(
        "The list of monitored services cannot be written: {}", plat::RegistryErrorText(rc));
  const TCheckedKey list(std::move(rawList));

  // Deletions go first: an item added again under a deleted GUID then finds no key and gets a
  // fresh one. In the opposite order its new key would be deleted. A key that is already gone is
  // ignored.
  for (const std::string& guid : FServiceItems->GetDeletedServices()) list.DeleteSubTree(guid);
  for (const std::string& key : FDeletedSkippedKeys) list.DeleteSubTree(key);

  struct Written {
    IQuorServices_ServiceItemPtr item;
    std::uint32_t cleared;
  };
  std::vector<Written> written;
  for (int i = 0; i < FServiceItems->Count(); ++i) {
    auto item = FServiceItems->GetItem(i);
    const std::string guidText = plat::GUIDToString(item->GetServiceGUID());
    std::optional<TCheckedKey> key = list.OpenSub(guidText, kWriteAccess);
    if (!key) {
      // Only a new entry gets a key: one that another process removed stays removed.
      if (!(item->GetChangedProperties() & kGUID)) continue;
      key = list.CreateSub(guidText, kWriteAccess);
    } else {
      // An entry that cannot be read is never written over (a registration would replace the
      // State an administrator chose); it blocks only a change of that very entry.
      EntryValues stored;
      if (const EntryProblem why = ReadEntry(*key, stored); !why.empty()) {
        if (item->GetChangedProperties() != 0)
          plat::EConvertError::RaiseException("Entry {} of the monitored services: {}", guidText, why.text);
        continue;
      }
    }
    written.push_back({item, SaveEntry(*key, *item, guidText)});
  }
  // An exception above leaves before this line, so nothing is committed and flags and deletions
  // stay for another Save.
  tx.Commit();
  FServiceItems->ClearDeletedServices();
  FDeletedSkippedKeys.clear();
  // Takes away only the bits that were written; items passed over above keep theirs.
  // SetChangedProperties does not notify, so FChanged stays false.
  for (auto& w : written) w.item->SetChangedProperties(w.item->GetChangedProperties() & ~w.cleared);
}

}  // namespace

IQuorServices_Common_SettingsPtr CreateCommonSettings(bool aReadOnly) {
  return std::make_shared<TQuorServices_Common_Settings>(aReadOnly);
}

void SetCommonSettingsProblemReporter(std::function<void(const std::string&)> aReporter) {
  // Takes effect for every snapshot of the process, since they share this one object.
  Problems().SetReporter(std::move(aReporter));
}

}  // namespace quor
