// What the settings window's two inspectors edit: copies of the common settings and of one
// connection, with a change flag per value.
//
// An inspect object copies its values when it is made, a setter that changes a value sets the
// value's flag (and, for a connection, fires OnChanged once), and Apply() writes the flagged
// values, and only those, to the snapshot or the connection item, then clears the flags. So the
// store later saves exactly what the user touched. The destructor applies what is left and
// never throws (a failure goes to the problem reporter); the window calls Apply() itself where
// it can show an error. Action rows are the exception: they write to the action item at once.
//
// Each object describes its rows as ui::TInspectorProperties; the classes are plain C++.
#pragma once

#include "export_service/connections.h"
#include "export_service/dorvane_common_settings.h"
#include "ui_components/inspector_property.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quor {

// A set of flags of enum E, bit n for value n.
template <typename E>
class TFlagSet {
 public:
  constexpr bool Contains(E f) const { return (FBits & Bit(f)) != 0; }
  constexpr void Include(E f) { FBits |= Bit(f); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr std::uint32_t Bits() const { return FBits; }
  constexpr void Clear() { FBits = 0; }

 private:
  static constexpr std::uint32_t Bit(E f) { return 1u << static_cast<unsigned>(f); }
  std::uint32_t FBits = 0;
};

// The refusal of an interval of 0 or less (it would stop all supervision), in the user's words.
extern const char* const kMainThreadIntervalRange;

class TExtendedSettingsInspectObject {
 public:
  enum class TObjChangedValue : std::uint8_t { cvMainThreadIntervalMSec, cvExtendedLogging };
  using TObjChangedValues = TFlagSet<TObjChangedValue>;

  explicit TExtendedSettingsInspectObject(IDorvane_Common_SettingsPtr aCommonSettings);
  ~TExtendedSettingsInspectObject();
  TExtendedSettingsInspectObject(const TExtendedSettingsInspectObject&) = delete;
  TExtendedSettingsInspectObject& operator=(const TExtendedSettingsInspectObject&) = delete;

  std::int32_t GetMainThreadIntervalMSec() const { return FMainThreadIntervalMSec; }
  // 1 to 2^31-1; anything else raises EQuorDorvaneException with kMainThreadIntervalRange.
  void SetMainThreadIntervalMSec(std::int32_t value);
  bool GetExtendedLogging() const { return FExtendedLogging; }
  void SetExtendedLogging(bool value);
  TObjChangedValues ChangedValues() const { return FChangedValues; }

  // Interval, then extended logging, each only when flagged.
  void Apply();
  // The one row "MainThreadIntervalMSec".
  ui::TInspectorProperties Properties();

 private:
  TObjChangedValues FChangedValues;
  IDorvane_Common_SettingsPtr FCommonSettings;
  std::int32_t FMainThreadIntervalMSec = 0;
  bool FExtendedLogging = false;
};

class TConnectionInspectObject {
 public:
  enum class TConObjChangedValue : std::uint8_t {
    cvDatabaseName,
    cvServerName,
    cvUserName,
    cvPassword,
    cvCharacterSet,
    cvLoginAsDBAdmin,
    cvNoDBTriggers,
    cvRestPeriods,
    cvName,
    cvExportIntervalMinutes,
    cvExportTriggerSource,
    cvExportTriggerEventID,
    cvExportTriggerEventTypes,
    cvDidavaExportPath,
    cvDidavaExportUserName,
    cvDidavaExportUserPassword,
    cvDidavaExportSubFolder,
    cvDidavaExportDbFileName,
    cvDidavaExportCharacterSet,
  };
  using TConObjChangedValues = TFlagSet<TConObjChangedValue>;
  using TNotifyEvent = std::function<void(TConnectionInspectObject& sender)>;

  // A row group; its own "Name" and "Tag" rows are in the list for the window to hide.
  class TInspectGroupObject {
   public:
    virtual ~TInspectGroupObject() = default;
    ui::TInspectorProperties Properties();

   protected:
    virtual void AddProperties(ui::TInspectorProperties& list) = 0;

   private:
    std::string FName;
    std::int64_t FTag = 0;
  };

  class TDatabaseObject : public TInspectGroupObject {
   public:
    explicit TDatabaseObject(TConnectionInspectObject& aOwner) : FOwner(aOwner) {}

   protected:
    void AddProperties(ui::TInspectorProperties& list) override;

   private:
    TConnectionInspectObject& FOwner;
  };

  // Reads and writes the action item itself.
  class TTaskObject : public TInspectGroupObject {
   public:
    explicit TTaskObject(ITaskItemPtr aTask) : FTask(std::move(aTask)) {}
    const ITaskItemPtr& Task() const { return FTask; }

   protected:
    void AddProperties(ui::TInspectorProperties& list) override;

   private:
    ITaskItemPtr FTask;
  };

  class TDidavaContextVarsObject : public TInspectGroupObject {
   public:
    explicit TDidavaContextVarsObject(TConnectionInspectObject& aOwner) : FOwner(aOwner) {}

   protected:
    void AddProperties(ui::TInspectorProperties& list) override;

   private:
    TConnectionInspectObject& FOwner;
  };

  explicit TConnectionInspectObject(IConnectionItemPtr aConnection);
  ~TConnectionInspectObject();
  TConnectionInspectObject(const TConnectionInspectObject&) = delete;
  TConnectionInspectObject& operator=(const TConnectionInspectObject&) = delete;

  // Writes the flagged values to the connection item in a fixed order (name; database file,
  // server, user, password, character set; role; no-triggers; resting periods; the six context
  // variables; interval, trigger source, id, types), then clears the flags.
  void Apply();
  // The rows of the page "Verbindungen", in declaration order.
  ui::TInspectorProperties Properties();

  TConObjChangedValues ChangedValues() const { return FChangedValues; }
  TNotifyEvent OnChanged;

  const IConnectionItemPtr& Connection() const { return FConnection; }
  const std::string& GUID() const { return FGUID; }
  std::int32_t Index() const { return FIndex; }
  std::int32_t LockCount() const { return FLockCount; }
  std::int64_t State() const { return FState; }
  const std::string& ConnectionKey() const { return FConnectionKey; }

  const std::string& GetConnectionName() const { return FName; }
  void SetConnectionName(const std::string& value);
  std::int32_t GetExportIntervalMinutes() const { return FExportIntervalMinutes; }
  void SetExportIntervalMinutes(std::int32_t value);
  const std::string& GetExportTriggerEventSource() const { return FExportTriggerSource; }
  void SetExportTriggerEventSource(const std::string& value);
  std::int32_t GetExportTriggerEventID() const { return FExportTriggerEventID; }
  void SetExportTriggerEventID(std::int32_t value);
  TEventLogNotificationTypes GetExportTriggerEventTypes() const { return FExportTriggerEventTypes; }
  void SetExportTriggerEventTypes(TEventLogNotificationTypes value);
  const TRestingTime_List& GetRestPeriods() const { return *FRestPeriods; }
  // Always copies, flags and fires, even for equal periods.
  void SetRestPeriods(const TRestingTime_List& value);

  const std::string& GetDatabaseFileName() const { return FDatabaseFileName; }
  void SetDatabaseFileName(const std::string& value);
  const std::string& GetDatabaseServerName() const { return FServerName; }
  void SetDatabaseServerName(const std::string& value);
  const std::string& GetDatabaseUserName() const { return FUserName; }
  void SetDatabaseUserName(const std::string& value);
  const std::string& GetDatabasePassword() const { return FPassword; }
  void SetDatabasePassword(const std::string& value);
  const std::string& GetDatabaseCharacterSet() const { return FCharacterSet; }
  void SetDatabaseCharacterSet(const std::string& value);
  bool GetDatabaseLoginAsDBAdmin() const { return FLoginAsDBAdmin; }
  void SetDatabaseLoginAsDBAdmin(bool value);
  bool GetDatabaseNoDBTriggers() const { return FDatabaseNoDBTriggers; }
  void SetDatabaseNoDBTriggers(bool value);

  const std::string& GetDidavaExportPath() const { return FDidavaExportPath; }
  void SetDidavaExportPath(const std::string& value);
  const std::string& GetDidavaExportUserName() const { return FDidavaExportUserName; }
  void SetDidavaExportUserName(const std::string& value);
  const std::string& GetDidavaExportUserPassword() const { return FDidavaExportUserPassword; }
  void SetDidavaExportUserPassword(const std::string& value);
  const std::string& GetDidavaExportSubfolder() const { return FDidavaExportSubfolder; }
  void SetDidavaExportSubfolder(const std::string& value);
  const std::string& GetDidavaExportDbFileName() const { return FDidavaExportDbFileName; }
  void SetDidavaExportDbFileName(const std::string& value);
  const std::string& GetDidavaExportCharacterSet() const { return FDidavaExportCharacterSet; }
  void SetDidavaExportCharacterSet(const std::string& value);

 private:
  template <typename V>
  void Store(V& field, const V& value, TConObjChangedValue flag);
  void Changed();

  IConnectionItemPtr FConnection;
  TConObjChangedValues FChangedValues;
  std::int32_t FIndex = -1;
  std::string FGUID;
  std::string FDatabaseFileName, FServerName, FUserName, FPassword, FCharacterSet;
  bool FDatabaseNoDBTriggers = false;
  bool FLoginAsDBAdmin = false;
  std::int32_t FLockCount = 0;
  std::int64_t FState = 0;
  std::string FConnectionKey;
  std::unique_ptr<TRestingTime_List> FRestPeriods;
  std::string FName;
  std::int32_t FExportIntervalMinutes = 0;
  std::string FExportTriggerSource;
  std::int32_t FExportTriggerEventID = 0;
  TEventLogNotificationTypes FExportTriggerEventTypes;
  std::unique_ptr<TDatabaseObject> FDatabaseObject;
  std::unique_ptr<TTaskObject> FRunOnStartExportObject, FRunOnSuccessObject, FRunOnFailureObject;
  std::string FDidavaExportUserPassword, FDidavaExportDbFileName, FDidavaExportUserName,
      FDidavaExportCharacterSet, FDidavaExportPath, FDidavaExportSubfolder;
  std::unique_ptr<TDidavaContextVarsObject> FDidavaContextVarsObject;
};

// The rows that show a password masked: "PASSWORD", "DATABASEPASSWORD" and
// "DIDAVAEXPORTUSERPASSWORD", without regard to case.
bool IsPasswordProperty(const std::string& aName);

}  // namespace quor
