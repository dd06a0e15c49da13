/*
 * Ties each stored setting of a connection or an action to the model's getter and setter, along
 * with its stored type, change flag, missing-value rule and default. Compile-time helpers build
 * most rows from a pair of member functions; rows whose model type differs from the stored type
 * bring their own conversions. Callers get the tables as spans and walk them row by row. A default
 * passes through StoredDefault, which puts it into the variant alternative the row's setter
 * expects, and ApplyConnectionDefaults does this for both connection tables.
 */
#include "export_service/connection_values.h"

#include "export_service/stored_secret.h"

namespace quor {

using CP = TConnectionItemChangedProperty;
using enum TStoredType;
using enum TStoredMissing;

namespace {

// Get has to return a std::string: its return type decides which variant alternative the row's
// setter takes out, and a variant holding another one throws std::bad_variant_access. Unless a row
// says otherwise, a missing value leaves the model's value alone.
template <auto Get, auto Set>
constexpr TConnectionValue Text(const char* name, CP flag, TStoredDefault def, TStoredMissing missing = smKeep) {
  return PlainStoredValue<IConnectionItem, CP, Get, Set>(name, stText, flag, missing, def);
}

// Get has to return std::int32_t. A 64-bit getter would still compile, but would then produce and
// expect the alternative that belongs to stQword.
template <auto Get, auto Set>
constexpr TConnectionValue Dword(const char* name, CP flag, TStoredDefault def) {
  return PlainStoredValue<IConnectionItem, CP, Get, Set>(name, stDword, flag, smKeep, def);
}

using C = IConnectionItem;

// Three rows convert between model and store. NoDBTriggers is stored as 1 or 0, and a number other
// than 0 reads back as true. An event id of -1 goes out as the 64-bit -1 and is cut back to 32
// bits on the way in. Event types travel as text. Each setter reads the alternative of its row's
// type, so a changed type needs both lambdas changed with it.
const TConnectionValue kMainValues[] = {
    // The name reads back as the GUID text when none is set, and is stored so.
    Text<&C::GetName, &C::SetName>("ConnectionName", CP::ciConnectionName, DefaultText("")),
    Text<&C::GetDatabaseFileName, &C::SetDatabaseFileName>("DatabaseName", CP::ciDatabaseName, DefaultText("")),
    Text<&C::GetServerName, &C::SetServerName>("ServerName", CP::ciServerName, DefaultText("127.0.0.1")),
    Text<&C::GetEncodedUserName, &C::SetEncodedUserName>("AccessTokenA", CP::ciUserName, DefaultSecret("")),
    Text<&C::GetEncodedPassword, &C::SetEncodedPassword>("AccessTokenB", CP::ciPassword, DefaultSecret("")),
    Text<&C::GetEncodedRole, &C::SetEncodedRole>("AccessTokenC", CP::ciRole, DefaultSecret("VTR")),
    {"NoDBTriggers", stDword, CP::ciNoDBTriggers,
     [](const C& c) -> TStoredData { return std::int32_t{c.GetNoDBTriggers() ? 1 : 0}; },
     [](C& c, const TStoredData& d) { c.SetNoDBTriggers(std::get<std::int32_t>(d) != 0); }, smKeep,
     DefaultNumber(1)},
    Text<&C::GetCharacterSet, &C::SetCharacterSet>("CharacterSet", CP::ciCharacterSet, DefaultText("iSO8859_1")),
    Dword<&C::GetLockCount, &C::SetLockCount>("LockCount", CP::ciLockCount, DefaultNumber(0)),
    PlainStoredValue<C, CP, &C::GetState, &C::SetState>("State", stQword, CP::ciState, smKeep, DefaultNumber(0)),
    Dword<&C::GetExportIntervalMinutes, &C::SetExportIntervalMinutes>("ExportIntervalMinutes",
                                                                      CP::ciExportIntervalMinutes, DefaultNumber(120)),
    Text<&C::GetExportTriggerSource, &C::SetExportTriggerSource>("ExportTriggerSource", CP::ciExportTriggerSource,
                                                                 DefaultText("")),
    // A 32-bit id kept in a REG_QWORD, sign-extended.
    {"ExportTriggerEventID", stQword, CP::ciExportTriggerEventID,
     [](const C& c) -> TStoredData { return std::int64_t{c.GetExportTriggerEventID()}; },
     [](C& c, const TStoredData& d) { c.SetExportTriggerEventID(static_cast<std::int32_t>(std::get<std::int64_t>(d))); },
     smKeep, DefaultNumber(-1)},
    {"ExportTriggerEventTypes", stText, CP::ciExportTriggerEventTypes,
     [](const C& c) -> TStoredData { return EventTypesToText(c.GetExportTriggerEventTypes()); },
     [](C& c, const TStoredData& d) { c.SetExportTriggerEventTypes(EventTypesFromText(std::get<std::string>(d))); },
     smKeep, DefaultText("")},
};

// Missing ones read as empty texts, as the settings have always done.
const TConnectionValue kContextValues[] = {
    Text<&C::GetDidavaExportPath, &C::SetDidavaExportPath>("DidavaExportPath", CP::ciDidavaExportPath,
                                                           DefaultText(""), smEmpty),
    Text<&C::GetDidavaExportEncodedUser, &C::SetDidavaExportEncodedUser>(
        "DidavaExportUserName", CP::ciDidavaExportUser, DefaultSecret("SYSDBA"), smEmpty),
    // Unlike the user, an unset password is held as an empty text, not as an enciphered one.
    Text<&C::GetDidavaExportEncodedPassword, &C::SetDidavaExportEncodedPassword>(
        "DidavaExportUserPassword", CP::ciDidavaExportPassword, DefaultText(""), smEmpty),
    Text<&C::GetDidavaExportSubFolder, &C::SetDidavaExportSubFolder>("DidavaExportSubfolder",
                                                                     CP::ciDidavaExportSubFolder,
                                                                     DefaultText("didava"), smEmpty),
    Text<&C::GetDidavaExportDBFileName, &C::SetDidavaExportDBFileName>("DidavaExportDbFilename",
                                                                       CP::ciDidavaExportDBFileName,
                                                                       DefaultText("*.didava"), smEmpty),
    Text<&C::GetDidavaExportCharacterSet, &C::SetDidavaExportCharacterSet>(
        "DidavaExportCharacterSet", CP::ciDidavaExportCharacterSet, DefaultText("ISO8859_1 COLLATION ISO8859_1"),
        smEmpty),
};

// The action kinds hold their own defaults (their event ids differ).
template <auto Get, auto Set>
constexpr TActionValue Action(const char* name, TStoredType type, TStoredMissing missing) {
  // An empty TStoredDefault has the kind None, for which ApplyDefault leaves the action untouched.
  return PlainStoredValue<ITaskItem, TNoFlag, Get, Set>(name, type, TNoFlag{}, missing, TStoredDefault{});
}

// A missing text empties its field, but a missing number makes the action's entry unreadable,
// since no default could stand in for it. The names are looked up in the store as spelled here,
// "EventCategorie" included, so renaming one loses the settings already stored.
const TActionValue kActionValues[] = {
    Action<&ITaskItem::GetFileName, &ITaskItem::SetFileName>("ProgramOrScript", stText, smEmpty),
    Action<&ITaskItem::GetArguments, &ITaskItem::SetArguments>("Arguments", stText, smEmpty),
    Action<&ITaskItem::GetDirectory, &ITaskItem::SetDirectory>("Directory", stText, smEmpty),
    Action<&ITaskItem::GetVerb, &ITaskItem::SetVerb>("Verb", stText, smEmpty),
    Action<&ITaskItem::GetEventID, &ITaskItem::SetEventID>("EventID", stDword, smRequired),
    Action<&ITaskItem::GetEventCategory, &ITaskItem::SetEventCategory>("EventCategorie", stDword, smRequired),
};

}  // namespace

// The alternative returned has to fit the type, because the setter takes it out by type.
// DefaultNumber(120) on a stDword row gives a std::int32_t of 120, while DefaultNumber(0) on the
// stQword row State gives a std::int64_t of 0.
TStoredData StoredDefault(TStoredType type, const TStoredDefault& def) {
  switch (type) {
    case stText:
      return def.kind == TStoredDefault::Kind::SecretText ? EncipherStoredSecret(def.text) : std::string(def.text);
    case stDword: return static_cast<std::int32_t>(def.number);
    case stQword: return def.number;
  }
  // Reached only for a type outside the enumeration; the result is then an empty string, the
  // variant's first alternative.
  return {};
}

// The spans refer to arrays with static storage, so a caller may keep them.
std::span<const TConnectionValue> ConnectionMainValues() { return kMainValues; }
std::span<const TConnectionValue> ConnectionContextValues() { return kContextValues; }
std::span<const TActionValue> ActionValues() { return kActionValues; }

// Overwrites what the item holds wherever a row has a default, so it belongs before loading, not
// after it.
void ApplyConnectionDefaults(IConnectionItem& aItem) {
  for (const auto& v : kMainValues) v.ApplyDefault(aItem);
  for (const auto& v : kContextValues) v.ApplyDefault(aItem);
}

}  // namespace quor
