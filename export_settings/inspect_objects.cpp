/*
 * Turns the stored settings of the service and of one connection into named, typed rows that a
 * property inspector can show and edit. Simple values are edited in copies: a row calls a setter,
 * the setter checks the value, stores it and marks it in FChangedValues, and Apply later writes
 * just the marked values to the settings object. The destructors call Apply too, so dropping an
 * object commits its pending edits. Rows of the three actions are different and write straight to
 * the task item. Rows hold plain pointers to the objects here and must not be used after them.
 */
#include "export_settings/inspect_objects.h"

#include "export_service/stored_secret.h"
#include "platform/ansi_codepage.h"
#include "platform/guid.h"
#include "platform/thread.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace quor {

using ui::TInspectorKind;
using ui::TInspectorProperties;
using ui::TInspectorProperty;
using ui::TInspectorValue;

// Used twice: by the setter for values below 1 and by the row for values beyond 32 bits, so both
// mistakes give the same message.
const char* const kMainThreadIntervalRange =
    "Das Intervall muss zwischen 1 und 2147483647 Millisekunden liegen (0 oder weniger würde die Überwachung "
    "aller Verbindungen anhalten).";

namespace {

// Firebird's built-in administrator role. LoginAsDBAdmin is true for exactly this text, compared
// with regard to case.
const char* const kRoleAdmin = "RDB$ADMIN";
// Written when LoginAsDBAdmin is switched off. A connection with some other role also reads as
// false and keeps that role until the switch is changed.
const char* const kRoleDefault = "VTR";

// The inspector hands integers over as 64 bits; the rows hold 32. Beyond 32 bits, a row with a
// range text of its own tells that, else the 32-bit range is named.
std::int32_t ToInt32(const TInspectorValue& v, const char* rangeText) {
  const std::int64_t i = ui::InspectorInt(v);
  // Checked before the cast, which would otherwise cut the value silently: 4294967296 would arrive
  // as 0.
  if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
    if (rangeText) throw EQuorDorvaneException(rangeText);
    EQuorDorvaneException::RaiseException("Der Wert {} liegt außerhalb von -2147483648 bis 2147483647.", i);
  }
  return static_cast<std::int32_t>(i);
}

// Wraps a pair of 32-bit accessors into a row. With an empty set function, p.Set stays empty and
// the row offers no way to write. The getter runs when the inspector asks, so the row shows the
// current value and not the one at the time it was built.
TInspectorProperty IntRow(std::string name, std::function<std::int32_t()> get, std::function<void(std::int32_t)> set,
                          const char* rangeText = nullptr) {
  TInspectorProperty p;
  p.Name = std::move(name);
  p.Kind = TInspectorKind::Integer;
  p.Get = [get] { return TInspectorValue(std::int64_t{get()}); };
  // The range text is captured as a pointer, not copied, so it has to be a string that outlives
  // the row, such as a constant.
  if (set) p.Set = [set, rangeText](const TInspectorValue& v) { set(ToInt32(v, rangeText)); };
  return p;
}

// A null setter is how ServerName and ConnectionKey become rows without a way to write.
TInspectorProperty StringRow(std::string name, std::function<std::string()> get,
                             std::function<void(const std::string&)> set) {
  TInspectorProperty p;
  p.Name = std::move(name);
  p.Kind = TInspectorKind::String;
  p.Get = [get] { return TInspectorValue(get()); };
  if (set) p.Set = [set](const TInspectorValue& v) { set(ui::InspectorString(v)); };
  return p;
}

TInspectorProperty BoolRow(std::string name, std::function<bool()> get, std::function<void(bool)> set) {
  TInspectorProperty p;
  p.Name = std::move(name);
  p.Kind = TInspectorKind::Boolean;
  p.Get = [get] { return TInspectorValue(get()); };
  if (set) p.Set = [set](const TInspectorValue& v) { set(ui::InspectorBool(v)); };
  return p;
}

// The group has no value of its own, so Get returns an empty one and the content comes from
// Children, which builds the rows anew on each call. The pointer g is not owned, must not be null
// and must stay valid as long as the row is used.
TInspectorProperty GroupRow(std::string name, std::string typeName, TConnectionInspectObject::TInspectGroupObject* g) {
  TInspectorProperty p;
  p.Name = std::move(name);
  p.Kind = TInspectorKind::Group;
  p.TypeName = std::move(typeName);
  p.Get = [] { return TInspectorValue(); };
  p.Children = [g] { return g->Properties(); };
  return p;
}

// Credentials are enciphered from their Windows-1252 bytes, the code page the stored values and
// the connection files share: a character outside it cannot be stored, so the row refuses it as
// it is entered, naming the row (and, unless the row is a password, the character).
void CheckCredentialText(const char* row, const std::string& value) {
  // For "Łuk" in the row UserName the miss covers the two UTF-8 bytes of the first letter, and the
  // message shows "Ł" with U+0141.
  const std::optional<plat::TWindows1252Miss> miss = plat::FindWindows1252Miss(value);
  if (!miss) return;
  const char* const kWhy =
      "Benutzernamen und Kennwörter dürfen nur Zeichen des Zeichensatzes Windows-1252 (westeuropäisch) enthalten.";
  // The position form is used for password rows, so that no part of a password appears in a
  // message, and also where the miss has no character to name. The index counts from 0, the
  // message from 1: index 2 is reported as the 3rd character.
  if (miss->character && !IsPasswordProperty(row))
    EQuorDorvaneException::RaiseException("„{}“: Das Zeichen „{}“ (U+{:04X}) kann nicht gespeichert werden. {}", row,
                                          value.substr(miss->at, miss->end - miss->at),
                                          static_cast<std::uint32_t>(*miss->character), kWhy);
  EQuorDorvaneException::RaiseException("„{}“: Das {}. Zeichen kann nicht gespeichert werden. {}", row, miss->index + 1,
                                        kWhy);
}

}  // namespace

// Compares without regard to case, so the row names "Password" and "DidavaExportUserPassword" both
// match. CheckCredentialText depends on this list: a new password row whose name is missing here
// would have its refused character shown in the message.
bool IsPasswordProperty(const std::string& aName) {
  std::string upper = aName;
  // The parameter is an unsigned char because std::toupper is undefined for negative values, which
  // bytes of UTF-8 text can be where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  return upper == "PASSWORD" || upper == "DATABASEPASSWORD" || upper == "DIDAVAEXPORTUSERPASSWORD";
}

// ---------------------------------------------------------------------------------------------
// TExtendedSettingsInspectObject

TExtendedSettingsInspectObject::TExtendedSettingsInspectObject(IDorvane_Common_SettingsPtr aCommonSettings)
    : FCommonSettings(std::move(aCommonSettings)) {
  // Without settings the object stays usable: the fields keep their initial values and Apply does
  // nothing.
  if (!FCommonSettings) return;
  FMainThreadIntervalMSec = FCommonSettings->GetMainThreadIntervalMSec();
  FExtendedLogging = FCommonSettings->GetExtendedLogging();
}

// An exception must not leave a destructor, as that would end the program; it is reported instead.
// Call Apply directly where the caller has to learn of a failure.
TExtendedSettingsInspectObject::~TExtendedSettingsInspectObject() {
  try {
    Apply();
  } catch (...) {
    plat::ReportThreadException("TExtendedSettingsInspectObject", std::current_exception());
  }
}

void TExtendedSettingsInspectObject::SetMainThreadIntervalMSec(std::int32_t value) {
  // Tested before the comparison, so a stored 0 is refused as well when it is entered again.
  if (value < 1) throw EQuorDorvaneException(kMainThreadIntervalRange);
  if (value == FMainThreadIntervalMSec) return;
  FMainThreadIntervalMSec = value;
  // The flag records that an edit took place, not that the value differs from the stored one: 1000
  // changed to 2000 and back to 1000 is still written by Apply.
  FChangedValues.Include(TObjChangedValue::cvMainThreadIntervalMSec);
}

void TExtendedSettingsInspectObject::SetExtendedLogging(bool value) {
  if (value == FExtendedLogging) return;
  FExtendedLogging = value;
  FChangedValues.Include(TObjChangedValue::cvExtendedLogging);
}

// Hands the edits to the settings object but does not call Save on it.
void TExtendedSettingsInspectObject::Apply() {
  if (!FCommonSettings || FChangedValues.Empty()) return;
  if (FChangedValues.Contains(TObjChangedValue::cvMainThreadIntervalMSec))
    FCommonSettings->SetMainThreadIntervalMSec(FMainThreadIntervalMSec);
  if (FChangedValues.Contains(TObjChangedValue::cvExtendedLogging))
    FCommonSettings->SetExtendedLogging(FExtendedLogging);
  // Cleared after both writes: if one of them throws, the flags stay and the next Apply writes
  // both again.
  FChangedValues.Clear();
}

// Offers the interval alone. Extended logging has no row and is changed through
// SetExtendedLogging.
TInspectorProperties TExtendedSettingsInspectObject::Properties() {
  return {IntRow(
      "MainThreadIntervalMSec", [this] { return FMainThreadIntervalMSec; },
      [this](std::int32_t v) { SetMainThreadIntervalMSec(v); }, kMainThreadIntervalRange)};
}

// ---------------------------------------------------------------------------------------------
// Group objects

TInspectorProperties TConnectionInspectObject::TInspectGroupObject::Properties() {
  // The common rows come first, then AddProperties lets the concrete group append its own. Name
  // and Tag live in the group object only: editing them sets no flag, and Apply does not write
  // them to the connection.
  TInspectorProperties list;
  list.push_back(StringRow("Name", [this] { return FName; }, [this](const std::string& v) { FName = v; }));
  list.push_back(IntRow(
      "Tag", [this] { return static_cast<std::int32_t>(FTag); }, [this](std::int32_t v) { FTag = v; }));
  AddProperties(list);
  return list;
}

void TConnectionInspectObject::TDatabaseObject::AddProperties(TInspectorProperties& list) {
  // The lambdas capture the owner and not this local name, so they stay valid after the method
  // returns, for as long as the owner lives.
  TConnectionInspectObject& o = FOwner;
  // Shown without a setter, although the owner has SetDatabaseServerName for other callers.
  list.push_back(StringRow("ServerName", [&o] { return o.GetDatabaseServerName(); }, nullptr));
  list.push_back(StringRow(
      "FileName", [&o] { return o.GetDatabaseFileName(); }, [&o](const std::string& v) { o.SetDatabaseFileName(v); }));
  // The owner's setters for UserName and Password refuse text outside Windows-1252 by an
  // exception, which reaches the inspector through the row's Set.
  list.push_back(StringRow(
      "UserName", [&o] { return o.GetDatabaseUserName(); }, [&o](const std::string& v) { o.SetDatabaseUserName(v); }));
  list.push_back(StringRow(
      "Password", [&o] { return o.GetDatabasePassword(); }, [&o](const std::string& v) { o.SetDatabasePassword(v); }));
  list.push_back(StringRow(
      "CharacterSet", [&o] { return o.GetDatabaseCharacterSet(); },
      [&o](const std::string& v) { o.SetDatabaseCharacterSet(v); }));
  // A switch in place of the role name: the owner turns it into one of the two role constants when
  // it applies the edits.
  list.push_back(BoolRow(
      "LoginAsDBAdmin", [&o] { return o.GetDatabaseLoginAsDBAdmin(); }, [&o](bool v) { o.SetDatabaseLoginAsDBAdmin(v); }));
  list.push_back(BoolRow(
      "NoDBTriggers", [&o] { return o.GetDatabaseNoDBTriggers(); }, [&o](bool v) { o.SetDatabaseNoDBTriggers(v); }));
}

void TConnectionInspectObject::TTaskObject::AddProperties(TInspectorProperties& list) {
  // These rows bypass the copies of the owner: an edit reaches the task item at once, sets no flag
  // and does not call OnChanged. A caller who waits for OnChanged to learn of edits does not hear
  // of these. The plain pointer is valid as long as this group object holds FTask.
  ITaskItem* t = FTask.get();
  list.push_back(StringRow(
      "RunProgramOrScript", [t] { return t->GetFileName(); }, [t](const std::string& v) { t->SetFileName(v); }));
  list.push_back(StringRow(
      "RunArguments", [t] { return t->GetArguments(); }, [t](const std::string& v) { t->SetArguments(v); }));
  list.push_back(StringRow(
      "RunDirectory", [t] { return t->GetDirectory(); }, [t](const std::string& v) { t->SetDirectory(v); }));
  // No range text is given, so 2147483648 is refused with the message that names the value and the
  // 32-bit limits.
  list.push_back(IntRow("EventID", [t] { return t->GetEventID(); }, [t](std::int32_t v) { t->SetEventID(v); }));
}

void TConnectionInspectObject::TDidavaContextVarsObject::AddProperties(TInspectorProperties& list) {
  // Like the database group, this one holds no values: reads and edits go through the owner, which
  // keeps the copies and the change flags.
  TConnectionInspectObject& o = FOwner;
  list.push_back(StringRow(
      "DidavaExportPath", [&o] { return o.GetDidavaExportPath(); },
      [&o](const std::string& v) { o.SetDidavaExportPath(v); }));
  // User name and password of the export pass the same Windows-1252 check as the database login.
  // The message names the row as it is spelled here, so a renamed row needs the same change in the
  // owner's setter.
  list.push_back(StringRow(
      "DidavaExportUserName", [&o] { return o.GetDidavaExportUserName(); },
      [&o](const std::string& v) { o.SetDidavaExportUserName(v); }));
  list.push_back(StringRow(
      "DidavaExportUserPassword", [&o] { return o.GetDidavaExportUserPassword(); },
      [&o](const std::string& v) { o.SetDidavaExportUserPassword(v); }));
  list.push_back(StringRow(
      "DidavaExportSubfolder", [&o] { return o.GetDidavaExportSubfolder(); },
      [&o](const std::string& v) { o.SetDidavaExportSubfolder(v); }));
  list.push_back(StringRow(
      "DidavaExportDBFilename", [&o] { return o.GetDidavaExportDbFileName(); },
      [&o](const std::string& v) { o.SetDidavaExportDbFileName(v); }));
  list.push_back(StringRow(
      "DidavaExportCharacterSet", [&o] { return o.GetDidavaExportCharacterSet(); },
      [&o](const std::string& v) { o.SetDidavaExportCharacterSet(v); }));
}

// ---------------------------------------------------------------------------------------------
// TConnectionInspectObject

TConnectionInspectObject::TConnectionInspectObject(IConnectionItemPtr aConnection)
    : FConnection(std::move(aConnection)) {
  // The connection must not be null; it is dereferenced without a test. The copies made below are
  // a snapshot: later changes of the item by others do not show up in the rows.
  const IConnectionItem& c = *FConnection;
  FIndex = c.GetIndex();
  FGUID = plat::GUIDToString(c.GetGUID());
  FName = c.GetName();
  FDatabaseFileName = c.GetDatabaseFileName();
  FDatabaseNoDBTriggers = c.GetNoDBTriggers();
  FServerName = c.GetServerName();
  FUserName = c.GetUserName();
  FPassword = c.GetPassword();
  FCharacterSet = c.GetCharacterSet();
  // The role is reduced to a yes or no. Its original text is not kept, so switching on and off
  // again ends with the default role.
  FLoginAsDBAdmin = c.GetRole() == kRoleAdmin;
  // Lock count and state, like index, GUID and connection key, are copies for reading; Apply does
  // not write them back.
  FLockCount = c.GetLockCount();
  FState = c.GetState();
  FConnectionKey = c.GetConnectionKey();
  FDidavaExportPath = c.GetDidavaExportPath();
  FDidavaExportUserName = c.GetDidavaExportUser();
  FDidavaExportUserPassword = c.GetDidavaExportPassword();
  FDidavaExportSubfolder = c.GetDidavaExportSubFolder();
  FDidavaExportDbFileName = c.GetDidavaExportDBFileName();
  FDidavaExportCharacterSet = c.GetDidavaExportCharacterSet();
  FExportIntervalMinutes = c.GetExportIntervalMinutes();
  FExportTriggerSource = c.GetExportTriggerSource();
  FExportTriggerEventID = c.GetExportTriggerEventID();
  FExportTriggerEventTypes = c.GetExportTriggerEventTypes();
  // A list of its own, so that editing the periods leaves the connection alone until Apply.
  FRestPeriods = std::make_unique<TRestingTime_List>();
  FRestPeriods->Assign(c.GetRestPeriods());
  // The database and context variable groups get a reference to this object and read it through
  // its getters, so they must not outlive it. The three task groups get the connection's task
  // items themselves instead of copies.
  FDatabaseObject = std::make_unique<TDatabaseObject>(*this);
  FRunOnStartExportObject = std::make_unique<TTaskObject>(c.GetRunOnStartExport());
  FRunOnSuccessObject = std::make_unique<TTaskObject>(c.GetRunOnSuccess());
  FRunOnFailureObject = std::make_unique<TTaskObject>(c.GetRunOnFailure());
  FDidavaContextVarsObject = std::make_unique<TDidavaContextVarsObject>(*this);
}

// Pending edits are committed here even if nobody called Apply; after a successful Apply the flags
// are empty and this call does nothing.
TConnectionInspectObject::~TConnectionInspectObject() {
  try {
    Apply();
  } catch (...) {
    plat::ReportThreadException("TConnectionInspectObject", std::current_exception());
  }
}

void TConnectionInspectObject::Changed() {
  // The callback is optional; without one, edits are just collected.
  if (OnChanged) OnChanged(*this);
}

// The common path of the simple setters. An equal value returns early, so it neither sets a flag
// nor notifies. The flag is set before the notification, so a callback that calls Apply already
// writes the new value.
template <typename V>
void TConnectionInspectObject::Store(V& field, const V& value, TConObjChangedValue flag) {
  if (field == value) return;
  field = value;
  FChangedValues.Include(flag);
  Changed();
}

using CV = TConnectionInspectObject::TConObjChangedValue;

void TConnectionInspectObject::SetConnectionName(const std::string& v) { Store(FName, v, CV::cvName); }
// Takes the whole 32-bit range without a check. The export worker gives zero and negative values a
// meaning of their own: 0 becomes an interval of 0 milliseconds, -1 one of about 49.7 days.
void TConnectionInspectObject::SetExportIntervalMinutes(std::int32_t v) {
  Store(FExportIntervalMinutes, v, CV::cvExportIntervalMinutes);
}
void TConnectionInspectObject::SetExportTriggerEventSource(const std::string& v) {
  Store(FExportTriggerSource, v, CV::cvExportTriggerSource);
}
void TConnectionInspectObject::SetExportTriggerEventID(std::int32_t v) {
  Store(FExportTriggerEventID, v, CV::cvExportTriggerEventID);
}
void TConnectionInspectObject::SetExportTriggerEventTypes(TEventLogNotificationTypes v) {
  Store(FExportTriggerEventTypes, v, CV::cvExportTriggerEventTypes);
}
// The row hands out a pointer to this object's own list, so the same list can come back; copying
// it onto itself is skipped. Unlike Store, this does not compare the contents: each call sets the
// flag and notifies, even for equal periods.
void TConnectionInspectObject::SetRestPeriods(const TRestingTime_List& v) {
  if (&v != FRestPeriods.get()) FRestPeriods->Assign(v);
  FChangedValues.Include(CV::cvRestPeriods);
  Changed();
}
void TConnectionInspectObject::SetDatabaseFileName(const std::string& v) { Store(FDatabaseFileName, v, CV::cvDatabaseName); }
void TConnectionInspectObject::SetDatabaseServerName(const std::string& v) { Store(FServerName, v, CV::cvServerName); }
// The check comes first: refused text throws before the field, the flag or the callback is
// touched, so the last accepted value stays. Apply counts on this, because it may then assume that
// the text can be stored.
void TConnectionInspectObject::SetDatabaseUserName(const std::string& v) {
  CheckCredentialText("UserName", v);
  Store(FUserName, v, CV::cvUserName);
}
void TConnectionInspectObject::SetDatabasePassword(const std::string& v) {
  CheckCredentialText("Password", v);
  Store(FPassword, v, CV::cvPassword);
}
void TConnectionInspectObject::SetDatabaseCharacterSet(const std::string& v) {
  Store(FCharacterSet, v, CV::cvCharacterSet);
}
void TConnectionInspectObject::SetDatabaseLoginAsDBAdmin(bool v) { Store(FLoginAsDBAdmin, v, CV::cvLoginAsDBAdmin); }
void TConnectionInspectObject::SetDatabaseNoDBTriggers(bool v) { Store(FDatabaseNoDBTriggers, v, CV::cvNoDBTriggers); }
void TConnectionInspectObject::SetDidavaExportPath(const std::string& v) {
  Store(FDidavaExportPath, v, CV::cvDidavaExportPath);
}
// The row name is passed along because it appears in the message and decides whether the refused
// character may be shown.
void TConnectionInspectObject::SetDidavaExportUserName(const std::string& v) {
  CheckCredentialText("DidavaExportUserName", v);
  Store(FDidavaExportUserName, v, CV::cvDidavaExportUserName);
}
void TConnectionInspectObject::SetDidavaExportUserPassword(const std::string& v) {
  CheckCredentialText("DidavaExportUserPassword", v);
  Store(FDidavaExportUserPassword, v, CV::cvDidavaExportUserPassword);
}
void TConnectionInspectObject::SetDidavaExportSubfolder(const std::string& v) {
  Store(FDidavaExportSubfolder, v, CV::cvDidavaExportSubFolder);
}
void TConnectionInspectObject::SetDidavaExportDbFileName(const std::string& v) {
  Store(FDidavaExportDbFileName, v, CV::cvDidavaExportDbFileName);
}
void TConnectionInspectObject::SetDidavaExportCharacterSet(const std::string& v) {
  Store(FDidavaExportCharacterSet, v, CV::cvDidavaExportCharacterSet);
}

// Writes the marked values to the connection item and leaves the others alone, so a change made
// elsewhere to an unedited value is not overwritten. It does not save the settings.
void TConnectionInspectObject::Apply() {
  if (FChangedValues.Empty()) return;
  IConnectionItem& c = *FConnection;
  const TConObjChangedValues f = FChangedValues;
  // The key is read before the first write: enciphering is the one step that can fail, and the
  // setters only take storable text, so the item takes all of the edits or none of them.
  std::optional<TStoredSecretBatch> keyReadOnce;
  // A change of LoginAsDBAdmin alone opens the batch too, while one of a name or a path does not.
  // The batch is a local of the whole method, so it is still there for the setters below and ends
  // when the method returns.
  if (f.Contains(CV::cvUserName) || f.Contains(CV::cvPassword) || f.Contains(CV::cvLoginAsDBAdmin) ||
      f.Contains(CV::cvDidavaExportUserName) || f.Contains(CV::cvDidavaExportUserPassword))
    keyReadOnce.emplace();
  if (f.Contains(CV::cvName)) c.SetName(FName);
  if (f.Contains(CV::cvDatabaseName)) c.SetDatabaseFileName(FDatabaseFileName);
  if (f.Contains(CV::cvServerName)) c.SetServerName(FServerName);
  if (f.Contains(CV::cvUserName)) c.SetUserName(FUserName);
  if (f.Contains(CV::cvPassword)) c.SetPassword(FPassword);
  if (f.Contains(CV::cvCharacterSet)) c.SetCharacterSet(FCharacterSet);
  // True gives "RDB$ADMIN", false gives "VTR". Since this runs just for a changed switch, a
  // different role set elsewhere survives edits of the other fields.
  if (f.Contains(CV::cvLoginAsDBAdmin)) c.SetRole(FLoginAsDBAdmin ? kRoleAdmin : kRoleDefault);
  if (f.Contains(CV::cvNoDBTriggers)) c.SetNoDBTriggers(FDatabaseNoDBTriggers);
  // There is no setter for the periods; they are copied into the item's own list.
  if (f.Contains(CV::cvRestPeriods)) c.GetRestPeriods().Assign(*FRestPeriods);
  if (f.Contains(CV::cvDidavaExportPath)) c.SetDidavaExportPath(FDidavaExportPath);
  if (f.Contains(CV::cvDidavaExportUserName)) c.SetDidavaExportUser(FDidavaExportUserName);
  if (f.Contains(CV::cvDidavaExportUserPassword)) c.SetDidavaExportPassword(FDidavaExportUserPassword);
  if (f.Contains(CV::cvDidavaExportSubFolder)) c.SetDidavaExportSubFolder(FDidavaExportSubfolder);
  if (f.Contains(CV::cvDidavaExportDbFileName)) c.SetDidavaExportDBFileName(FDidavaExportDbFileName);
  if (f.Contains(CV::cvDidavaExportCharacterSet)) c.SetDidavaExportCharacterSet(FDidavaExportCharacterSet);
  if (f.Contains(CV::cvExportIntervalMinutes)) c.SetExportIntervalMinutes(FExportIntervalMinutes);
  if (f.Contains(CV::cvExportTriggerSource)) c.SetExportTriggerSource(FExportTriggerSource);
  if (f.Contains(CV::cvExportTriggerEventID)) c.SetExportTriggerEventID(FExportTriggerEventID);
  if (f.Contains(CV::cvExportTriggerEventTypes)) c.SetExportTriggerEventTypes(FExportTriggerEventTypes);
  // Reached when the setters have all returned. After an exception the flags remain, and the next
  // Apply, at the latest the one in the destructor, tries again.
  FChangedValues.Clear();
}

// Builds a new list on each call. The rows read and write through this object, so several lists
// show the same values, and none may be used after the object is gone.
TInspectorProperties TConnectionInspectObject::Properties() {
  TInspectorProperties list;
  list.push_back(IntRow(
      "ExportIntervalMinutes", [this] { return FExportIntervalMinutes; },
      [this](std::int32_t v) { SetExportIntervalMinutes(v); }));
  list.push_back(StringRow(
      "ExportTriggerEventSource", [this] { return FExportTriggerSource; },
      [this](const std::string& v) { SetExportTriggerEventSource(v); }));
  list.push_back(IntRow(
      "ExportTriggerEventID", [this] { return FExportTriggerEventID; },
      [this](std::int32_t v) { SetExportTriggerEventID(v); }));
  {
    // Built by hand, as the row helpers above do not cover sets. The value travels as an integer
    // made from the set's byte form.
    TInspectorProperty p;
    p.Name = "ExportTriggerEventTypes";
    p.Kind = TInspectorKind::Set;
    p.TypeName = "TEventLogNotificationTypes";
    p.Members = {"eltSuccess", "eltErrorType", "eltWarningType", "eltInformationType", "eltAuditSuccess",
                 "eltAuditFailure"};
    p.Get = [this] { return TInspectorValue(std::int64_t{FExportTriggerEventTypes.ToByte()}); };
    // The cast keeps the low eight bits: 0x103 arrives as 0x03. The setter compares as usual, so
    // choosing the same set again does not notify.
    p.Set = [this](const TInspectorValue& v) {
      SetExportTriggerEventTypes(TEventLogNotificationTypes::FromByte(static_cast<std::uint8_t>(ui::InspectorInt(v))));
    };
    list.push_back(std::move(p));
  }
  // The group pointers are owned by this object, and the type name is the same for the three
  // actions because they share one class.
  list.push_back(GroupRow("OnStartExportAction", "TTaskObject", FRunOnStartExportObject.get()));
  list.push_back(GroupRow("OnSuccessAction", "TTaskObject", FRunOnSuccessObject.get()));
  list.push_back(GroupRow("OnFailureAction", "TTaskObject", FRunOnFailureObject.get()));
  list.push_back(
      GroupRow("DidavaExportContextVariables", "TDidavaContextVarsObject", FDidavaContextVarsObject.get()));
  list.push_back(StringRow(
      "ConnectionName", [this] { return FName; }, [this](const std::string& v) { SetConnectionName(v); }));
  // Without a setter: the key can be read, and this object has no code that changes it.
  list.push_back(StringRow("ConnectionKey", [this] { return FConnectionKey; }, nullptr));
  {
    TInspectorProperty p;
    p.Name = "RestPeriods";
    p.Kind = TInspectorKind::Custom;
    p.TypeName = "TRestingTime_List";
    // The value is a pointer to the live list, not a copy. The cast to a pointer to const matters:
    // std::any_cast in Set needs exactly the stored type, and a pointer to a non-const list would
    // raise std::bad_any_cast.
    p.Get = [this] { return TInspectorValue(std::any(static_cast<const TRestingTime_List*>(FRestPeriods.get()))); };
    // The list handed in must not be null and has to live just for this call, as SetRestPeriods
    // copies its contents.
    p.Set = [this](const TInspectorValue& v) {
      SetRestPeriods(*std::any_cast<const TRestingTime_List*>(std::get<std::any>(v)));
    };
    list.push_back(std::move(p));
  }
  list.push_back(GroupRow("Database", "TDatabaseObject", FDatabaseObject.get()));
  return list;
}

}  // namespace quor
