// The export service's model of one database connection and of the list of them.
//
// A connection carries everything one export worker needs: the Firebird database and its
// login, the six values handed to the database's export procedure, the worker's triggers,
// the start, success and failure actions and the weekly resting periods. Every value has a
// change flag: outside a load bracket a setter that changes a value sets its flag and notifies
// the owning list; inside one (BeginUpdate ... EndUpdate, what loaders use) it clears the flag
// and stays silent, so after a load only values missing from the store are still flagged.
//
// Credentials are held enciphered with the stored-secret encoder under the shared key; the
// plain getters decipher on demand. The store and the connection file carry only the
// enciphered texts, which is protection against casual reading, not against anyone who can
// read the key.
//
// A connection and its list belong to one settings snapshot and are used by one thread at a
// time; nothing here is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "export_service/dorvane_exception.h"
#include "export_service/resting_time.h"
#include "export_service/task_execute.h"
#include "foundation/eventlog_types.h"
#include "platform/guid.h"

namespace quor {

using plat::TGUID;

enum class TConnectionItemChangedProperty : std::uint8_t {
  ciGUID = 0,
  ciDatabaseName,
  ciServerName,
  ciUserName,
  ciPassword,
  ciRole,
  ciNoDBTriggers,
  ciLockCount,
  ciState,
  ciCharacterSet,
  ciRestPeriods,
  ciDidavaExportPath,
  ciDidavaExportUser,
  ciDidavaExportPassword,
  ciDidavaExportSubFolder,
  ciDidavaExportDBFileName,
  ciDidavaExportCharacterSet,
  ciExportIntervalMinutes,
  ciExportTriggerSource,
  ciExportTriggerEventID,
  ciExportTriggerEventTypes,
  ciConnectionName,
};

inline constexpr int kConnectionItemChangedPropertyCount = 22;

// Bit n stands for the flag of value n.
class TConnectionItemChangedProperties {
 public:
  constexpr TConnectionItemChangedProperties() = default;
  constexpr TConnectionItemChangedProperties(std::initializer_list<TConnectionItemChangedProperty> flags) {
    for (auto f : flags) Include(f);
  }
  static constexpr TConnectionItemChangedProperties FromBits(std::uint32_t bits) {
    TConnectionItemChangedProperties s;
    s.FBits = bits & kAllBits;
    return s;
  }
  static constexpr TConnectionItemChangedProperties All() { return FromBits(kAllBits); }

  constexpr std::uint32_t Bits() const { return FBits; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool Contains(TConnectionItemChangedProperty f) const { return (FBits & Bit(f)) != 0; }
  constexpr void Include(TConnectionItemChangedProperty f) { FBits |= Bit(f); }
  constexpr void Exclude(TConnectionItemChangedProperty f) { FBits &= ~Bit(f); }
  constexpr void Include(TConnectionItemChangedProperties s) { FBits |= s.FBits; }
  constexpr void Exclude(TConnectionItemChangedProperties s) { FBits &= ~s.FBits; }
  friend constexpr bool operator==(TConnectionItemChangedProperties, TConnectionItemChangedProperties) = default;

 private:
  static constexpr std::uint32_t kAllBits = (1u << kConnectionItemChangedPropertyCount) - 1;
  static constexpr std::uint32_t Bit(TConnectionItemChangedProperty f) {
    return 1u << static_cast<unsigned>(f);
  }
  std::uint32_t FBits = 0;
};

class TConnectionsList;

class IConnectionItem {
 public:
  virtual ~IConnectionItem() = default;

  virtual TGUID GetGUID() const = 0;
  // Also flags the database file and the state (the connection's identity changed).
  virtual void SetGUID(const TGUID& value) = 0;
  virtual std::string GetDatabaseFileName() const = 0;
  virtual void SetDatabaseFileName(const std::string& value) = 0;
  virtual std::string GetServerName() const = 0;
  virtual void SetServerName(const std::string& value) = 0;
  // Plain credentials: deciphered on reading, enciphered on setting.
  virtual std::string GetUserName() const = 0;
  virtual void SetUserName(const std::string& value) = 0;
  virtual std::string GetPassword() const = 0;
  virtual void SetPassword(const std::string& value) = 0;
  virtual std::string GetRole() const = 0;
  virtual void SetRole(const std::string& value) = 0;
  virtual std::string GetCharacterSet() const = 0;
  virtual void SetCharacterSet(const std::string& value) = 0;
  // Credentials as held, enciphered.
  virtual std::string GetEncodedUserName() const = 0;
  virtual void SetEncodedUserName(const std::string& value) = 0;
  virtual std::string GetEncodedPassword() const = 0;
  virtual void SetEncodedPassword(const std::string& value) = 0;
  virtual std::string GetEncodedRole() const = 0;
  virtual void SetEncodedRole(const std::string& value) = 0;
  virtual bool GetNoDBTriggers() const = 0;
  virtual void SetNoDBTriggers(bool value) = 0;
  virtual std::int32_t GetLockCount() const = 0;
  virtual void SetLockCount(std::int32_t value) = 0;
  // Bit 16 (0x10000) is set while the connection's worker runs.
  virtual std::int64_t GetState() const = 0;
  virtual void SetState(std::int64_t value) = 0;
  // The GUID text when no name is set.
  virtual std::string GetName() const = 0;
  virtual void SetName(const std::string& value) = 0;
  // The owning list; nullptr when the connection never joined one or the list is gone.
  virtual std::shared_ptr<TConnectionsList> GetList() const = 0;
  virtual void SetList(const std::shared_ptr<TConnectionsList>& value) = 0;
  // Position in the owning list, -1 when not in it.
  virtual int GetIndex() const = 0;
  virtual TConnectionItemChangedProperties GetChangedProperties() const = 0;
  virtual void SetChangedProperties(TConnectionItemChangedProperties value) = 0;
  virtual TRestingTime_List& GetRestPeriods() = 0;
  virtual const TRestingTime_List& GetRestPeriods() const = 0;
  // The GUID text; the name of the connection's registry key.
  virtual std::string GetConnectionKey() const = 0;
  // The connection file's document as text.
  virtual std::string GetAsXML() const = 0;
  virtual void SetAsXML(const std::string& value) = 0;
  // SHA-256 of the connection file's document, upper-case hexadecimal.
  virtual std::string GetHash() const = 0;
  virtual ITaskItemPtr GetRunOnStartExport() const = 0;
  virtual ITaskItemPtr GetRunOnSuccess() const = 0;
  virtual ITaskItemPtr GetRunOnFailure() const = 0;
  virtual std::string GetDidavaExportPath() const = 0;
  virtual void SetDidavaExportPath(const std::string& value) = 0;
  virtual std::string GetDidavaExportUser() const = 0;
  virtual void SetDidavaExportUser(const std::string& value) = 0;
  virtual std::string GetDidavaExportEncodedUser() const = 0;
  virtual void SetDidavaExportEncodedUser(const std::string& value) = 0;
  virtual std::string GetDidavaExportPassword() const = 0;
  virtual void SetDidavaExportPassword(const std::string& value) = 0;
  virtual std::string GetDidavaExportEncodedPassword() const = 0;
  virtual void SetDidavaExportEncodedPassword(const std::string& value) = 0;
  virtual std::string GetDidavaExportSubFolder() const = 0;
  virtual void SetDidavaExportSubFolder(const std::string& value) = 0;
  virtual std::string GetDidavaExportDBFileName() const = 0;
  virtual void SetDidavaExportDBFileName(const std::string& value) = 0;
  virtual std::string GetDidavaExportCharacterSet() const = 0;
  virtual void SetDidavaExportCharacterSet(const std::string& value) = 0;
  virtual std::int32_t GetExportIntervalMinutes() const = 0;
  virtual void SetExportIntervalMinutes(std::int32_t value) = 0;
  virtual std::string GetExportTriggerSource() const = 0;
  virtual void SetExportTriggerSource(const std::string& value) = 0;
  // -1 matches nothing.
  virtual std::int32_t GetExportTriggerEventID() const = 0;
  virtual void SetExportTriggerEventID(std::int32_t value) = 0;
  virtual TEventLogNotificationTypes GetExportTriggerEventTypes() const = 0;
  virtual void SetExportTriggerEventTypes(TEventLogNotificationTypes value) = 0;
  // The connection file's document (UTF-8) to a stream at its position, or from a whole stream.
  virtual void SaveToStream(std::ostream& aStream) const = 0;
  virtual void LoadFromStream(std::istream& aStream) = 0;
  // The file is created 0600 (it carries the enciphered credentials), replacing an old one.
  virtual void SaveToFile(const std::string& aFileName) const = 0;
  virtual void LoadFromFile(const std::string& aFileName) = 0;
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  // Six "RDB$SET_CONTEXT('USER_TRANSACTION','<name>','<value>')" lines, credentials deciphered.
  virtual std::vector<std::string> GetDidavaExportContextVarsScript() const = 0;
  // The export statement, line by line; GetRunExportScriptText joins the lines with CR LF.
  virtual std::vector<std::string> GetRunExportScript() const = 0;
  virtual std::string GetRunExportScriptText() const = 0;
  // "ConnectionGUID=...", "ConnectionName=...", "Database=..." (lines with empty values left out).
  virtual std::vector<std::string> GetConnectionInfo() const = 0;
};

using IConnectionItemPtr = std::shared_ptr<IConnectionItem>;

// An SQL string literal: the value in single quotes, every single quote inside doubled.
std::string QuotedSQLLiteral(std::string_view aValue);

class TConnectionItem : public IConnectionItem, public std::enable_shared_from_this<TConnectionItem> {
 public:
  // The three kinds of action, differing only in their default event id.
  class TStartExportTaskItem : public TTaskItem {
   public:
    TStartExportTaskItem() { FEventID = 3000; }
  };
  class TSuccessTaskItem : public TTaskItem {
   public:
    TSuccessTaskItem() { FEventID = 1000; }
  };
  class TFailureTaskItem : public TTaskItem {
   public:
    TFailureTaskItem() { FEventID = 2000; }
  };

  // A connection with the defaults and all 22 flags set; belongs to no list.
  static std::shared_ptr<TConnectionItem> Create();

  TConnectionItem(const TConnectionItem&) = delete;
  TConnectionItem& operator=(const TConnectionItem&) = delete;
  ~TConnectionItem() override;

  TGUID GetGUID() const override { return FGUID; }
  void SetGUID(const TGUID& value) override;
  std::string GetDatabaseFileName() const override { return FDatabaseFileName; }
  void SetDatabaseFileName(const std::string& value) override;
  std::string GetServerName() const override { return FServerName; }
  void SetServerName(const std::string& value) override;
  std::string GetUserName() const override;
  void SetUserName(const std::string& value) override;
  std::string GetPassword() const override;
  void SetPassword(const std::string& value) override;
  std::string GetRole() const override;
  void SetRole(const std::string& value) override;
  std::string GetCharacterSet() const override { return FCharacterSet; }
  void SetCharacterSet(const std::string& value) override;
  std::string GetEncodedUserName() const override { return FUserName; }
  void SetEncodedUserName(const std::string& value) override;
  std::string GetEncodedPassword() const override { return FPassword; }
  void SetEncodedPassword(const std::string& value) override;
  std::string GetEncodedRole() const override { return FRole; }
  void SetEncodedRole(const std::string& value) override;
  bool GetNoDBTriggers() const override { return FNoDBTriggers; }
  void SetNoDBTriggers(bool value) override;
  std::int32_t GetLockCount() const override { return FLockCount; }
  void SetLockCount(std::int32_t value) override;
  std::int64_t GetState() const override { return FState; }
  void SetState(std::int64_t value) override;
  std::string GetName() const override;
  void SetName(const std::string& value) override;
  std::shared_ptr<TConnectionsList> GetList() const override { return FList.lock(); }
  void SetList(const std::shared_ptr<TConnectionsList>& value) override;
  int GetIndex() const override;
  TConnectionItemChangedProperties GetChangedProperties() const override { return FChangedProperties; }
  void SetChangedProperties(TConnectionItemChangedProperties value) override { FChangedProperties = value; }
  TRestingTime_List& GetRestPeriods() override { return *FRestingPeriods; }
  const TRestingTime_List& GetRestPeriods() const override { return *FRestingPeriods; }
  std::string GetConnectionKey() const override;
  std::string GetAsXML() const override;
  void SetAsXML(const std::string& value) override;
  std::string GetHash() const override;
  ITaskItemPtr GetRunOnStartExport() const override { return FRunOnStartExport; }
  ITaskItemPtr GetRunOnSuccess() const override { return FRunOnSuccess; }
  ITaskItemPtr GetRunOnFailure() const override { return FRunOnFailure; }
  std::string GetDidavaExportPath() const override { return FDidavaExportPath; }
  void SetDidavaExportPath(const std::string& value) override;
  std::string GetDidavaExportUser() const override;
  void SetDidavaExportUser(const std::string& value) override;
  std::string GetDidavaExportEncodedUser() const override { return FDidavaExportUser; }
  void SetDidavaExportEncodedUser(const std::string& value) override;
  std::string GetDidavaExportPassword() const override;
  void SetDidavaExportPassword(const std::string& value) override;
  std::string GetDidavaExportEncodedPassword() const override { return FDidavaExportPassword; }
  void SetDidavaExportEncodedPassword(const std::string& value) override;
  std::string GetDidavaExportSubFolder() const override { return FDidavaExportSubFolder; }
  void SetDidavaExportSubFolder(const std::string& value) override;
  std::string GetDidavaExportDBFileName() const override { return FDidavaExportDBFileName; }
  void SetDidavaExportDBFileName(const std::string& value) override;
  std::string GetDidavaExportCharacterSet() const override { return FDidavaExportCharacterSet; }
  void SetDidavaExportCharacterSet(const std::string& value) override;
  std::int32_t GetExportIntervalMinutes() const override { return FExportIntervalMinutes; }
  void SetExportIntervalMinutes(std::int32_t value) override;
  std::string GetExportTriggerSource() const override { return FExportTriggerSource; }
  void SetExportTriggerSource(const std::string& value) override;
  std::int32_t GetExportTriggerEventID() const override { return FExportTriggerEventID; }
  void SetExportTriggerEventID(std::int32_t value) override;
  TEventLogNotificationTypes GetExportTriggerEventTypes() const override { return FExportTriggerEventTypes; }
  void SetExportTriggerEventTypes(TEventLogNotificationTypes value) override;
  void SaveToStream(std::ostream& aStream) const override;
  void LoadFromStream(std::istream& aStream) override;
  void SaveToFile(const std::string& aFileName) const override;
  void LoadFromFile(const std::string& aFileName) override;
  void BeginUpdate() override { ++FLoadingCnt; }
  void EndUpdate() override;
  std::vector<std::string> GetDidavaExportContextVarsScript() const override;
  std::vector<std::string> GetRunExportScript() const override;
  std::string GetRunExportScriptText() const override;
  std::vector<std::string> GetConnectionInfo() const override;

  // The load bracket's depth (for tests and the store's sanity checks).
  std::int32_t LoadingCount() const { return FLoadingCnt; }

 private:
  friend class TConnectionsList;
  TConnectionItem();
  void AfterConstruction();

  // Flags included outside a load bracket, excluded inside one; then notifies the list.
  void Changed(TConnectionItemChangedProperties flags);
  template <typename V>
  void Store(V& field, const V& value, TConnectionItemChangedProperty flag);
  void RestPeriodsChanged();

  TConnectionItemChangedProperties FChangedProperties;
  std::int32_t FLoadingCnt = 0;
  TGUID FGUID;
  std::string FDatabaseFileName;
  std::string FServerName;
  std::string FUserName;  // enciphered
  std::string FPassword;  // enciphered
  std::string FRole;      // enciphered
  bool FNoDBTriggers = true;
  std::int64_t FState = 0;
  std::weak_ptr<TConnectionsList> FList;  // not owned: the list does not live by its items
  std::string FName;
  std::string FCharacterSet;
  std::int32_t FLockCount = 0;
  std::unique_ptr<TRestingTime_List> FRestingPeriods;
  ITaskItemPtr FRunOnStartExport;
  ITaskItemPtr FRunOnSuccess;
  ITaskItemPtr FRunOnFailure;
  std::string FDidavaExportPath;
  std::string FDidavaExportUser;      // enciphered
  std::string FDidavaExportPassword;  // enciphered
  std::string FDidavaExportSubFolder;
  std::string FDidavaExportDBFileName;
  std::string FDidavaExportCharacterSet;
  std::int32_t FExportIntervalMinutes = 0;
  std::string FExportTriggerSource;
  std::int32_t FExportTriggerEventID = 0;
  TEventLogNotificationTypes FExportTriggerEventTypes;
};

// The connections of one settings snapshot. Held by std::shared_ptr (made with Create) because
// its connections refer back to it; they do not keep it alive.
class TConnectionsList : public std::enable_shared_from_this<TConnectionsList> {
 public:
  using TNotifyEvent = std::function<void(TConnectionsList& sender)>;
  using TDeletedConnectionKeys = std::vector<std::string>;

  static std::shared_ptr<TConnectionsList> Create();
  TConnectionsList(const TConnectionsList&) = delete;
  TConnectionsList& operator=(const TConnectionsList&) = delete;

  // A new connection with the defaults that belongs to no list.
  static IConnectionItemPtr NewItem();
  // A new connection joined to this list; a non-empty text is then read as its document.
  IConnectionItemPtr AddItem(const std::string& aConnectionDataAsXML = {});
  // Negative index: nothing; at or past the end: std::out_of_range. Remembers the
  // connection's key for the store's save and removes the entry.
  void DeleteConnection(int aIndex);
  void DeleteConnection(const IConnectionItemPtr& aConnection);
  int IndexOfConnection(const TGUID& aGUID) const;
  // A GUID text matches the GUID text exactly (case-sensitive); any other text matches the
  // database file without regard to case.
  int IndexOfConnection(const std::string& aDatabaseName) const;
  IConnectionItemPtr ItemByGUID(const TGUID& aGUID) const;
  // Raises EConvertError for a text that is not a GUID.
  IConnectionItemPtr ItemByGUID(const std::string& aGUID) const;
  // Raises EQuorDorvaneException "No registration found for the database \"%s\"!".
  IConnectionItemPtr ItemByDatabaseName(const std::string& aDatabaseName) const;
  // "Connection%d" with the current number of entries.
  std::string NextConnectionKey() const;

  int Count() const { return static_cast<int>(FItems.size()); }
  const IConnectionItemPtr& operator[](int aIndex) const { return FItems.at(static_cast<std::size_t>(aIndex)); }
  const std::vector<IConnectionItemPtr>& Items() const { return FItems; }
  int IndexOf(const IConnectionItem* aItem) const;
  // Adds a connection (it leaves its former list); nothing when it is already in this list.
  void Add(const IConnectionItemPtr& aItem);
  // Removes without remembering the key (the connection moved, it was not deleted).
  void Remove(const IConnectionItem* aItem);

  const TDeletedConnectionKeys& DeletedConnections() const { return FDeletedConnections; }
  void ClearDeletedConnections() { FDeletedConnections.clear(); }

  // Called after every addition and every removal.
  TNotifyEvent OnChanged;

 private:
  TConnectionsList() = default;
  void Notify();

  std::vector<IConnectionItemPtr> FItems;
  TDeletedConnectionKeys FDeletedConnections;
};

}  // namespace quor
