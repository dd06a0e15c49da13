/*
 * Keeps the values of a connection and the list that holds connections, tracks which values
 * changed, and builds the Firebird SQL that starts an export. Value setters such as SetServerName
 * go through Store, which assigns and then calls Changed; the load depth decides there whether a
 * flag is raised and the list told, or the flag is cleared. The list holds its items by shared
 * pointer while an item names its list weakly, so SetList and Add work as a pair to keep both
 * sides in step. XML, stream and file calls are handed to the reader and writer of
 * connection_xml.h.
 */
#include "export_service/connections.h"

#include <algorithm>
#include <stdexcept>

#include "export_service/connection_values.h"
#include "export_service/connection_xml.h"
#include "export_service/stored_secret.h"
#include "foundation/digests/hash_hex.h"
#include "platform/registry.h"

namespace quor {

using CP = TConnectionItemChangedProperty;

namespace {

// Firebird keeps variables of this namespace until the transaction ends, so the calls that set
// them and the code that reads them must run in the same transaction.
const char kContextNamespace[] = "USER_TRANSACTION";

// Builds one call with all three arguments as quoted literals, so a quote inside a value cannot
// end its literal early. The separator is a parameter because the two scripts differ in it: "," in
// the context script and ", " in the export block.
std::string SetContextCall(std::string_view name, std::string_view value, std::string_view sep) {
  std::string s = "RDB$SET_CONTEXT(";
  s += QuotedSQLLiteral(kContextNamespace);
  s += sep;
  s += QuotedSQLLiteral(name);
  s += sep;
  s += QuotedSQLLiteral(value);
  s += ")";
  return s;
}

}  // namespace

// Doubling is the only escape applied: O'Neil becomes 'O''Neil'. The reserve covers the value and
// its two outer quotes; each inner quote adds one more character.
std::string QuotedSQLLiteral(std::string_view aValue) {
  std::string s;
  s.reserve(aValue.size() + 2);
  s.push_back('\'');
  for (char c : aValue) {
    if (c == '\'') s.push_back('\'');
    s.push_back(c);
  }
  s.push_back('\'');
  return s;
}

// ---------------------------------------------------------------------------------------------
// TConnectionItem

TConnectionItem::TConnectionItem() = default;

TConnectionItem::~TConnectionItem() {
  // The periods outlive us only through their own references; they must not call back.
  if (FRestingPeriods) FRestingPeriods->OnChanged = nullptr;
}

// The constructor is private, so std::make_shared cannot reach it. Setup runs only after the
// shared pointer exists, because shared_from_this would throw std::bad_weak_ptr before that.
std::shared_ptr<TConnectionItem> TConnectionItem::Create() {
  std::shared_ptr<TConnectionItem> item(new TConnectionItem());
  item->AfterConstruction();
  return item;
}

// The periods and the three task items are created before the defaults are applied, so
// ApplyConnectionDefaults receives a connection whose getters already have objects to return. The
// flags are set last: whatever the default values did to them, a new connection ends with every
// flag raised.
void TConnectionItem::AfterConstruction() {
  FRestingPeriods = std::make_unique<TRestingTime_List>();
  FRestingPeriods->OnChanged = [this](TRestingTime_List&) { RestPeriodsChanged(); };
  FLoadingCnt = 0;
  FGUID = plat::CreateGUID();
  FRunOnStartExport = TTaskItemFactory<TStartExportTaskItem>::CreateTaskItem();
  FRunOnSuccess = TTaskItemFactory<TSuccessTaskItem>::CreateTaskItem();
  FRunOnFailure = TTaskItemFactory<TFailureTaskItem>::CreateTaskItem();
  ApplyConnectionDefaults(*this);
  FChangedProperties = TConnectionItemChangedProperties::All();
}

// The flags are updated before the list is told, so a listener that reads GetChangedProperties
// sees the new state. lock() keeps the list alive during the callback and yields null for a
// connection without a list, which then only records its flags.
void TConnectionItem::Changed(TConnectionItemChangedProperties flags) {
  if (FLoadingCnt == 0) {
    FChangedProperties.Include(flags);
    if (auto list = FList.lock(); list && list->OnChanged) list->OnChanged(*list);
  } else {
    FChangedProperties.Exclude(flags);
  }
}

// An equal value returns early, leaving the flag as it was and the list untold. The field is
// assigned before Changed runs, so a listener already reads the new value.
template <typename V>
void TConnectionItem::Store(V& field, const V& value, CP flag) {
  if (field == value) return;
  field = value;
  Changed({flag});
}

// Called by the periods list through OnChanged. It follows the same load rule as Changed but
// touches only the flag; the connections list is not notified from here.
void TConnectionItem::RestPeriodsChanged() {
  if (FLoadingCnt == 0)
    FChangedProperties.Include(CP::ciRestPeriods);
  else
    FChangedProperties.Exclude(CP::ciRestPeriods);
}

// Brackets nest: after two BeginUpdate calls the first EndUpdate leaves the depth at 1, and
// setters still clear flags. A surplus call stops at 0, and closing the last bracket sends no
// notification.
void TConnectionItem::EndUpdate() {
  if (FLoadingCnt > 0) --FLoadingCnt;
}

void TConnectionItem::SetGUID(const TGUID& value) {
  if (FGUID == value) return;
  FGUID = value;
  Changed({CP::ciGUID, CP::ciDatabaseName, CP::ciState});
}

void TConnectionItem::SetDatabaseFileName(const std::string& value) { Store(FDatabaseFileName, value, CP::ciDatabaseName); }
void TConnectionItem::SetServerName(const std::string& value) { Store(FServerName, value, CP::ciServerName); }

std::string TConnectionItem::GetUserName() const { return DecipherStoredSecret(FUserName); }
// The plain setters encipher first and hand over to the encoded ones, so Store compares enciphered
// texts, not plain ones, when it decides whether the value changed.
void TConnectionItem::SetUserName(const std::string& value) { SetEncodedUserName(EncipherStoredSecret(value)); }
std::string TConnectionItem::GetPassword() const { return DecipherStoredSecret(FPassword); }
void TConnectionItem::SetPassword(const std::string& value) { SetEncodedPassword(EncipherStoredSecret(value)); }
std::string TConnectionItem::GetRole() const { return DecipherStoredSecret(FRole); }
void TConnectionItem::SetRole(const std::string& value) { SetEncodedRole(EncipherStoredSecret(value)); }
void TConnectionItem::SetCharacterSet(const std::string& value) { Store(FCharacterSet, value, CP::ciCharacterSet); }
void TConnectionItem::SetEncodedUserName(const std::string& value) { Store(FUserName, value, CP::ciUserName); }
void TConnectionItem::SetEncodedPassword(const std::string& value) { Store(FPassword, value, CP::ciPassword); }
void TConnectionItem::SetEncodedRole(const std::string& value) { Store(FRole, value, CP::ciRole); }
void TConnectionItem::SetNoDBTriggers(bool value) { Store(FNoDBTriggers, value, CP::ciNoDBTriggers); }
void TConnectionItem::SetLockCount(std::int32_t value) { Store(FLockCount, value, CP::ciLockCount); }
void TConnectionItem::SetState(std::int64_t value) { Store(FState, value, CP::ciState); }

// The fallback is computed on each call and never stored, so an unnamed connection's name follows
// its GUID, and setting an empty name brings the fallback back.
std::string TConnectionItem::GetName() const { return FName.empty() ? GetConnectionKey() : FName; }
void TConnectionItem::SetName(const std::string& value) { Store(FName, value, CP::ciConnectionName); }

// The caller must hold its own shared pointer, since Remove drops the reference of the former
// list. FList is set before Add on purpose: Add then sees this list as the current one, finds no
// entry and appends the item without trying to remove it elsewhere. A null value only detaches.
void TConnectionItem::SetList(const std::shared_ptr<TConnectionsList>& value) {
  auto current = FList.lock();
  if (current == value) return;
  if (current) current->Remove(this);
  FList = value;
  if (value && value->IndexOf(this) < 0) value->Add(shared_from_this());
}

int TConnectionItem::GetIndex() const {
  auto list = FList.lock();
  return list ? list->IndexOf(this) : -1;
}

std::string TConnectionItem::GetConnectionKey() const { return plat::GUIDToString(FGUID); }

std::string TConnectionItem::GetAsXML() const { return TConnectionXMLWriter(*this).GetXML(); }
void TConnectionItem::SetAsXML(const std::string& value) { TConnectionXMLReader(*this).SetXML(value); }
// The hash covers the document text, so any change that alters the written XML changes it too.
std::string TConnectionItem::GetHash() const { return HashHex(kHashTypeSHA256, GetAsXML()); }

void TConnectionItem::SetDidavaExportPath(const std::string& value) { Store(FDidavaExportPath, value, CP::ciDidavaExportPath); }
std::string TConnectionItem::GetDidavaExportUser() const { return DecipherStoredSecret(FDidavaExportUser); }
void TConnectionItem::SetDidavaExportUser(const std::string& value) { SetDidavaExportEncodedUser(EncipherStoredSecret(value)); }
void TConnectionItem::SetDidavaExportEncodedUser(const std::string& value) { Store(FDidavaExportUser, value, CP::ciDidavaExportUser); }
std::string TConnectionItem::GetDidavaExportPassword() const { return DecipherStoredSecret(FDidavaExportPassword); }
void TConnectionItem::SetDidavaExportPassword(const std::string& value) { SetDidavaExportEncodedPassword(EncipherStoredSecret(value)); }
void TConnectionItem::SetDidavaExportEncodedPassword(const std::string& value) { Store(FDidavaExportPassword, value, CP::ciDidavaExportPassword); }
void TConnectionItem::SetDidavaExportSubFolder(const std::string& value) { Store(FDidavaExportSubFolder, value, CP::ciDidavaExportSubFolder); }
void TConnectionItem::SetDidavaExportDBFileName(const std::string& value) { Store(FDidavaExportDBFileName, value, CP::ciDidavaExportDBFileName); }
void TConnectionItem::SetDidavaExportCharacterSet(const std::string& value) { Store(FDidavaExportCharacterSet, value, CP::ciDidavaExportCharacterSet); }
void TConnectionItem::SetExportIntervalMinutes(std::int32_t value) { Store(FExportIntervalMinutes, value, CP::ciExportIntervalMinutes); }
void TConnectionItem::SetExportTriggerSource(const std::string& value) { Store(FExportTriggerSource, value, CP::ciExportTriggerSource); }
void TConnectionItem::SetExportTriggerEventID(std::int32_t value) { Store(FExportTriggerEventID, value, CP::ciExportTriggerEventID); }
void TConnectionItem::SetExportTriggerEventTypes(TEventLogNotificationTypes value) {
  Store(FExportTriggerEventTypes, value, CP::ciExportTriggerEventTypes);
}

void TConnectionItem::SaveToStream(std::ostream& aStream) const { TConnectionXMLWriter(*this).SaveToStream(aStream); }
void TConnectionItem::LoadFromStream(std::istream& aStream) { TConnectionXMLReader(*this).LoadFromStream(aStream); }
void TConnectionItem::SaveToFile(const std::string& aFileName) const { TConnectionXMLWriter(*this).SaveToFile(aFileName); }
void TConnectionItem::LoadFromFile(const std::string& aFileName) { TConnectionXMLReader(*this).LoadFromFile(aFileName); }

// The user and password are deciphered here, so the returned lines hold them in plain text.
std::vector<std::string> TConnectionItem::GetDidavaExportContextVarsScript() const {
  return {
      SetContextCall("DidavaExportCharacterSet", FDidavaExportCharacterSet, ","),
      SetContextCall("DidavaExportDBFilename", FDidavaExportDBFileName, ","),
      SetContextCall("DidavaExportPath", FDidavaExportPath, ","),
      SetContextCall("DidavaExportSubfolder", FDidavaExportSubFolder, ","),
      SetContextCall("DidavaExportUserName", GetDidavaExportUser(), ","),
      SetContextCall("DidavaExportUserPassword", GetDidavaExportPassword(), ","),
  };
}

// The order of vars matters: the second loop passes the variables to DIDAVA$EXPORT by position in
// this same order. As in the context script, the credentials appear in plain text.
std::vector<std::string> TConnectionItem::GetRunExportScript() const {
  const std::pair<const char*, std::string> vars[] = {
      {"DidavaExportPath", FDidavaExportPath},
      {"DidavaExportUserName", GetDidavaExportUser()},
      {"DidavaExportUserPassword", GetDidavaExportPassword()},
      {"DidavaExportSubfolder", FDidavaExportSubFolder},
      {"DidavaExportDBFilename", FDidavaExportDBFileName},
      {"DidavaExportCharacterSet", FDidavaExportCharacterSet},
  };
  std::vector<std::string> lines = {
      "EXECUTE BLOCK",
      "RETURNS (OUT_RESULT SMALLINT)",
      "AS",
      "  DECLARE VARIABLE LOC_CNT BIGINT;",
      "BEGIN",
      "  OUT_RESULT = 0;",
  };
  // RDB$SET_CONTEXT is a function: its result has to go somewhere.
  for (const auto& [name, value] : vars) lines.push_back("  LOC_CNT = " + SetContextCall(name, value, ", ") + ";");
  // An aggregate without GROUP BY returns exactly one row, which is what INTO needs, and counting
  // makes the procedure deliver all its rows.
  lines.push_back("  SELECT COUNT(EXP.OUT_CONNECTIONSTRING)");
  lines.push_back("    FROM DIDAVA$EXPORT(");
  for (std::size_t i = 0; i < std::size(vars); ++i) {
    std::string arg = "      NULLIF(RDB$GET_CONTEXT(" + QuotedSQLLiteral(kContextNamespace) + ", " +
                      QuotedSQLLiteral(vars[i].first) + "), " + QuotedSQLLiteral("") + ")";
    // A comma follows every argument but the last: with six variables, indexes 0 to 4 get one and
    // index 5 does not.
    if (i + 1 < std::size(vars)) arg += ",";
    lines.push_back(std::move(arg));
  }
  lines.push_back("    ) EXP");
  lines.push_back("    INTO :LOC_CNT;");
  lines.push_back("  SUSPEND;");
  lines.push_back("END");
  return lines;
}

std::string TConnectionItem::GetRunExportScriptText() const {
  std::string text;
  for (const auto& line : GetRunExportScript()) {
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

std::vector<std::string> TConnectionItem::GetConnectionInfo() const {
  std::vector<std::string> lines;
  auto add = [&](const char* name, const std::string& value) {
    if (!value.empty()) lines.push_back(std::string(name) + "=" + value);
  };
  add("ConnectionGUID", GetConnectionKey());
  add("ConnectionName", GetName());
  add("Database", FDatabaseFileName);
  return lines;
}

// ---------------------------------------------------------------------------------------------
// TConnectionsList

std::shared_ptr<TConnectionsList> TConnectionsList::Create() {
  return std::shared_ptr<TConnectionsList>(new TConnectionsList());
}

IConnectionItemPtr TConnectionsList::NewItem() { return TConnectionItem::Create(); }

// The item joins the list before its document is read, so values the reader sets on it notify this
// list.
IConnectionItemPtr TConnectionsList::AddItem(const std::string& aConnectionDataAsXML) {
  auto item = TConnectionItem::Create();
  Add(item);
  if (!aConnectionDataAsXML.empty()) item->SetAsXML(aConnectionDataAsXML);
  return item;
}

// The key is recorded before the entry goes, and the local pointer keeps the connection alive
// until the listener has returned.
void TConnectionsList::DeleteConnection(int aIndex) {
  if (aIndex < 0) return;
  if (aIndex >= Count()) throw std::out_of_range(fmt::format("Argument out of range: {}", aIndex));
  IConnectionItemPtr item = FItems[static_cast<std::size_t>(aIndex)];
  FDeletedConnections.push_back(item->GetConnectionKey());
  FItems.erase(FItems.begin() + aIndex);
  Notify();
}

void TConnectionsList::DeleteConnection(const IConnectionItemPtr& aConnection) {
  if (int i = IndexOf(aConnection.get()); i >= 0) DeleteConnection(i);
}

int TConnectionsList::IndexOfConnection(const TGUID& aGUID) const {
  for (int i = 0; i < Count(); ++i)
    if (FItems[static_cast<std::size_t>(i)]->GetGUID() == aGUID) return i;
  return -1;
}

// A GUID text is looked up only among the keys; without a match the result is -1 and the database
// files are not tried.
int TConnectionsList::IndexOfConnection(const std::string& aDatabaseName) const {
  if (plat::IsGUIDText(aDatabaseName)) {
    for (int i = 0; i < Count(); ++i)
      if (FItems[static_cast<std::size_t>(i)]->GetConnectionKey() == aDatabaseName) return i;
    return -1;
  }
  for (int i = 0; i < Count(); ++i)
    if (plat::CompareRegistryNames(FItems[static_cast<std::size_t>(i)]->GetDatabaseFileName(), aDatabaseName) == 0) return i;
  return -1;
}

IConnectionItemPtr TConnectionsList::ItemByGUID(const TGUID& aGUID) const {
  int i = IndexOfConnection(aGUID);
  return i < 0 ? nullptr : FItems[static_cast<std::size_t>(i)];
}

// The text is parsed and compared as a GUID value, not character by character as IndexOfConnection
// does with a GUID text.
IConnectionItemPtr TConnectionsList::ItemByGUID(const std::string& aGUID) const {
  return ItemByGUID(plat::StringToGUID(aGUID));
}

// Accepts a GUID text as well, because the search is the text form of IndexOfConnection. A miss
// raises here, whereas ItemByGUID returns null.
IConnectionItemPtr TConnectionsList::ItemByDatabaseName(const std::string& aDatabaseName) const {
  int i = IndexOfConnection(aDatabaseName);
  if (i < 0) EQuorDorvaneException::RaiseException("No registration found for the database \"{}\"!", aDatabaseName);
  return FItems[static_cast<std::size_t>(i)];
}

// With three entries the result is "Connection3". Only the count decides, so the same text can
// come back after a removal.
std::string TConnectionsList::NextConnectionKey() const { return fmt::format("Connection{}", Count()); }

int TConnectionsList::IndexOf(const IConnectionItem* aItem) const {
  for (std::size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == aItem) return static_cast<int>(i);
  return -1;
}

// A null item is ignored. An item that names another list is removed there first, so it never
// stands in both.
void TConnectionsList::Add(const IConnectionItemPtr& aItem) {
  if (!aItem) return;
  // An item in this list always names this list, so others need no search.
  const auto current = aItem->GetList();
  if (current.get() == this && IndexOf(aItem.get()) >= 0) return;
  if (current && current.get() != this) current->Remove(aItem.get());
  FItems.push_back(aItem);
  // For a TConnectionItem the back reference is written directly, since going through SetList
  // would lead back into Add. Other implementations get SetList, after the entry is in place so
  // that IndexOf already finds it.
  if (auto* item = dynamic_cast<TConnectionItem*>(aItem.get()))
    item->FList = weak_from_this();
  else if (current.get() != this)
    aItem->SetList(shared_from_this());
  Notify();
}

// An item that is not in the list changes nothing and sends no notification.
void TConnectionsList::Remove(const IConnectionItem* aItem) {
  int i = IndexOf(aItem);
  if (i < 0) return;
  FItems.erase(FItems.begin() + i);
  Notify();
}

void TConnectionsList::Notify() {
  if (OnChanged) OnChanged(*this);
}

}  // namespace quor
