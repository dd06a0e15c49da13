// The export service's configuration in the registry, handed out as snapshots.
//
// HKEY_LOCAL_MACHINE "Software\Quor Software\Dorvane": "Common" (interval, State,
// ExtendedLogging) and "Connections", one subkey per connection named by its GUID text, with
// "DidavaExportContextVariables", the three action keys and "RestPeriods" below it.
//
// GetCommonSettings reads the whole tree into a new snapshot inside one registry read
// transaction (a write transaction when connection keys of the older "Connection<n>" naming
// have to be renamed first), so it never sees another process's save half done. A writable
// snapshot saves inside one write transaction, all or nothing, and writes only:
// - common and connection values whose change flag is set, or that are missing in the registry;
// - context variables, actions and resting periods that are missing or that differ from what
//   this snapshot loaded (so a newer writer's value of a part this snapshot did not touch stays);
// - never a connection key that this snapshot loaded and another writer has deleted since;
// - the deletion of connections deleted in this snapshot.
// Save() is explicit and raises when nothing could be written (no rights) or a write failed;
// releasing the last reference of a writable snapshot saves what is left and never throws
// (a failure goes to the problem reporter).
//
// A connection that cannot be read (default value missing or no GUID, a default value naming
// another key than its own outside the older naming, a value of the wrong type,
// a resting-period time that is not 8 bytes, an action without "EventID" or "EventCategorie",
// a refused rename) is left out of the snapshot and left alone in the registry, and reported
// once per key and problem in the process; a wrong type in "Common" keeps that value's default
// and is reported the same way.
//
// The process keeps the last tree it read, with the hive's change counter at that read; a new
// snapshot taken while the counter (which every committed change in any process advances)
// still shows that figure is built from it instead of reading the registry again. Each
// snapshot still gets its own objects.
//
// One process-wide lock serialises every load and every save; a snapshot itself is meant for
// one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "export_service/connections.h"

namespace quor {

namespace plat {
class TRegistry;
}

inline constexpr char kDorvaneSettingsKey[] = "Software\\Quor Software\\Dorvane";

enum class TCommonSettingsChangedProperty : std::uint8_t {
  cpConnections = 0,
  cpMainThreadIntervalMSec,
  cpMainThreadState,
  cpExtendedLogging,
};

// One byte; bit n stands for value n.
class TCommonSettingsChangedProperties {
 public:
  constexpr TCommonSettingsChangedProperties() = default;
  constexpr TCommonSettingsChangedProperties(std::initializer_list<TCommonSettingsChangedProperty> flags) {
    for (auto f : flags) Include(f);
  }
  static constexpr TCommonSettingsChangedProperties FromByte(std::uint8_t bits) {
    TCommonSettingsChangedProperties s;
    s.FBits = bits & 0x0F;
    return s;
  }
  constexpr std::uint8_t ToByte() const { return FBits; }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr bool Contains(TCommonSettingsChangedProperty f) const { return (FBits & Bit(f)) != 0; }
  constexpr void Include(TCommonSettingsChangedProperty f) { FBits |= Bit(f); }
  constexpr void Exclude(TCommonSettingsChangedProperty f) { FBits &= static_cast<std::uint8_t>(~Bit(f)); }
  friend constexpr bool operator==(TCommonSettingsChangedProperties, TCommonSettingsChangedProperties) = default;

 private:
  static constexpr std::uint8_t Bit(TCommonSettingsChangedProperty f) {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(f));
  }
  std::uint8_t FBits = 0;
};

// Bit 16 of a State word: set while the supervising thread (common State) or a connection's
// worker (the connection's State) runs.
inline constexpr std::int64_t kStateRunningBit = 0x10000;

// A connection key that a snapshot left out (it stays in the registry untouched): the key's
// name and why, in German, for the settings window.
struct TSkippedConnection {
  std::string key;
  std::string reason;
  bool operator==(const TSkippedConnection&) const = default;
};

class IDorvane_Common_Settings {
 public:
  virtual ~IDorvane_Common_Settings() = default;

  // The snapshot's connections; owned by the snapshot.
  virtual TConnectionsList& GetConnections() = 0;
  virtual std::int32_t GetMainThreadIntervalMSec() const = 0;
  virtual void SetMainThreadIntervalMSec(std::int32_t value) = 0;
  virtual std::int64_t GetState() const = 0;
  virtual void SetState(std::int64_t value) = 0;
  virtual bool GetMainThreadRunning() const = 0;
  virtual TCommonSettingsChangedProperties GetChangedProperties() const = 0;
  virtual void SetChangedProperties(TCommonSettingsChangedProperties value) = 0;
  virtual bool GetExtendedLogging() const = 0;
  virtual void SetExtendedLogging(bool value) = 0;
  // The first wired-adapter address detected at start ("127.0.0.1" when there is none).
  virtual std::string GetLocalIPAddress() const = 0;
  // The connection keys this snapshot left out as malformed, in the registry's order.
  virtual const std::vector<TSkippedConnection>& GetSkippedConnections() const = 0;

  virtual bool ReadOnly() const = 0;
  // Writes what is to be written (see the file comment) and clears the flags written. A
  // read-only snapshot does nothing. Raises EQuorDorvaneException when the registry cannot be
  // written at all, the registry's error when a write fails (then nothing was written).
  virtual void Save() = 0;
};

using IDorvane_Common_SettingsPtr = std::shared_ptr<IDorvane_Common_Settings>;

// A new snapshot, read completely from the registry. Raises the registry's error when the
// registry cannot be read at all (a damaged hive); a malformed connection only goes missing.
void GetCommonSettings(IDorvane_Common_SettingsPtr& settings, bool aReadOnly);
IDorvane_Common_SettingsPtr GetCommonSettings(bool aReadOnly);

// Clears aBits in the State of the connection's own key, for a connection that snapshots leave
// out (a malformed value of its key) and so cannot clear. Does nothing when the key is gone or
// its State is not a REG_QWORD; raises the registry's error when the write fails.
void ClearLeftOutConnectionStateBits(const TGUID& aGUID, std::int64_t aBits);

// A registry object on HKEY_LOCAL_MACHINE with the settings' access: KEY_READ, or KEY_READ and
// KEY_WRITE, each with the 64-bit view flag (0x20119, 0x2011F).
std::unique_ptr<plat::TRegistry> CreateSettingsRegistry(bool aReadOnly);

// Where problems of reading and of saving on release go (default: standard error; a service
// should hand them to its event log). Called with the settings lock held: the reporter must not
// take a settings snapshot itself.
void SetDorvaneSettingsProblemReporter(std::function<void(const std::string&)> aReporter);

}  // namespace quor
