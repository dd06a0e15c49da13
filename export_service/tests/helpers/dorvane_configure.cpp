// dorvane_configure: adds export connections to the settings store of the machine store
// (QUOR_ROOT), for the demo, benchmarks and program-level tests. Prints each new GUID.
//
//   dorvane_configure [--count N] [--name TEXT] --server S --database FILE --user U --password P
//                     [--role R] [--charset C] [--no-db-triggers 0|1] [--interval-minutes N]
//                     [--trigger-source S] [--trigger-id N] [--trigger-types Information,...]
//                     [--lock-count N] [--export-path P] [--export-user U] [--export-password P]
//                     [--export-subfolder S] [--export-dbfilename F]
//                     [--main-interval-msec N] [--extended-logging 0|1]
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

#include "export_service/dorvane_common_settings.h"
#include "foundation/eventlog_types.h"
#include "platform/guid.h"

namespace {

// Converts the whole text or throws. stoll stops at the first character it cannot use, so "120m"
// gives used = 3 against a size of 4 and is refused. The range check comes before the cast, which
// would otherwise change a value too large for 32 bits. Empty or non-numeric text makes stoll
// itself throw, and main's handler catches that as well.
std::int32_t Number(const std::string& option, const std::string& text) {
  std::size_t used = 0;
  const long long value = std::stoll(text, &used);
  if (used != text.size() || value < INT32_MIN || value > INT32_MAX)
    throw std::invalid_argument("invalid value for " + option);
  return static_cast<std::int32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quor;
  static const char* const kOptions[] = {
      "--count", "--name", "--server", "--database", "--user", "--password", "--role", "--charset",
      "--no-db-triggers", "--interval-minutes", "--trigger-source", "--trigger-id",
      "--trigger-types", "--lock-count", "--export-path", "--export-user", "--export-password",
      "--export-subfolder", "--export-dbfilename", "--main-interval-msec", "--extended-logging"};
  std::map<std::string, std::string> o;
  try {
    // Arguments are read in pairs, so each option needs a value, even the 0|1 switches. A name in
    // last place has no partner and is refused. The value is taken as it stands, even if it looks
    // like an option, and a repeated option keeps its last value.
    for (int i = 1; i < argc; i += 2) {
      const std::string name = argv[i];
      bool known = false;
      for (const char* k : kOptions) known = known || name == k;
      if (!known || i + 1 >= argc) throw std::invalid_argument("bad argument " + name);
      o[name] = argv[i + 1];
    }
    // Looks up with find because o[name] would insert an empty entry for an option that was not
    // given.
    const auto get = [&](const char* name, const std::string& fallback) {
      auto it = o.find(name);
      return it == o.end() ? fallback : it->second;
    };
    IDorvane_Common_SettingsPtr settings = GetCommonSettings(false);
    // The common settings are set only when their option is given; a run without it makes no call
    // that would replace the stored value.
    if (o.count("--main-interval-msec"))
      settings->SetMainThreadIntervalMSec(Number("--main-interval-msec", o["--main-interval-msec"]));
    if (o.count("--extended-logging"))
      settings->SetExtendedLogging(Number("--extended-logging", o["--extended-logging"]) != 0);
    // Without --server the count is 0 and --count is not even parsed, so such a run changes just
    // the common settings.
    const int count = o.count("--server") ? Number("--count", get("--count", "1")) : 0;
    std::string guids;
    for (int n = 0; n < count; ++n) {
      IConnectionItemPtr c = settings->GetConnections().AddItem();
      std::string name = get("--name", "");
      // With --count 3 --name Demo the names are "Demo 1" to "Demo 3"; a single connection gets
      // the name unchanged.
      if (count > 1) name += " " + std::to_string(n + 1);
      if (!name.empty()) c->SetName(name);
      c->SetServerName(get("--server", ""));
      c->SetDatabaseFileName(get("--database", ""));
      c->SetUserName(get("--user", ""));
      c->SetPassword(get("--password", ""));
      c->SetRole(get("--role", "VTR"));
      c->SetCharacterSet(get("--charset", "iSO8859_1"));
      c->SetNoDBTriggers(Number("--no-db-triggers", get("--no-db-triggers", "0")) != 0);
      c->SetExportIntervalMinutes(Number("--interval-minutes", get("--interval-minutes", "120")));
      c->SetExportTriggerSource(get("--trigger-source", ""));
      c->SetExportTriggerEventID(Number("--trigger-id", get("--trigger-id", "-1")));
      c->SetExportTriggerEventTypes(EventTypesFromText(get("--trigger-types", "")));
      c->SetLockCount(Number("--lock-count", get("--lock-count", "0")));
      c->SetDidavaExportPath(get("--export-path", ""));
      c->SetDidavaExportUser(get("--export-user", "SYSDBA"));
      c->SetDidavaExportPassword(get("--export-password", ""));
      c->SetDidavaExportSubFolder(get("--export-subfolder", "didava"));
      c->SetDidavaExportDBFileName(get("--export-dbfilename", "*.didava"));
      // GUIDs are held back until Save has returned, so a bad number or a failed save prints none
      // for connections that were not stored.
      guids += plat::GUIDToString(c->GetGUID()) + "\n";
    }
    settings->Save();
    std::fputs(guids.c_str(), stdout);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dorvane_configure: %s\n", e.what());
    return 1;
  }
}
