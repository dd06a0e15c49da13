#include "export_service/dorvane_common_settings.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>

#include "export_service/connection_values.h"
#include "export_service/stored_secret.h"
#include "foundation/checked_registry_key.h"
#include "foundation/ip_remote.h"
#include "foundation/settings_problems.h"
#include "platform/registry_texts.h"
#include "platform/registry.h"

namespace quor {

using namespace plat;
using CP = TConnectionItemChangedProperty;
using SP = TCommonSettingsChangedProperty;

namespace {

constexpr std::uint32_t kReadAccess = KEY_READ | KEY_WOW64_64KEY;                // 0x20119
constexpr std::uint32_t kWriteAccess = KEY_READ | KEY_WRITE | KEY_WOW64_64KEY;   // 0x2011F

constexpr char kCommon[] = "Common";
constexpr char kConnections[] = "Connections";
constexpr char kContextVariables[] = "DidavaExportContextVariables";
constexpr char kRestPeriods[] = "RestPeriods";
constexpr const char* kActionKeys[3] = {"OnStartExportAction", "OnSuccessAction", "OnFailureAction"};

// Bit i stands for row i of a value table.
using TPresence = std::uint32_t;

template <typename Row>
TPresence AllOf(std::span<const Row> rows) {
  return (TPresence{1} << rows.size()) - 1;
}

// ---------------------------------------------------------------------------------------------
// Problem reports: once per key and problem in the process.

TSettingsProblems& Problems() {
  static TSettingsProblems problems("Quor_Dorvane settings: ");
  return problems;
}

void ReportOnce(const std::string& key, const std::string& problem) {
  Problems().ReportOnce(key + "\n" + problem, fmt::format("registry key \"{}\": {}", key, problem));
}

// Serialises every load and every save of every snapshot in the process.
std::mutex& SettingsLock() {
  static std::mutex mu;
  return mu;
}

// ---------------------------------------------------------------------------------------------
// Reading values with their types checked.

// What is wrong with a stored value: for the event log, and in German for the window.
struct TReadProblem {
  std::string text;
  std::string german;
};

// "der Wert „X“", or the default value's own name.
std::string GermanValueName(std::string_view name) {
  return name.empty() ? std::string("der Standardwert") : fmt::format("der Wert „{}“", name);
}

bool IsAscii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Registry names compare without case; names of plain ASCII take the short way (only a
// non-ASCII name can need the full table, e.g. U+0131 folds to 'I').
bool SameAsciiName(std::string_view stored, std::string_view wanted) {
  if (stored.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (AsciiUpper(stored[i]) != AsciiUpper(wanted[i])) return false;
  return true;
}

bool SameName(std::string_view stored, std::string_view wanted) {
  if (IsAscii(stored) && IsAscii(wanted)) return SameAsciiName(stored, wanted);
  return CompareRegistryNames(stored, wanted) == 0;
}

bool HasLegacyName(std::string_view name) {
  return name.size() >= 10 && SameName(name.substr(0, 10), "Connection");
}

// One value as read: views into what holds it.
struct TRawValue {
  std::string_view name;
  std::uint32_t type;
  std::span<const std::uint8_t> data;
};

// One key's values as read: those of a key read on its own, or of a key of a subtree read at
// once (which whoever holds this keeps).
struct TRawKey {
  bool present = false;

  // The values of a key that is there; raises when they cannot be read (`what` names the key).
  void Read(const TCheckedKey& key, std::string_view what) { Take(key.Values(what)); }
  // The same where a key that cannot be read counts as holding nothing.
  bool ReadIfAble(const TCheckedKey& key) {
    std::vector<RegistryValue> v;
    if (key.Raw().GetValues(v) != ERROR_SUCCESS) return false;
    Take(std::move(v));
    return true;
  }
  void Take(const RegistrySubtree& tree, std::size_t key) {
    present = true;
    FTree = &tree;
    FKey = key;
  }

  std::size_t Count() const { return FTree ? FTree->Values(FKey).size() : FOwned.size(); }
  TRawValue At(std::size_t i) const {
    if (!FTree) return {FOwned[i].name, FOwned[i].type, FOwned[i].data};
    const RegistrySubtree::Value& v = FTree->Values(FKey)[i];
    return {FTree->Name(v), v.type, FTree->Data(v)};
  }

 private:
  void Take(std::vector<RegistryValue> v) {
    present = true;
    FOwned = std::move(v);
    FTree = nullptr;
  }

  std::vector<RegistryValue> FOwned;
  const RegistrySubtree* FTree = nullptr;
  std::size_t FKey = 0;
};

class TKeyValues {
 public:
  explicit TKeyValues(const TRawKey& aKey) : FKey(aKey) {
    for (std::size_t i = 0; i < FKey.Count() && FAllAscii; ++i) FAllAscii = IsAscii(FKey.At(i).name);
  }
  // `name` is one of our own (ASCII) names.
  std::optional<TRawValue> Find(std::string_view name) const {
    for (std::size_t i = 0; i < FKey.Count(); ++i) {
      const TRawValue v = FKey.At(i);
      if (FAllAscii ? SameAsciiName(v.name, name) : SameName(v.name, name)) return v;
    }
    return std::nullopt;
  }
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  std::optional<std::string> Text(std::string_view name) const {
    const std::optional<TRawValue> v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_SZ && v->type != REG_EXPAND_SZ)
      throw TReadProblem{fmt::format("value \"{}\" is not a text (type {})", name, v->type),
                         GermanValueName(name) + " ist kein Text"};
    return DecodeRegString(v->data);
  }
  std::optional<std::int32_t> Dword(std::string_view name) const {
    const std::optional<TRawValue> v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_DWORD || v->data.size() != 4)
      throw TReadProblem{fmt::format("value \"{}\" is not a REG_DWORD (type {}, {} bytes)", name, v->type, v->data.size()),
                         GermanValueName(name) + " ist keine Zahl (REG_DWORD)"};
    std::uint32_t u;
    std::memcpy(&u, v->data.data(), 4);
    return static_cast<std::int32_t>(u);
  }
  std::optional<std::int64_t> Qword(std::string_view name) const {
    const std::optional<TRawValue> v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_QWORD || v->data.size() != 8)
      throw TReadProblem{fmt::format("value \"{}\" is not a REG_QWORD (type {}, {} bytes)", name, v->type, v->data.size()),
                         GermanValueName(name) + " ist keine Zahl (REG_QWORD)"};
    std::uint64_t u;
    std::memcpy(&u, v->data.data(), 8);
    return static_cast<std::int64_t>(u);
  }
  std::optional<double> DateTime(std::string_view name) const {
    const std::optional<TRawValue> v = Find(name);
    if (!v) return std::nullopt;
    if (v->type != REG_BINARY || v->data.size() != 8)
      throw TReadProblem{fmt::format("value \"{}\" is not 8 bytes of binary data (type {}, {} bytes)", name, v->type,
                                     v->data.size()),
                         GermanValueName(name) + " ist keine Uhrzeit (8 Byte Binärdaten)"};
    double d;
    std::memcpy(&d, v->data.data(), 8);
    return d;
  }
  std::optional<TStoredData> Get(std::string_view name, TStoredType type) const {
    switch (type) {
      case TStoredType::stText: return Text(name);
      case TStoredType::stDword: return Dword(name);
      case TStoredType::stQword: return Qword(name);
    }
    return std::nullopt;
  }
  template <typename Row>
  TPresence Presence(std::span<const Row> rows) const {
    TPresence bits = 0;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (Has(rows[i].name)) bits |= TPresence{1} << i;
    return bits;
  }

 private:
  const TRawKey& FKey;
  bool FAllAscii = true;  // every stored name is ASCII: compared byte by byte, without the table
};

// A connection's subtree as read: views into the subtree read at once, which its tree keeps
// (so that a thousand connections cost no allocation each to hold, nor to free).
struct TRawConnection {
  std::string_view name;
  TRawKey main;
  TRawKey context;
  std::array<TRawKey, 3> actions;
  bool restPresent = false;
  // The periods: the keys that follow "RestPeriods" in the subtree, in the registry's order.
  const RegistrySubtree* periods = nullptr;
  std::size_t firstPeriod = 0;
  std::size_t periodCount = 0;
};

// The settings tree as read inside one transaction.
struct TRawTree {
  RegistrySubtree read;  // "Connections" and below: the connections' keys take their values from it
  TRawKey common;
  std::vector<TRawConnection> connections;
  std::set<std::string, std::less<>> refused;  // keys of the older naming whose rename was refused
  std::set<std::string, std::less<>> kept;     // keys of the older naming without a GUID to rename them to
  bool HasLegacyKeys() const {
    for (const auto& c : connections)
      if (HasLegacyName(c.name) && !refused.count(c.name) && !kept.count(c.name)) return true;
    return false;
  }
};


template <typename T>
T Required(std::optional<T> v, std::string_view name) {
  if (!v) throw TReadProblem{fmt::format("value \"{}\" is missing", name), GermanValueName(name) + " fehlt"};
  return *v;
}

// ---------------------------------------------------------------------------------------------
// What a save compares against: the always-rewritten parts as loaded, and which values existed.

struct TPeriodValues {
  std::uint8_t days = 0;
  double start = 0;
  double end = 0;
  friend bool operator==(const TPeriodValues& a, const TPeriodValues& b) {
    // Bitwise, so that a value that is not a number equals itself.
    return a.days == b.days && std::memcmp(&a.start, &b.start, 8) == 0 && std::memcmp(&a.end, &b.end, 8) == 0;
  }
};

using TStoredRow = std::vector<TStoredData>;  // one key's values, in table order

struct TRewrittenParts {
  TStoredRow context;
  std::array<TStoredRow, 3> actions;
  std::vector<TPeriodValues> periods;
  friend bool operator==(const TRewrittenParts&, const TRewrittenParts&) = default;
};

template <typename Subject, typename Flag>
TStoredRow Capture(const Subject& s, std::span<const TStoredValue<Subject, Flag>> rows) {
  TStoredRow out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.get(s));
  return out;
}

std::array<ITaskItemPtr, 3> Actions(const IConnectionItem& c) {
  return {c.GetRunOnStartExport(), c.GetRunOnSuccess(), c.GetRunOnFailure()};
}

TRewrittenParts Capture(const IConnectionItem& c) {
  TRewrittenParts p;
  p.context = Capture(c, ConnectionContextValues());
  auto actions = Actions(c);
  for (std::size_t i = 0; i < 3; ++i) p.actions[i] = Capture(*actions[i], ActionValues());
  for (const auto& r : c.GetRestPeriods().Items()) p.periods.push_back({r->GetDays(), r->GetStartTime(), r->GetEndTime()});
  return p;
}

// Which parts of a connection's key exist in the registry.
struct TStoredImage {
  bool keyPresent = false;
  bool defaultMatches = false;  // a non-empty default value equal to the GUID text
  TPresence mainPresent = 0;
  bool contextKey = false;
  TPresence contextPresent = 0;
  std::array<bool, 3> actionKey{};
  std::array<TPresence, 3> actionPresent{};
  bool restKey = false;

  bool Complete() const { return *this == AllPresent(); }
  static TStoredImage AllPresent() {
    TStoredImage i;
    i.keyPresent = i.defaultMatches = i.contextKey = i.restKey = true;
    i.mainPresent = AllOf(ConnectionMainValues());
    i.contextPresent = AllOf(ConnectionContextValues());
    i.actionKey = {true, true, true};
    i.actionPresent.fill(AllOf(ActionValues()));
    return i;
  }
  friend bool operator==(const TStoredImage&, const TStoredImage&) = default;
};

// The image of a connection key as it is in the registry now.
TStoredImage ReadImage(const TCheckedKey& key, const std::string& guidText) {
  TStoredImage image;
  image.keyPresent = true;
  TRawKey raw;
  raw.Read(key, guidText);
  const TKeyValues main(raw);
  if (const auto d = main.Find(""); d && (d->type == REG_SZ || d->type == REG_EXPAND_SZ)) {
    const std::string text = DecodeRegString(d->data);
    image.defaultMatches = !text.empty() && text == guidText;
  }
  image.mainPresent = main.Presence(ConnectionMainValues());
  if (const auto sub = key.OpenSubIfAble(kContextVariables, kReadAccess)) {
    image.contextKey = true;
    TRawKey r;
    if (r.ReadIfAble(*sub)) image.contextPresent = TKeyValues(r).Presence(ConnectionContextValues());
  }
  for (std::size_t a = 0; a < 3; ++a) {
    const auto ak = key.OpenSubIfAble(kActionKeys[a], kReadAccess);
    if (!ak) continue;
    image.actionKey[a] = true;
    TRawKey r;
    if (r.ReadIfAble(*ak)) image.actionPresent[a] = TKeyValues(r).Presence(ActionValues());
  }
  image.restKey = key.OpenSubIfAble(kRestPeriods, kReadAccess).has_value();
  return image;
}

// ---------------------------------------------------------------------------------------------
// Reading the tree. The last tree read is kept for the process with the hive's change counter
// it was read at: a snapshot taken while the counter still shows that figure is made from it
// without reading the registry again (the figure moves with every committed change, in any
// process). Guarded by the settings lock.

struct TTreeCache {
  std::string hive;  // the hive file it was read from
  std::uint64_t counter = 0;
  std::shared_ptr<const TRawTree> tree;
};

TTreeCache& TreeCache() {
  static TTreeCache cache;
  return cache;
}

// Below "Connections": a connection's key, its subkeys, and the periods below "RestPeriods".
constexpr std::size_t kConnectionsDepth = 3;

// The connection whose key the subtree of "Connections" lists at `at` (depth 1), its subkeys
// found by name as opening them would find them. The index after it.
std::size_t TakeRawConnection(const RegistrySubtree& keys, std::size_t at, TRawConnection& c) {
  c.name = keys.Name(at);
  c.main.Take(keys, at);
  bool inRest = false;  // the depth-2 key above the one at hand is "RestPeriods"
  std::size_t i = at + 1;
  for (; i < keys.KeyCount() && keys.Depth(i) > 1; ++i) {
    const std::string_view name = keys.Name(i);
    if (keys.Depth(i) == 3) {
      if (!inRest) continue;
      if (c.periodCount++ == 0) c.firstPeriod = i;
      c.periods = &keys;
      continue;
    }
    inRest = SameName(name, kRestPeriods);
    if (inRest) {
      c.restPresent = true;
    } else if (SameName(name, kContextVariables)) {
      c.context.Take(keys, i);
    } else {
      for (std::size_t a = 0; a < 3; ++a)
        if (SameName(name, kActionKeys[a])) c.actions[a].Take(keys, i);
    }
  }
  return i;
}

// Renames keys of the older naming ("Connection<n>") to the GUID text of their default value.
void RenameLegacyKeys(const TCheckedKey& connections, std::set<std::string, std::less<>>& refused,
                      std::set<std::string, std::less<>>& kept) {
  for (const auto& name : connections.SubKeyNames(kConnections)) {
    if (!HasLegacyName(name)) continue;
    std::optional<std::string> text;
    if (const auto k = connections.OpenSubIfAble(name, kReadAccess)) {
      TRawKey raw;
      try {
        if (raw.ReadIfAble(*k)) text = TKeyValues(raw).Text("");
      } catch (const TReadProblem&) {
        // reported when the connection is read
      }
    }
    // A default value that is no GUID would only move the problem to another name.
    if (!text || text->empty() || !IsGUIDText(*text)) {
      kept.insert(name);
      continue;
    }
    const long rc = connections.Raw().RenameSubKey(name, *text);
    if (rc == ERROR_SUCCESS) continue;
    refused.insert(name);
    const std::string where = std::string(kDorvaneSettingsKey) + "\\" + kConnections + "\\" + name;
    Problems().ReportOnce(where, fmt::format("{} ({}); the connection is left out",
                                             fmt::format(fmt::runtime(kRegCreateKeyFailed), *text),
                                             rc == ERROR_ALREADY_EXISTS ? "a key of that name exists"
                                                                        : RegistryErrorText(rc)));
  }
}

// Reads the tree inside the caller's transaction; renames first when asked to (and able to).
std::shared_ptr<TRawTree> ReadRawTree(bool rename) {
  auto tree = std::make_shared<TRawTree>();
  const auto main = TCheckedKey::Open(HKEY_LOCAL_MACHINE, kDorvaneSettingsKey, kReadAccess);
  if (!main) return tree;
  if (const auto common = main->OpenSubIfAble(kCommon, kReadAccess)) tree->common.Read(*common, kCommon);
  const auto connections = main->OpenSubIfAble(kConnections, rename ? kWriteAccess : kReadAccess);
  if (!connections) return tree;
  if (rename) RenameLegacyKeys(*connections, tree->refused, tree->kept);
  // One read of the whole subtree: opening and listing key by key costs several statements per
  // key, which a store of a thousand connections (eight keys each) feels.
  tree->read = connections->Subtree(kConnections, kConnectionsDepth);
  const RegistrySubtree& keys = tree->read;
  std::size_t count = 0;
  for (std::size_t i = 0; i < keys.KeyCount(); ++i) count += keys.Depth(i) == 1;
  tree->connections.reserve(count);
  for (std::size_t i = 0; i < keys.KeyCount();) {
    tree->connections.emplace_back();
    i = TakeRawConnection(keys, i, tree->connections.back());
  }
  return tree;
}

// ---------------------------------------------------------------------------------------------
// Writing

void PutDateTime(const TCheckedKey& k, std::string_view name, double value) {
  std::uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  k.Set(name, REG_BINARY, bytes);
}

void Put(const TCheckedKey& k, std::string_view name, const TStoredData& value) {
  switch (static_cast<TStoredType>(value.index())) {
    case TStoredType::stText: return k.SetString(name, std::get<std::string>(value));
    case TStoredType::stDword: return k.SetDword(name, std::get<std::int32_t>(value));
    case TStoredType::stQword: return k.SetQword(name, std::get<std::int64_t>(value));
  }
}

// ---------------------------------------------------------------------------------------------

struct TBaseline {
  TStoredImage image;
  TRewrittenParts values;
};

using TCommonValue = TStoredValue<IDorvane_Common_Settings, SP>;
using C = IDorvane_Common_Settings;

const TCommonValue kCommonValues[] = {
    PlainStoredValue<C, SP, &C::GetMainThreadIntervalMSec, &C::SetMainThreadIntervalMSec>(
        "MainThreadIntervalMSec", TStoredType::stDword, SP::cpMainThreadIntervalMSec, TStoredMissing::smKeep,
        DefaultNumber(15000)),
    PlainStoredValue<C, SP, &C::GetState, &C::SetState>("State", TStoredType::stQword, SP::cpMainThreadState,
                                                        TStoredMissing::smKeep, DefaultNumber(0)),
    {"ExtendedLogging", TStoredType::stDword, SP::cpExtendedLogging,
     [](const C& s) -> TStoredData { return std::int32_t{s.GetExtendedLogging() ? 1 : 0}; },
     [](C& s, const TStoredData& d) { s.SetExtendedLogging(std::get<std::int32_t>(d) != 0); },
     TStoredMissing::smKeep, DefaultNumber(0)},
};

std::span<const TCommonValue> CommonValues() { return kCommonValues; }

// The flags of the rows whose bits are set.
TConnectionItemChangedProperties FlagsOf(std::span<const TConnectionValue> rows, TPresence bits) {
  TConnectionItemChangedProperties flags;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (bits & (TPresence{1} << i)) flags.Include(rows[i].flag);
  return flags;
}

// Gives `s` the values of `rows` that `v` holds, and what a missing one means (a missing value's
// name in the problem is prefixed by `subkey` and a backslash, when given); the rows given a value.
template <typename Subject, typename Flag>
TPresence TakeValues(const TKeyValues& v, std::span<const TStoredValue<Subject, Flag>> rows, Subject& s,
                     std::string_view subkey = {}) {
  TPresence taken = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    std::optional<TStoredData> x = v.Get(r.name, r.type);
    if (!x) {
      if (r.missing == TStoredMissing::smKeep) continue;
      if (r.missing == TStoredMissing::smRequired) {
        const std::string name = subkey.empty() ? std::string(r.name) : fmt::format("{}\\{}", subkey, r.name);
        throw TReadProblem{fmt::format("value \"{}\" is missing", name), GermanValueName(name) + " fehlt"};
      }
      x = TStoredData{std::string()};
    }
    r.set(s, *x);
    taken |= TPresence{1} << i;
  }
  return taken;
}

// The values of `rows` that are missing from the image or differ from the baseline's (so a value
// another writer saved after this snapshot was read stays); creates the key on the first write.
template <typename Subject, typename Flag>
void PutChangedValues(std::optional<TCheckedKey>& key, const TCheckedKey& parent, const char* keyName,
                      std::span<const TStoredValue<Subject, Flag>> rows, TPresence present, const TStoredRow& now,
                      const TStoredRow* before) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((present & (TPresence{1} << i)) && before && (*before)[i] == now[i]) continue;
    if (!key) key = parent.CreateSub(keyName, kWriteAccess);
    Put(*key, rows[i].name, now[i]);
  }
}

class TDorvane_Common_Settings final : public IDorvane_Common_Settings {
 public:
  explicit TDorvane_Common_Settings(bool aReadOnly) : FReadOnly(aReadOnly) {
    for (const auto& r : CommonValues()) r.ApplyDefault(*this);
    FChangedProperties = {SP::cpConnections};
    FConnections = TConnectionsList::Create();
    FConnections->OnChanged = [this](TConnectionsList&) { ConnectionsChanged(); };
    Load();
  }

  ~TDorvane_Common_Settings() override {
    if (!FReadOnly && HasPendingChanges()) {
      try {
        Save();
      } catch (const std::exception& e) {
        Problems().Report(fmt::format("the export settings were not saved: {}", e.what()));
      } catch (...) {
        Problems().Report("the export settings were not saved");
      }
    }
    FConnections->OnChanged = nullptr;
  }

  TConnectionsList& GetConnections() override { return *FConnections; }
  std::int32_t GetMainThreadIntervalMSec() const override { return FMainThreadIntervalMSec; }
  void SetMainThreadIntervalMSec(std::int32_t value) override {
    if (value == FMainThreadIntervalMSec) return;
    FMainThreadIntervalMSec = value;
    FChangedProperties.Include(SP::cpMainThreadIntervalMSec);
  }
  std::int64_t GetState() const override { return FMainThreadState; }
  void SetState(std::int64_t value) override {
    if (value == FMainThreadState) return;
    FMainThreadState = value;
    FChangedProperties.Include(SP::cpMainThreadState);
  }
  bool GetMainThreadRunning() const override { return (FMainThreadState & kStateRunningBit) == kStateRunningBit; }
  TCommonSettingsChangedProperties GetChangedProperties() const override { return FChangedProperties; }
  void SetChangedProperties(TCommonSettingsChangedProperties value) override { FChangedProperties = value; }
  bool GetExtendedLogging() const override { return FExtendedLogging; }
  void SetExtendedLogging(bool value) override {
    if (value == FExtendedLogging) return;
    FExtendedLogging = value;
    FChangedProperties.Include(SP::cpExtendedLogging);
  }
  std::string GetLocalIPAddress() const override { return WiredAdapterAddressList().front(); }
  const std::vector<TSkippedConnection>& GetSkippedConnections() const override { return FSkippedConnections; }
  bool ReadOnly() const override { return FReadOnly; }
  void Save() override;

 private:
  // A connection handled by a save: the flags written, or its key gone (deleted by another writer).
  struct TSaved {
    IConnectionItem* item;
    TConnectionItemChangedProperties written;
    bool gone;
  };

  void ConnectionsChanged() { FChangedProperties.Include(SP::cpConnections); }
  void Load();
  void TakeTree(const TRawTree& tree);
  void TakeCommon(const TRawKey& raw);
  IConnectionItemPtr TakeConnection(const TRawConnection& raw);
  static void TakeActions(const TRawConnection& raw, IConnectionItem& c, TStoredImage& image);
  static void TakeRestPeriods(const TRawConnection& raw, IConnectionItem& c);
  bool HasPendingChanges() const;
  bool NeedsWrite(const IConnectionItem& c, const TBaseline* baseline) const;
  TCheckedKey OpenSettingsKeyForSave();
  TCommonSettingsChangedProperties SaveCommon(const TCheckedKey& main, bool known);
  std::set<std::string> DeleteRemovedConnections(const TCheckedKey& connections);
  std::optional<TSaved> SaveItem(const TCheckedKey& connections, const IConnectionItemPtr& item, bool known,
                                 const std::set<std::string>& deletedNow);
  void SaveConnection(const TCheckedKey& key, IConnectionItem& c, const TStoredImage& image,
                      const TBaseline* baseline, TConnectionItemChangedProperties& written);
  void AfterCommit(TCommonSettingsChangedProperties commonWritten, const std::set<std::string>& deletedNow,
                   const std::vector<TSaved>& saved, std::uint64_t counter);

  TCommonSettingsChangedProperties FChangedProperties;
  const bool FReadOnly;
  std::int32_t FMainThreadIntervalMSec = 0;
  std::shared_ptr<TConnectionsList> FConnections;
  std::int64_t FMainThreadState = 0;
  bool FExtendedLogging = false;

  // What the registry held when this snapshot last read or wrote it; valid while the hive's
  // change counter still shows FCounter.
  std::optional<std::uint64_t> FCounter;
  TPresence FCommonPresent = 0;                  // by row of the common values
  std::map<std::string, TBaseline> FBaselines;  // by connection key (GUID text); writable snapshots only
  std::set<TGUID> FLoadedGUIDs;                  // during the load only
  std::vector<TSkippedConnection> FSkippedConnections;
};

void TDorvane_Common_Settings::Load() {
  std::lock_guard<std::mutex> lock(SettingsLock());
  TStoredSecretBatch secrets;  // every new connection enciphers its default role and user
  TTreeCache& cache = TreeCache();
  const std::string hive = HiveFilePath(HKEY_LOCAL_MACHINE).string();
  std::shared_ptr<const TRawTree> tree;
  std::uint64_t counter = 0;
  bool rename = false;
  {
    RegistryTransaction txn(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
    counter = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
    if (cache.tree && cache.counter == counter && cache.hive == hive) {
      tree = cache.tree;
    } else {
      cache.tree.reset();  // before the new one is read: its memory serves that read
      tree = ReadRawTree(false);
    }
    // A tree read while the hive was read-only may still hold keys to rename.
    rename = tree->HasLegacyKeys() && !IsRegistryHiveReadOnly(HKEY_LOCAL_MACHINE);
  }
  if (rename) {
    // Keys of the older naming are renamed to their GUID in the same transaction as the read,
    // so no other process sees (or makes) a half-renamed tree.
    RegistryTransaction txn(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    tree = ReadRawTree(txn.IsWritable());
    counter = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
    txn.Commit();
  }
  cache = TTreeCache{hive, counter, tree};
  TakeTree(*tree);
  FCounter = counter;
}

void TDorvane_Common_Settings::TakeTree(const TRawTree& tree) {
  if (tree.common.present) TakeCommon(tree.common);
  FLoadedGUIDs.clear();
  FSkippedConnections.clear();
  for (const auto& raw : tree.connections) {
    const std::string_view name = raw.name;
    if (tree.refused.count(raw.name)) {
      FSkippedConnections.push_back({std::string(name), "der Schlüssel lässt sich nicht nach der GUID der Verbindung umbenennen"});
      continue;
    }
    const auto where = [&] { return std::string(kDorvaneSettingsKey) + "\\" + kConnections + "\\" + std::string(name); };
    try {
      FConnections->Add(TakeConnection(raw));
    } catch (const TReadProblem& p) {
      ReportOnce(where(), p.text + "; the connection is left out");
      FSkippedConnections.push_back({std::string(name), p.german});
    } catch (const EConvertError& e) {
      ReportOnce(where(), std::string(e.what()) + "; the connection is left out");
      FSkippedConnections.push_back({std::string(name), std::string("der Standardwert: ") + e.what()});
    }
  }
  FLoadedGUIDs.clear();
}

// A value of the wrong type keeps its default; the others are still read.
void TDorvane_Common_Settings::TakeCommon(const TRawKey& raw) {
  const TKeyValues v(raw);
  const std::string where = std::string(kDorvaneSettingsKey) + "\\" + kCommon;
  const auto flags = FChangedProperties;  // a value read is not a change
  FCommonPresent = v.Presence(CommonValues());
  for (const auto& r : CommonValues()) {
    try {
      TakeValues(v, std::span<const TCommonValue>(&r, 1), static_cast<IDorvane_Common_Settings&>(*this));
    } catch (const TReadProblem& p) {
      ReportOnce(where, p.text + "; the default is used");
    }
  }
  FChangedProperties = flags;
}

IConnectionItemPtr TDorvane_Common_Settings::TakeConnection(const TRawConnection& raw) {
  const TKeyValues v(raw.main);
  const auto guidText = v.Text("");
  if (!guidText || guidText->empty())
    throw TReadProblem{"the default value (the connection's GUID) is missing",
                       "der Standardwert (die GUID der Verbindung) fehlt"};

  IConnectionItemPtr c = TConnectionsList::NewItem();
  TBaseline baseline;
  TStoredImage& image = baseline.image;
  image.keyPresent = true;
  c->BeginUpdate();
  c->SetGUID(StringToGUID(*guidText));
  const std::string key = c->GetConnectionKey();
  // A save writes to the key named by the GUID: a connection read from a key of another name
  // would have its edits go to a key that is never read back (or be taken for deleted).
  if (!HasLegacyName(raw.name) && !SameName(raw.name, key))
    throw TReadProblem{fmt::format("the default value names the connection {}, not this key", key),
                       fmt::format("der Standardwert nennt die Verbindung {}, nicht diesen Schlüssel", key)};
  if (!FLoadedGUIDs.insert(c->GetGUID()).second)
    throw TReadProblem{fmt::format("another key already holds the connection {}", key),
                       fmt::format("ein anderer Schlüssel enthält schon die Verbindung {}", key)};
  image.defaultMatches = *guidText == key;
  image.mainPresent = v.Presence(ConnectionMainValues());
  // A value read is not a change, also when it equals the default (the setter then does nothing).
  TConnectionItemChangedProperties read =
      FlagsOf(ConnectionMainValues(), TakeValues(v, ConnectionMainValues(), *c));
  if (raw.context.present) {
    const TKeyValues cv(raw.context);
    image.contextKey = true;
    image.contextPresent = cv.Presence(ConnectionContextValues());
    read.Include(FlagsOf(ConnectionContextValues(), TakeValues(cv, ConnectionContextValues(), *c)));
  }
  TakeActions(raw, *c, image);
  if (raw.restPresent) {
    image.restKey = true;
    read.Include(CP::ciRestPeriods);
    TakeRestPeriods(raw, *c);
  }
  c->EndUpdate();
  auto flags = c->GetChangedProperties();
  flags.Exclude(read);
  c->SetChangedProperties(flags);
  // Only a save compares with the baseline: a read-only snapshot keeps none.
  if (!FReadOnly) {
    baseline.values = Capture(*c);
    FBaselines[key] = std::move(baseline);
  }
  return c;
}

void TDorvane_Common_Settings::TakeActions(const TRawConnection& raw, IConnectionItem& c, TStoredImage& image) {
  auto actions = Actions(c);
  for (std::size_t a = 0; a < 3; ++a) {
    if (!raw.actions[a].present) continue;
    const TKeyValues av(raw.actions[a]);
    image.actionKey[a] = true;
    image.actionPresent[a] = av.Presence(ActionValues());
    ITaskItem& t = *actions[a];
    t.BeginUpdate();
    try {
      TakeValues(av, ActionValues(), t, kActionKeys[a]);
    } catch (...) {
      t.EndUpdate();
      throw;
    }
    t.EndUpdate();
  }
}

void TDorvane_Common_Settings::TakeRestPeriods(const TRawConnection& raw, IConnectionItem& c) {
  for (std::size_t i = raw.firstPeriod; i < raw.firstPeriod + raw.periodCount; ++i) {
    TRawKey pk;
    pk.Take(*raw.periods, i);
    const TKeyValues pv(pk);
    // Named only when one is missing.
    const auto named = [&](std::string_view value) {
      return std::string(kRestPeriods) + "\\" + std::string(raw.periods->Name(i)) + "\\" + std::string(value);
    };
    const auto days = pv.Dword("Days");
    const auto begin = pv.DateTime("Begin");
    const auto end = pv.DateTime("End");
    if (!days) Required(days, named("Days"));
    if (!begin) Required(begin, named("Begin"));
    if (!end) Required(end, named("End"));
    auto p = c.GetRestPeriods().AddItem();
    p->SetDays(static_cast<std::uint8_t>(*days));
    p->SetStartTime(*begin);
    p->SetEndTime(*end);
  }
}

bool TDorvane_Common_Settings::NeedsWrite(const IConnectionItem& c, const TBaseline* baseline) const {
  if (!baseline || !baseline->image.Complete()) return true;
  // Only the flags that decide a write; the always-rewritten parts are compared by value.
  const TConnectionItemChangedProperties flags = c.GetChangedProperties();
  if (flags.Contains(CP::ciGUID)) return true;
  for (const auto& m : ConnectionMainValues())
    if (flags.Contains(m.flag)) return true;
  return !(Capture(c) == baseline->values);
}

bool TDorvane_Common_Settings::HasPendingChanges() const {
  if (!FChangedProperties.Empty() || !FConnections->DeletedConnections().empty()) return true;
  for (const auto& c : FConnections->Items()) {
    auto it = FBaselines.find(c->GetConnectionKey());
    if (NeedsWrite(*c, it == FBaselines.end() ? nullptr : &it->second)) return true;
  }
  return false;
}

void TDorvane_Common_Settings::SaveConnection(const TCheckedKey& key, IConnectionItem& c, const TStoredImage& image,
                                              const TBaseline* baseline,
                                              TConnectionItemChangedProperties& written) {
  const TConnectionItemChangedProperties flags = c.GetChangedProperties();
  if (!(image.defaultMatches && !flags.Contains(CP::ciGUID))) {
    key.SetString("", c.GetConnectionKey());
    written.Include(CP::ciGUID);
  }
  const auto mainValues = ConnectionMainValues();
  for (std::size_t i = 0; i < mainValues.size(); ++i) {
    if ((image.mainPresent & (TPresence{1} << i)) && !flags.Contains(mainValues[i].flag)) continue;
    Put(key, mainValues[i].name, mainValues[i].get(c));
    written.Include(mainValues[i].flag);
  }

  // The always-rewritten parts: only what is missing or what this snapshot changed.
  const TRewrittenParts now = Capture(c);
  {
    std::optional<TCheckedKey> sub;
    PutChangedValues(sub, key, kContextVariables, ConnectionContextValues(),
                     image.contextKey ? image.contextPresent : 0, now.context,
                     baseline ? &baseline->values.context : nullptr);
    if (!image.contextKey && !sub) key.CreateSub(kContextVariables, kWriteAccess);
  }
  for (std::size_t a = 0; a < 3; ++a) {
    std::optional<TCheckedKey> ak;
    PutChangedValues(ak, key, kActionKeys[a], ActionValues(), image.actionKey[a] ? image.actionPresent[a] : 0,
                     now.actions[a], baseline ? &baseline->values.actions[a] : nullptr);
  }
  if (!image.restKey || !baseline || !(baseline->values.periods == now.periods)) {
    key.DeleteSubTree(kRestPeriods);
    const TCheckedKey rest = key.CreateSub(kRestPeriods, kWriteAccess);
    for (std::size_t i = 0; i < now.periods.size(); ++i) {
      const TCheckedKey pk = rest.CreateSub(fmt::format("RestPeriod{}", i), kWriteAccess);
      pk.SetDword("Days", now.periods[i].days);
      PutDateTime(pk, "Begin", now.periods[i].start);
      PutDateTime(pk, "End", now.periods[i].end);
    }
    written.Include(CP::ciRestPeriods);
  }
}

TCheckedKey TDorvane_Common_Settings::OpenSettingsKeyForSave() {
  RegistryKey root;
  RegistryKey main;
  long rc = RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, kWriteAccess, root);
  if (rc == ERROR_SUCCESS) rc = root.CreateSubKey(kDorvaneSettingsKey, kWriteAccess, main);
  if (rc != ERROR_SUCCESS) {
    const std::string problem = LastRegistryProblem();
    EQuorDorvaneException::RaiseException("The export settings cannot be saved: {}",
                                          problem.empty() ? RegistryErrorText(rc) : problem);
  }
  return TCheckedKey(std::move(main));
}

// The common values that are flagged or missing (`known`: the registry still holds what this
// snapshot last read or wrote); the flags of those written.
TCommonSettingsChangedProperties TDorvane_Common_Settings::SaveCommon(const TCheckedKey& main, bool known) {
  const TCheckedKey common = main.CreateSub(kCommon, kWriteAccess);
  TPresence present = FCommonPresent;
  if (!known) {
    TRawKey raw;
    raw.Read(common, kCommon);
    present = TKeyValues(raw).Presence(CommonValues());
  }
  TCommonSettingsChangedProperties written;
  const auto rows = CommonValues();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((present & (TPresence{1} << i)) && !FChangedProperties.Contains(rows[i].flag)) continue;
    Put(common, rows[i].name, rows[i].get(*this));
    written.Include(rows[i].flag);
  }
  return written;
}

std::set<std::string> TDorvane_Common_Settings::DeleteRemovedConnections(const TCheckedKey& connections) {
  std::set<std::string> deletedNow;
  for (const auto& name : FConnections->DeletedConnections()) {
    connections.DeleteSubTree(name);
    deletedNow.insert(name);
  }
  return deletedNow;
}

// One connection of the snapshot; nothing when it needs no write.
std::optional<TDorvane_Common_Settings::TSaved> TDorvane_Common_Settings::SaveItem(
    const TCheckedKey& connections, const IConnectionItemPtr& item, bool known,
    const std::set<std::string>& deletedNow) {
  const std::string keyName = item->GetConnectionKey();
  auto it = FBaselines.find(keyName);
  const TBaseline* baseline = (it == FBaselines.end() || deletedNow.count(keyName)) ? nullptr : &it->second;
  if (known && baseline && !baseline->image.keyPresent) return std::nullopt;  // deleted by another writer
  if (known && !NeedsWrite(*item, baseline)) return std::nullopt;
  TCheckedKey key;
  TStoredImage image;
  if (baseline) {
    // Loaded from the registry: a key another writer has deleted since is not brought back.
    auto opened = connections.OpenSub(keyName, kWriteAccess);
    if (!opened) return TSaved{item.get(), {}, true};
    key = std::move(*opened);
    image = known ? baseline->image : ReadImage(key, keyName);
  } else {
    key = connections.CreateSub(keyName, kWriteAccess);
    image = ReadImage(key, keyName);
  }
  TConnectionItemChangedProperties written;
  SaveConnection(key, *item, image, baseline, written);
  return TSaved{item.get(), written, false};
}

void TDorvane_Common_Settings::Save() {
  if (FReadOnly) return;
  std::lock_guard<std::mutex> lock(SettingsLock());
  RegistryTransaction txn(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  if (!txn.IsWritable())
    EQuorDorvaneException::RaiseException("The export settings cannot be saved: {}", RegistryErrorText(ERROR_ACCESS_DENIED));
  const TCheckedKey main = OpenSettingsKeyForSave();
  // Unchanged counter: the registry still holds exactly what this snapshot read or wrote.
  const bool known = FCounter && *FCounter == RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  const TCommonSettingsChangedProperties commonWritten = SaveCommon(main, known);
  const TCheckedKey connections = main.CreateSub(kConnections, kWriteAccess);
  const std::set<std::string> deletedNow = DeleteRemovedConnections(connections);
  std::vector<TSaved> saved;
  for (const auto& item : FConnections->Items())
    if (auto s = SaveItem(connections, item, known, deletedNow)) saved.push_back(*s);
  const std::uint64_t counter = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  txn.Commit();
  AfterCommit(commonWritten, deletedNow, saved, counter);
}

// Committed: now the flags of what was written go, and the registry is known again.
void TDorvane_Common_Settings::AfterCommit(TCommonSettingsChangedProperties commonWritten,
                                           const std::set<std::string>& deletedNow,
                                           const std::vector<TSaved>& saved, std::uint64_t counter) {
  for (const auto& r : CommonValues())
    if (commonWritten.Contains(r.flag)) FChangedProperties.Exclude(r.flag);
  FChangedProperties.Exclude(SP::cpConnections);
  FCommonPresent = AllOf(CommonValues());
  for (const auto& name : deletedNow) FBaselines.erase(name);
  FConnections->ClearDeletedConnections();
  for (const auto& d : saved) {
    const std::string keyName = d.item->GetConnectionKey();
    if (d.gone) {
      FBaselines[keyName].image.keyPresent = false;
      continue;
    }
    auto flags = d.item->GetChangedProperties();
    flags.Exclude(d.written);
    d.item->SetChangedProperties(flags);
    FBaselines[keyName] = TBaseline{TStoredImage::AllPresent(), Capture(*d.item)};
  }
  FCounter = counter;
}

}  // namespace

void GetCommonSettings(IDorvane_Common_SettingsPtr& settings, bool aReadOnly) {
  settings = std::make_shared<TDorvane_Common_Settings>(aReadOnly);
}

IDorvane_Common_SettingsPtr GetCommonSettings(bool aReadOnly) {
  return std::make_shared<TDorvane_Common_Settings>(aReadOnly);
}

void ClearLeftOutConnectionStateBits(const TGUID& aGUID, std::int64_t aBits) {
  std::lock_guard<std::mutex> guard(SettingsLock());
  RegistryTransaction txn(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  const std::string path = std::string(kDorvaneSettingsKey) + "\\" + kConnections + "\\" + plat::GUIDToString(aGUID);
  const auto key = TCheckedKey::Open(HKEY_LOCAL_MACHINE, path, kWriteAccess);
  if (!key) return;  // deleted: nothing to mark
  const auto state = key->Value("State");
  // A State of another type is a problem of its own, reported where it is read.
  if (!state || state->type != REG_QWORD || state->data.size() != 8) return;
  std::int64_t value = 0;
  std::memcpy(&value, state->data.data(), 8);
  if ((value & aBits) == 0) return;
  key->SetQword("State", value & ~aBits);
  txn.Commit();
}

std::unique_ptr<TRegistry> CreateSettingsRegistry(bool aReadOnly) {
  auto reg = std::make_unique<TRegistry>(aReadOnly ? kReadAccess : kWriteAccess);
  reg->SetRootKey(HKEY_LOCAL_MACHINE);
  return reg;
}

void SetDorvaneSettingsProblemReporter(std::function<void(const std::string&)> aReporter) {
  Problems().SetReporter(std::move(aReporter));
}

}  // namespace quor
