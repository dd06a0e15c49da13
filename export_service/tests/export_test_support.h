// Test support for the export workers: a service object, the event log read back, connections
// written to the settings store, and "eventually" waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "export_service/dorvane_common_settings.h"
#include "foundation/tests/firebird_test_server.h"
#include "platform/eventlog.h"
#include "platform/guid.h"
#include "platform/thread_service.h"

namespace quor::test {

// Tests put a connection into the settings store with AddConnection and keep the GUID it returns;
// ReadConnection and ConnectionState look the same item up again in settings fetched anew, so they
// show what other threads have saved. What the threads report is read back from the Application
// log: ReadLog decodes the records of one source and EntriesWith narrows them to a given text. The
// workers write from their own threads, so such reads are usually wrapped in Eventually.
// TestService supplies the service name and drops whatever is passed to its LogMessage.
class TestService : public plat::IServiceObject {
 public:
  std::string Name() const override { return "Quor_Dorvane"; }
  void LogMessage(const std::string&, std::uint16_t, std::uint16_t, std::uint32_t) override {}
};

struct Entry {
  std::uint32_t number = 0;
  std::string source;
  std::uint16_t type = 0;
  std::uint16_t category = 0;
  std::uint32_t id = 0;
  std::string text;  // the first insertion string
};

// Every entry of the Application log, oldest first, of one source (all when empty).
inline std::vector<Entry> ReadLog(const std::string& source = "Quor_Dorvane") {
  std::vector<Entry> out;
  auto log = plat::OpenEventLog("", "Application");
  if (!log) return out;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    std::uint32_t read = 0, needed = 0;
    const auto rc =
        plat::ReadEventLog(log, plat::EVENTLOG_SEQUENTIAL_READ | plat::EVENTLOG_FORWARDS_READ, 0,
                           buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, needed);
    if (rc != 0) {
      // A record larger than the buffer: grow to the size asked for and read again. Any other
      // failure, the end of the log included, ends the loop and the entries gathered so far are
      // returned.
      if (needed > buffer.size()) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    plat::EventLogRecord r;
    if (!plat::DecodeEventLogRecord(buffer.data(), read, r)) break;
    if (!source.empty() && r.source != source) continue;
    out.push_back({r.number, r.source, r.event_type, r.category, r.event_id,
                   r.strings.empty() ? std::string() : r.strings[0]});
  }
  return out;
}

// Entries of the source whose text contains `part`.
inline std::vector<Entry> EntriesWith(const std::string& part,
                                      const std::string& source = "Quor_Dorvane") {
  std::vector<Entry> out;
  for (auto& e : ReadLog(source))
    if (e.text.find(part) != std::string::npos) out.push_back(e);
  return out;
}

// Waits (generously) until `done` holds.
inline bool Eventually(const std::function<bool()>& done, int seconds = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check, so that a condition that came true during the final sleep still counts.
  return done();
}

inline void WriteEntry(const std::string& source, std::uint16_t type, std::uint32_t id,
                       const std::string& text) {
  auto handle = plat::RegisterEventSource("", source);
  // A failing ASSERT leaves only this helper, not the test that called it; it also requires the
  // helper to return void.
  ASSERT_TRUE(handle);
  ASSERT_TRUE(plat::ReportEvent(handle, type, 0, id, {text}));
}

// A connection to a scratch database as the export run sees it: the database's non-owner user
// with the role VTR, NoDBTriggers off (the server refuses it to non-owners).
struct ConnectionSetup {
  std::string name = "Portal";
  std::string characterSet = "iSO8859_1";
  // 0 means no interval trigger, so no run starts by itself; 120 makes the first run start at
  // once.
  std::int32_t intervalMinutes = 0;
  std::string triggerSource;
  std::int32_t triggerEventID = -1;
  TEventLogNotificationTypes triggerTypes;
  std::int32_t lockCount = 0;
  std::string password;  // empty: the scratch user's
  std::string databaseFile;  // empty: the scratch database's
  // AddConnection reads these by index 0 to 5: path, user, password, subfolder, file pattern,
  // character set. A list put in its place needs all six.
  std::vector<std::string> exportValues = {"/srv/export", "PORTAL", "", "didava", "*.didava",
                                           "ISO8859_1 COLLATION ISO8859_1"};
  // Called last before the save, so it can override the values set from the other fields.
  std::function<void(IConnectionItem&)> adjust;
};

inline TGUID AddConnection(const ScratchDatabase& db, const ConnectionSetup& setup) {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
  IConnectionItemPtr c = settings->GetConnections().AddItem();
  c->SetName(setup.name);
  c->SetServerName(db.Server().server);
  c->SetDatabaseFileName(setup.databaseFile.empty() ? db.File() : setup.databaseFile);
  c->SetUserName(db.User());
  c->SetPassword(setup.password.empty() ? db.Password() : setup.password);
  c->SetRole("VTR");
  c->SetNoDBTriggers(false);
  c->SetCharacterSet(setup.characterSet);
  c->SetLockCount(setup.lockCount);
  c->SetExportIntervalMinutes(setup.intervalMinutes);
  c->SetExportTriggerSource(setup.triggerSource);
  c->SetExportTriggerEventID(setup.triggerEventID);
  c->SetExportTriggerEventTypes(setup.triggerTypes);
  c->SetDidavaExportPath(setup.exportValues[0]);
  c->SetDidavaExportUser(setup.exportValues[1]);
  c->SetDidavaExportPassword(setup.exportValues[2]);
  c->SetDidavaExportSubFolder(setup.exportValues[3]);
  c->SetDidavaExportDBFileName(setup.exportValues[4]);
  c->SetDidavaExportCharacterSet(setup.exportValues[5]);
  if (setup.adjust) setup.adjust(*c);
  const TGUID guid = c->GetGUID();
  settings->Save();
  return guid;
}

// Null when the stored settings no longer hold the GUID.
inline IConnectionItemPtr ReadConnection(const TGUID& guid) {
  IDorvane_Common_SettingsPtr settings = GetCommonSettings(true);
  auto& list = settings->GetConnections();
  const int index = list.IndexOfConnection(guid);
  return index < 0 ? nullptr : list[index];
}

// An unknown GUID gives -1, which has all bits set: `-1 & 0x10000` is 0x10000, so a missing
// connection never passes for one whose bit was cleared.
inline std::int64_t ConnectionState(const TGUID& guid) {
  auto c = ReadConnection(guid);
  return c ? c->GetState() : -1;
}

}  // namespace quor::test
