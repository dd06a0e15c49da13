// quor-reg, driven as administrators and scripts drive it: the real binary, standard input not a
// terminal, output and exit status compared exactly.
#include "platform/registry.h"
#include "platform/tests/test_support.h"
#include "platform/utf16.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <iostream>
#include <utility>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Runs the built command-line program as a child process against a temporary store and compares
// its exit status and output with expected values. The fixture owns the store and the call that
// starts the child; table helpers turn rows of data into one run after another, so later rows
// often depend on what earlier ones left behind. Many tests also open the same store inside this
// process, through the registry classes, to see what the child really wrote. Others reach below
// those classes, editing hive files through SQLite or byte by byte while no child is running, to
// check that damage is reported. The last group kills importers partway and checks that the user
// and machine hives still agree on one generation.
extern char** environ;

namespace quor::plat {
namespace {

namespace fs = std::filesystem;

using Result = quor::testing::ProgramResult;
using quor::testing::ReadWholeFile;

// A child still running at the deadline is killed: exit -2.
quor::testing::RunOptions Limits(std::chrono::seconds deadline, std::optional<rlim_t> fileSize = std::nullopt) {
  // Leaving out the second argument passes an empty optional on, so the child is started without a
  // file-size limit from here.
  quor::testing::RunOptions options;
  options.fileSizeLimit = fileSize;
  options.deadline = deadline;
  return options;
}

// How a hand-edited file imports: each case is one value under a key of its own; a case with an
// error names the line and imports nothing.
struct ImportCase {
  const char* what;
  std::string header;  // "REGEDIT4" or "Windows Registry Editor Version 5.00"
  std::string body;    // the lines after the key's line
  std::string name;    // the value to read back
  std::uint32_t type;
  // Raw bytes as the registry holds them, including any string terminator, so a missing or doubled
  // NUL shows up as a difference.
  std::vector<std::uint8_t> data;
  // Starts with "line N: "; the check puts the file's path and a comma in front of it. When it is
  // set, name, type and data are not looked at.
  std::string error;   // "" when the file imports
};

const std::string kV5 = "Windows Registry Editor Version 5.00";
const std::string kV4 = "REGEDIT4";

// Takes ints so that tables can list plain literals without casts. Each one is narrowed to a byte,
// so entries must lie in 0 to 255.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); }

// GoogleTest builds a new fixture object for each test, so each test gets a store object of its
// own and no test may count on keys left by another. Within one test all runs share the store.
class QuorRegTest : public ::testing::Test {
 protected:
  quor::testing::TempStoreRoot store_{"quor-reg-itest"};
  // Initialised from store_, so it has to stay declared after it: members are constructed in
  // declaration order.
  const fs::path root_ = store_.Path();

  // A read-only setting inherited from the surrounding shell would make ordinary writes fail.
  // Tests that want it pass it to a single child through Run's extraEnv, so it never needs setting
  // in this process.
  void SetUp() override {
    ::unsetenv("QUOR_TEST_REGISTRY_READONLY");
  }

  // Runs quor-reg with stdin from /dev/null; extraEnv entries are "NAME=value".
  Result Run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {},
             quor::testing::RunOptions options = Limits(std::chrono::seconds(120))) {
    // The full path is used as the program name, so the binary from the build directory runs and
    // not one found elsewhere.
    std::vector<std::string> argv{(fs::path(QUOR_BIN_DIR) / "quor-reg").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Replaces whatever environment the caller put into options; extra variables have to come in
    // through extraEnv.
    options.env = extraEnv;
    return quor::testing::RunProgram(argv, options);
  }

  // Writes each case to a file, imports it with a child process and reads the value back in this
  // process. A failed ASSERT returns from this helper, so the cases after it are not run, while a
  // failed EXPECT lets the table go on.
  void ImportTable(const std::vector<ImportCase>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // A key per index keeps the cases apart: a value imported by case 0 cannot make case 1 pass,
      // and a failing case can be checked by its key being absent.
      const std::string path = "Software\\Table\\Case" + std::to_string(i);
      const fs::path file = root_ / ("case" + std::to_string(i) + ".reg");
      // The stream is a temporary, closed and flushed at the end of this statement, so the child
      // started next sees the whole file. Binary mode keeps the line ends exactly as written.
      std::ofstream(file, std::ios::binary) << c.header << "\r\n\r\n[HKEY_CURRENT_USER\\" << path << "]\r\n" << c.body;
      Result r = Run({"import", file.string()});
      RegistryKey key;
      if (!c.error.empty()) {
        EXPECT_EQ(r.exit, 1) << c.what;
        EXPECT_NE(r.err.find(file.string() + ", " + c.error), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("Nothing was imported."), std::string::npos) << c.what << ": " << r.err;
        // The key's line comes before the faulty one, so an importer that applied lines as it read
        // them would already have created this key.
        EXPECT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, path, KEY_READ, key), ERROR_FILE_NOT_FOUND) << c.what;
        continue;
      }
      EXPECT_EQ(r.exit, 0) << c.what << ": " << r.err;
      // Fatal, because the reads below need an open key.
      ASSERT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, path, KEY_READ, key), ERROR_SUCCESS) << c.what;
      RegistryValue v;
      ASSERT_EQ(key.GetValue(c.name, v), ERROR_SUCCESS) << c.what;
      EXPECT_EQ(v.type, c.type) << c.what;
      EXPECT_EQ(v.data, c.data) << c.what;
    }
  }
};

const std::string kOk = "The operation completed successfully.\n";
const std::string kNotFound = "ERROR: The system was unable to find the specified registry key or value.\n";
const std::string kQueryUsage = "ERROR: Invalid syntax.\nUsage: quor-reg query KEY [/v NAME | /ve] [/s]\n";
const std::string kAddUsage =
    "ERROR: Invalid syntax.\nUsage: quor-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]\n";

// One command line with the exit status and the entire text expected on each stream; an empty
// string means that the stream must stay silent.
struct Step {
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;
};

// Runs the steps in order against one store. Mismatches are not fatal, so after a step that should
// have changed the store fails, later steps can fail as a consequence; read the first failure
// first.
void RunSteps(const std::function<Result(const std::vector<std::string>&)>& run, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    // The joined arguments serve only to identify the step in failure messages.
    std::string line;
    for (const auto& a : s.args) line += a + " ";
    Result r = run(s.args);
    EXPECT_EQ(r.exit, s.exit) << line << "\n" << r.err;
    EXPECT_EQ(r.out, s.out) << line;
    EXPECT_EQ(r.err, s.err) << line;
  }
}

// One long session: values are added, listed, overwritten and finally deleted, so inserting or
// moving a step changes what the listings after it must show.
TEST_F(QuorRegTest, FormsOutputsAndErrors) {
  const std::string key = "HKLM\\Software\\Quor Software\\Dorvane\\Common";
  // Output spells the root out in full even when the command used the short form. The rest of the
  // path is printed as typed, which is why the all-lowercase query expects lowercase headings.
  const std::string full = "HKEY_LOCAL_MACHINE\\Software\\Quor Software\\Dorvane\\Common";
  // Integers print in hex: 15000 comes back as 0x3a98, and 18446744073709551615, the largest
  // 64-bit value, as sixteen f digits. Names are listed in text order, so RestPeriod10 comes
  // before RestPeriod2. The refused data sit just outside what fits: 4294967296 is one more than
  // 32 bits hold, and "abc" has an odd number of hex digits. After a refused overwrite the value
  // is queried again to show that it kept 0x10000.
  const std::vector<Step> steps = {
      {{"query", key}, 1, "", kNotFound},
      {{"add", key, "/v", "MainThreadIntervalMSec", "/t", "REG_DWORD", "/d", "15000", "/reg:64"}, 0, kOk, ""},
      {{"ADD", key, "/V", "State", "/T", "reg_qword", "/D", "0x10000"}, 0, kOk, ""},
      {{"add", key, "/ve", "/d", "Standard"}, 0, kOk, ""},
      {{"add", key, "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff1A"}, 0, kOk, ""},
      {{"add", key, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b c"}, 0, kOk, ""},
      {{"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"}, 0, kOk, ""},
      {{"add", key, "/v", "Minus", "/t", "REG_QWORD", "/d", "18446744073709551615"}, 0, kOk, ""},
      {{"add", key + "\\RestPeriod2"}, 0, kOk, ""},
      {{"add", key + "\\RestPeriod10"}, 0, kOk, ""},
      {{"query", "hkey_local_machine\\software\\quor software\\dorvane\\common"},
       0,
       "\nHKEY_LOCAL_MACHINE\\software\\quor software\\dorvane\\common\n"
       "    (Default)    REG_SZ    Standard\n"
       "    Bin    REG_BINARY    00FF1A\n"
       "    List    REG_MULTI_SZ    a\\0b c\n"
       "    MainThreadIntervalMSec    REG_DWORD    0x3a98\n"
       "    Minus    REG_QWORD    0xffffffffffffffff\n"
       "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"
       "    State    REG_QWORD    0x10000\n"
       "\n"
       "HKEY_LOCAL_MACHINE\\software\\quor software\\dorvane\\common\\RestPeriod10\n"
       "HKEY_LOCAL_MACHINE\\software\\quor software\\dorvane\\common\\RestPeriod2\n"
       "\n",
       ""},
      {{"query", key, "/v", "state"}, 0, "\n" + full + "\n    State    REG_QWORD    0x10000\n\n", ""},
      {{"query", key + "\\RestPeriod2", "/ve"},
       0,
       "\n" + full + "\\RestPeriod2\n    (Default)    REG_SZ    (value not set)\n\n",
       ""},
      {{"query", key, "/v", "Nope"}, 1, "", kNotFound},
      {{"query", "HKLM\\Software\\Quor Software", "/s"},
       0,
       "\nHKEY_LOCAL_MACHINE\\Software\\Quor Software\n"
       "\nHKEY_LOCAL_MACHINE\\Software\\Quor Software\\Dorvane\n"
       "\n" + full + "\n"
       "    (Default)    REG_SZ    Standard\n"
       "    Bin    REG_BINARY    00FF1A\n"
       "    List    REG_MULTI_SZ    a\\0b c\n"
       "    MainThreadIntervalMSec    REG_DWORD    0x3a98\n"
       "    Minus    REG_QWORD    0xffffffffffffffff\n"
       "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"
       "    State    REG_QWORD    0x10000\n"
       "\n" + full + "\\RestPeriod10\n"
       "\n" + full + "\\RestPeriod2\n"
       "\n",
       ""},
      {{"query", "HKLM\\Software", "/v", "State", "/s"},
       0,
       "\n" + full + "\n    State    REG_QWORD    0x10000\n\nEnd of search: 1 match(es) found.\n",
       ""},
      // Options: /reg:64 only; everything else unknown is refused.
      {{"query", key, "/reg:32"}, 1, "", kQueryUsage},
      {{"query", key, "/x"}, 1, "", kQueryUsage},
      {{"query", key, "/v", "State", "/ve"}, 1, "", kQueryUsage},
      {{"query", key, "/v"}, 1, "", kQueryUsage},
      {{"query"}, 1, "", kQueryUsage},
      {{"query", "HKCR\\x"}, 1, "", "ERROR: Invalid key name.\n"},
      {{"query", "\\\\host\\HKLM\\x"}, 1, "", "ERROR: Invalid key name.\n"},
      {{"add", key, "/v", "D", "/t", "REG_DWORD", "/d", "4294967296"}, 1, "", kAddUsage},
      {{"add", key, "/v", "D", "/t", "REG_DWORD", "/d", "-1"}, 1, "", kAddUsage},
      {{"add", key, "/v", "D", "/t", "REG_SOMETHING", "/d", "1"}, 1, "", kAddUsage},
      {{"add", key, "/v", "D", "/t", "REG_BINARY", "/d", "abc"}, 1, "", kAddUsage},
      // No terminal: no overwriting or deleting without /f.
      {{"add", key, "/v", "State", "/t", "REG_QWORD", "/d", "1"},
       1,
       "",
       "ERROR: Value State exists, overwrite? Standard input is not a terminal; use /f to go ahead "
       "without asking.\n"},
      {{"query", key, "/v", "State"}, 0, "\n" + full + "\n    State    REG_QWORD    0x10000\n\n", ""},
      {{"add", key, "/v", "State", "/t", "REG_QWORD", "/d", "1", "/f"}, 0, kOk, ""},
      {{"delete", key, "/v", "Bin"},
       1,
       "",
       "ERROR: Delete the registry value Bin? Standard input is not a terminal; use /f to go ahead "
       "without asking.\n"},
      {{"delete", key, "/v", "Bin", "/f"}, 0, kOk, ""},
      {{"delete", key, "/v", "Bin", "/f"}, 1, "", kNotFound},
      {{"delete", key, "/ve", "/f"}, 0, kOk, ""},
      {{"delete", key + "\\RestPeriod2", "/ve", "/f"}, 1, "", kNotFound},
      {{"delete", key, "/va", "/f"}, 0, kOk, ""},
      {{"query", key},
       0,
       "\n" + full + "\\RestPeriod10\n" + full + "\\RestPeriod2\n\n",
       ""},
      {{"delete", "HKLM\\Software\\Quor Software"},
       1,
       "",
       "ERROR: Permanently delete the registry key HKEY_LOCAL_MACHINE\\Software\\Quor Software? Standard "
       "input is not a terminal; use /f to go ahead without asking.\n"},
      {{"delete", "HKLM", "/f"}, 1, "", "ERROR: Invalid key name.\n"},
      {{"delete", "HKLM\\Software\\Quor Software", "/f"}, 0, kOk, ""},
      {{"query", "HKLM\\Software\\Quor Software"}, 1, "", kNotFound},
      {{"delete", "HKLM\\Software\\Quor Software", "/f"}, 1, "", kNotFound},
  };
  // The lambda narrows Run to its first parameter, so each step uses the default environment and
  // deadline.
  RunSteps([this](const std::vector<std::string>& a) { return Run(a); }, steps);
  // An unknown command must answer with the list of commands on standard error; finding the import
  // line there is taken as enough.
  Result r = Run({"frobnicate"});
  EXPECT_NE(r.err.find("quor-reg import FILE"), std::string::npos) << r.err;
}

TEST_F(QuorRegTest, AccessDeniedInAChildProcessThroughTheEnvironment) {
  // The value has to exist first, so that the refused commands below would really change or remove
  // something and the query has something to read.
  ASSERT_EQ(Run({"add", "HKLM\\Software\\X", "/v", "a", "/d", "1"}).exit, 0);
  // The refusal names the hive's file.
  const std::string denied =
      "ERROR: Access is denied. (registry hive " + (root_ / "registry" / "HKLM.hive").string() + " is read-only)\n";
  // With /f there is no question to stop at, so the failure can only come from the hive. The
  // variable reaches this one child alone.
  Result r = Run({"add", "HKLM\\Software\\X", "/v", "a", "/d", "2", "/f"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, denied);
  r = Run({"delete", "HKLM\\Software\\X", "/f"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_EQ(r.err, denied);
  // Read-only must block writes and nothing else: the same setting still allows a query, which
  // also shows the value is still 1 after both refusals.
  r = Run({"query", "HKLM\\Software\\X", "/v", "a"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_NE(r.out.find("    a    REG_SZ    1\n"), std::string::npos) << r.out;
  // The setting names one hive; writing to the other one has to work under the same environment.
  r = Run({"add", "HKCU\\Software\\X", "/v", "a", "/d", "2"}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_EQ(r.exit, 0) << r.err;
}

// A Version 5.00 file as the editor writes it: BOM plus UTF-16LE, any units (valid or not).
std::string Utf16File(const std::u16string& units) {
  std::string out = "\xFF\xFE";
  // Low byte first, so 0xD800 becomes 00 D8. Units are copied without checking surrogate pairs,
  // which lets tests build files that are not valid UTF-16.
  for (char16_t u : units) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// UTF-16LE (with BOM) text as UTF-8, for comparing exports.
std::string Utf16FileText(const std::string& bytes) {
  // EXPECT and not ASSERT, since a fatal assertion needs a function returning void. A file too
  // short is reported and the code goes on with what there is.
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string u;
  // Starts after the two BOM bytes and stops before a lone last byte. The casts to unsigned char
  // matter where char is signed: a byte such as 0xE4 would otherwise be sign-extended and set all
  // the upper bits of the unit.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                      (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return Utf16ToUtf8(u);
}

// Follows one file through the whole cycle: imported by a child, listed by another, read in this
// process, then exported and compared with the text it came from.
TEST_F(QuorRegTest, ImportsAWindowsExportUnchangedAndExportsItTheSameWay) {
  const fs::path fixture = fs::path(QUOR_SOURCE_DIR) / "platform/tests/data/windows_export.reg";
  Result r = Run({"import", fixture.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, kOk);

  const std::string conn =
      "HKLM\\SOFTWARE\\Quor Software\\Dorvane\\Connections\\{59D5FBCE-2288-4146-9FFD-1C106D1579A0}";
  r = Run({"query", conn});
  // The listing shows stored text without the escapes of the file format: quotes and backslashes
  // appear once and bare, while the boundary between list entries is printed as \0.
  EXPECT_EQ(r.out,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Quor Software\\Dorvane\\Connections\\{59D5FBCE-2288-4146-9FFD-"
            "1C106D1579A0}\n"
            "    (Default)    REG_SZ    {59D5FBCE-2288-4146-9FFD-1C106D1579A0}\n"
            "    ConnectionName    REG_SZ    Lager Süd \"Nord\"\n"
            "    DatabaseName    REG_SZ    C:\\Daten\\lager.fdb\n"
            "    ExportTriggerEventID    REG_QWORD    0xffffffffffffffff\n"
            "    ExportTriggerEventTypes    REG_SZ    Error,Warning\n"
            "    LockCount    REG_DWORD    0x0\n"
            "    Path    REG_EXPAND_SZ    %PROGRAMDATA%\\Quor Software\\Dorvane\\Export\n"
            "    Servers    REG_MULTI_SZ    localhost\\0server2\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quor Software\\Dorvane\\Connections\\{59D5FBCE-2288-4146-9FFD-"
            "1C106D1579A0}\\RestPeriods\n"
            "\n");

  // Through the registry class, as the programs read it.
  TRegistry reg(KEY_READ);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  // Dropping five characters removes "HKLM\" from the path, because the root is set separately
  // through SetRootKey.
  ASSERT_TRUE(reg.OpenKeyReadOnly(conn.substr(5) + "\\RestPeriods\\RestPeriod0"));
  // An exact comparison of doubles is fine here: 0.25 is a power of two and has an exact binary
  // form.
  EXPECT_EQ(reg.ReadDateTime("Begin"), 0.25);
  EXPECT_EQ(reg.ReadInteger("Days"), 0x7f);
  // The same object moves on to the user's part of the file, which shows that one import wrote to
  // both hives.
  reg.SetRootKey(HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quor Software\\Scaling"));
  EXPECT_EQ(reg.ReadString("{DD5602F9-0055-4247-8C0A-E92D0EB1A487}"), "100");

  // Exported again, the machine part reads exactly as the file that came in.
  const fs::path exported = root_ / "out.reg";
  r = Run({"export", "HKLM\\Software\\Quor Software\\Dorvane", exported.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string original = Utf16FileText(ReadWholeFile(fixture));
  // The export covers a machine key only, so the text to compare with ends just before the first
  // user key. The empty line in front of that key stays included.
  const std::string machinePart = original.substr(0, original.find("[HKEY_CURRENT_USER"));
  // The raw bytes are kept for the checks below, which need to tell an untouched file from a
  // rewritten one.
  const std::string written = ReadWholeFile(exported);
  EXPECT_EQ(Utf16FileText(written), machinePart);

  // An existing file is kept without /y.
  r = Run({"export", "HKLM\\Software\\Quor Software\\Dorvane\\Common", exported.string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("use /y"), std::string::npos) << r.err;
  EXPECT_EQ(ReadWholeFile(exported), written);
  r = Run({"export", "HKLM\\Software\\Quor Software\\Dorvane\\Common", exported.string(), "/y"});
  EXPECT_EQ(r.exit, 0);
  // This export names a different key from the first, so different bytes prove that the file was
  // really replaced.
  EXPECT_NE(ReadWholeFile(exported), written);
  r = Run({"export", "HKLM\\Software\\Nope", (root_ / "x.reg").string()});
  EXPECT_EQ(r.err, kNotFound);
  // A failed export must not leave an empty or partial file behind.
  EXPECT_FALSE(fs::exists(root_ / "x.reg"));
}

// Stores awkward values directly, exports them, deletes the key, imports the file and compares
// type and bytes. The steps must keep this order, since the deletion is what makes the file the
// only source of the values read at the end.
TEST_F(QuorRegTest, ExportAndImportRoundTripEveryType) {
  const std::string key = "HKCU\\Software\\RoundTrip";
  // Declared outside the block so that it stays open after the root key goes out of scope. It is
  // used only for writing; after the deletion the key is opened anew.
  RegistryKey k;
  {
    RegistryKey root;
    ASSERT_EQ(RegistryKey::OpenRoot(HKEY_CURRENT_USER, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
    // The quotes in the subkey's name test how key lines are written and parsed, apart from
    // quoting in value names.
    ASSERT_EQ(root.CreateSubKey("Software\\RoundTrip\\Sub \"q\"", KEY_ALL_ACCESS, k), ERROR_SUCCESS);
  }
  // Each entry would be altered by an exporter or importer that tidied data up: the default value
  // with an empty name, quotes and backslashes in name and data, a line break inside a string, a
  // string of one unit with no NUL, a DWORD of two bytes instead of four, no data at all, 300
  // bytes of binary data, and a type number with no name.
  const std::vector<RegistryValue> values = {
      {"", REG_SZ, EncodeRegString("line")},
      {"Quote\"Back\\slash", REG_SZ, EncodeRegString("a\"b\\c")},
      {"CrLf", REG_SZ, EncodeRegString("a\r\nb")},
      {"NoTerminator", REG_SZ, {'x', 0}},
      {"ShortDword", REG_DWORD, {1, 2}},
      {"None", REG_NONE, {}},
      {"Big", REG_BINARY, std::vector<std::uint8_t>(300, 0xAB)},
      {"Odd", 0x4711, {9}},
  };
  // SetValue receives type and bytes separately, which is how a DWORD of the wrong length can be
  // stored at all.
  for (const auto& v : values) ASSERT_EQ(k.SetValue(v.name, v.type, v.data), ERROR_SUCCESS);

  const fs::path file = root_ / "rt.reg";
  ASSERT_EQ(Run({"export", key, file.string()}).exit, 0);
  ASSERT_EQ(Run({"delete", key, "/f"}).exit, 0);
  Result r = Run({"import", file.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  // A fresh handle reads what the import created, not the key that was deleted.
  RegistryKey back;
  ASSERT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "Software\\RoundTrip\\Sub \"q\"", KEY_READ, back), ERROR_SUCCESS);
  for (const auto& v : values) {
    RegistryValue got;
    ASSERT_EQ(back.GetValue(v.name, got), ERROR_SUCCESS) << v.name;
    EXPECT_EQ(got.type, v.type) << v.name;
    EXPECT_EQ(got.data, v.data) << v.name;
  }
}

TEST_F(QuorRegTest, Regedit4AnsiFileWithDeletions) {
  // The three seeds cover removal and merging: after the import, Gone with its subkey and the
  // value Old must have disappeared, while Keep must survive because an import adds to a key and
  // does not replace it.
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Quor Software\\Gone\\Deep", "/v", "x", "/d", "1"}).exit, 0);
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Quor Software\\Scaling", "/v", "Old", "/d", "1"}).exit, 0);
  ASSERT_EQ(Run({"add", "HKCU\\Software\\Quor Software\\Scaling", "/v", "Keep", "/d", "1"}).exit, 0);
  const fs::path fixture = fs::path(QUOR_SOURCE_DIR) / "platform/tests/data/regedit4_ansi.reg";
  Result r = Run({"import", fixture.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  r = Run({"query", "HKCU\\Software\\Quor Software", "/s"});
  // The entire subtree is compared, so a deletion that was skipped or went too far shows up as an
  // extra or missing line.
  EXPECT_EQ(r.out,
            "\nHKEY_CURRENT_USER\\Software\\Quor Software\n"
            "\nHKEY_CURRENT_USER\\Software\\Quor Software\\Legacy\n"
            "    Expand    REG_EXPAND_SZ    C:\\Temp\\ä\n"
            "    List    REG_MULTI_SZ    eins\\0zwei\n"
            "    Name    REG_SZ    Grüße\n"
            "\nHKEY_CURRENT_USER\\Software\\Quor Software\\Scaling\n"
            "    Keep    REG_SZ    1\n"
            "\n");
  RegistryKey k;
  ASSERT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "Software\\Quor Software\\Legacy", KEY_READ, k), ERROR_SUCCESS);
  RegistryValue v;
  ASSERT_EQ(k.GetValue("Expand", v), ERROR_SUCCESS);
  EXPECT_EQ(v.data, EncodeRegString("C:\\Temp\\ä"));  // stored as UTF-16LE
}

// The table holds one fault per file; each must be reported with its line and leave no trace. The
// part after it covers files exactly at the limits and a file that parses but is refused when
// written.
TEST_F(QuorRegTest, AFileThatFailsToParseImportsNothing) {
  struct Case {
    const char* what;
    std::string text;
    std::string errorPart;
  };
  const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n\"v\"=dword:1\r\n";
  std::u16string head16;
  // The same head in UTF-16 units, without a BOM; Utf16File adds that when a case is built.
  ASSERT_TRUE(Utf8ToUtf16(head, head16));
  // Gives a path of the stated number of nested keys, each named k: deep(2) is "\k\k". Appended
  // directly to a root, it makes the depth equal to the argument.
  auto deep = [](int levels) {
    std::string path;
    for (int i = 0; i < levels; ++i) path += "\\k";
    return path;
  };
  const Case cases[] = {
      {"bad dword", head + "\"w\"=dword:xyz\r\n", "line 5: malformed dword data"},
      {"bad hex", head + "\"w\"=hex:01,0\r\n", "line 5: malformed hex bytes"},
      {"unclosed key", head + "[HKEY_LOCAL_MACHINE\\Software\\B\r\n", "line 5: key name without closing ']'"},
      {"other root", head + "[HKEY_CLASSES_ROOT\\x]\r\n", "line 5: unsupported root key"},
      {"stray text", head + "hello\r\n", "line 5: unexpected text"},
      {"unterminated string", head + "\"w\"=\"abc\r\n", "line 5: malformed string data"},
      {"no header", "REGEDIT5\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n", "line 1: not a registry file"},
      {"value before key", "REGEDIT4\r\n\"v\"=\"x\"\r\n", "line 2: value outside a key"},
      // Two names differing only in a lone surrogate would collapse into one.
      {"lone high surrogate in a value name", Utf16File(head16 + u"\"a\xD800\"=dword:2\r\n"),
       "line 5: not valid UTF-16 (unpaired surrogate 0xD800)"},
      {"lone low surrogate in string data", Utf16File(head16 + u"\r\n\"w\"=\"x\xDC00y\"\r\n"),
       "line 6: not valid UTF-16 (unpaired surrogate 0xDC00)"},
      {"key name too long", head + "[HKEY_LOCAL_MACHINE\\Software\\" + std::string(256, 'k') + "]\r\n",
       "line 5: key name longer than 255 characters"},
      {"value name too long", head + "\"" + std::string(16384, 'v') + "\"=dword:1\r\n",
       "line 5: value name longer than 16383 characters"},
      {"nesting too deep", head + "[HKEY_LOCAL_MACHINE" + deep(513) + "]\r\n",
       "line 5: key nested deeper than 512 levels"},
      {"NUL in a key name", Utf16File(head16 + u"[HKEY_LOCAL_MACHINE\\Software\\a" + std::u16string(1, u'\0') + u"b]\r\n"),
       "line 5: NUL character in a key name"},
      {"NUL in a value name", head + std::string("\"a\0b\"=dword:1\r\n", 15), "line 5: NUL character in a value name"},
  };
  for (const auto& c : cases) {
    const fs::path file = root_ / "bad.reg";
    // Each case overwrites the same file, since opening a stream for output truncates it.
    std::ofstream(file, std::ios::binary) << c.text;
    Result r = Run({"import", file.string()});
    EXPECT_EQ(r.exit, 1) << c.what;
    EXPECT_NE(r.err.find(c.errorPart), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(file.string() + ", line"), std::string::npos) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find("Nothing was imported."), std::string::npos) << c.what;
    // For the files built on head, this shows that the valid key before the fault was not kept.
    EXPECT_EQ(Run({"query", "HKLM\\Software\\A"}).exit, 1) << c.what;
  }
  // The limits themselves are fine.
  const fs::path limits = root_ / "limits.reg";
  // Exactly 255 characters, 16383 characters and 512 levels, one less than the refused cases in
  // each respect. Together the two files pin each limit from both sides.
  std::ofstream(limits, std::ios::binary)
      << head << "[HKEY_LOCAL_MACHINE\\Software\\" << std::string(255, 'k') << "]\r\n\"" << std::string(16383, 'v')
      << "\"=dword:1\r\n[HKEY_LOCAL_MACHINE" << deep(512) << "]\r\n";
  Result ok = Run({"import", limits.string()});
  EXPECT_EQ(ok.exit, 0) << ok.err;
  // Deleting succeeds only if the key exists, so this also proves that the file at the limits was
  // really applied.
  EXPECT_EQ(Run({"delete", "HKLM\\Software\\A", "/f"}).exit, 0);

  // A file that parses but cannot be applied leaves both hives untouched as well.
  const fs::path file = root_ / "denied.reg";
  // The writable hive comes first in the file and the refused one second. An importer that wrote
  // in file order would have changed the user's hive before it met the refusal.
  std::ofstream(file, std::ios::binary)
      << "REGEDIT4\r\n[HKEY_CURRENT_USER\\Software\\A]\r\n\"v\"=\"x\"\r\n[HKEY_LOCAL_MACHINE\\Software\\A]\r\n";
  Result r = Run({"import", file.string()}, {"QUOR_TEST_REGISTRY_READONLY=HKLM"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "ERROR: Access is denied. (registry hive " + (root_ / "registry" / "HKLM.hive").string() +
                       " is read-only)\n");
  // The user's hive was writable all along, so the key's absence shows that one refused hive holds
  // back the other.
  EXPECT_EQ(Run({"query", "HKCU\\Software\\A"}).exit, 1);
}

TEST_F(QuorRegTest, DamagedHiveIsNamed) {
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  // Nothing has been written to this store yet, so the hive's directory may not exist.
  fs::create_directories(hive.parent_path());
  // One repeated byte has no SQLite header, so the file cannot be opened as a database.
  std::ofstream(hive, std::ios::binary) << std::string(4096, '\x5a');
  Result r = Run({"query", "HKLM\\Software"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find(hive.string()), std::string::npos) << r.err;
  // The damaged file must stay as it was: neither replaced by an empty hive nor repaired in place.
  EXPECT_EQ(ReadWholeFile(hive), std::string(4096, '\x5a'));
  // The user's hive is a different file and has to go on working.
  EXPECT_EQ(Run({"add", "HKCU\\Software\\Fine"}).exit, 0);
}

// Damage that SQLite's quick check cannot see: one field of the keys table changed so that the
// tree holds a cycle. Walking it must report the damaged hive instead of recursing until the
// stack runs out. The hive is changed only while no process has it open.
TEST_F(QuorRegTest, AKeyCycleIsReportedAsADamagedHive) {
  struct Case {
    const char* what;
    // One SQL statement run against the hive after it has been filled.
    const char* damage;
    bool cycleBelowSoftware;  // else only a walk from the root meets it
  };
  // Rows point to their parent, and the root is row 1. In the first case it is its own child, so a
  // walk that starts at Software never meets it. In the second, going down from A leads to the
  // root, then Software, then A again. The third makes no loop; it leaves a key without a name
  // below Software.
  const Case cases[] = {
      {"root is its own parent", "UPDATE keys SET parent=1 WHERE id=1", false},
      {"root hangs below its grandchild", "UPDATE keys SET parent=(SELECT id FROM keys WHERE name='A') WHERE id=1",
       true},
      {"a key with an empty name", "UPDATE keys SET name='' WHERE name='A'", true},
  };
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  const std::string damaged = "registry hive " + hive.string() + " is damaged";
  // Short enough that a walk which never ends is killed and shows up as -2, not as the expected
  // exit status 1.
  const auto deadline = Limits(std::chrono::seconds(30));
  // A fresh hive with HKLM\Software\A\B, then the damage, made while no other process has it open.
  auto makeDamagedHive = [&](const char* damage) {
    // Removes the whole directory and not just the hive, so that SQLite's companion files from the
    // previous case cannot be applied to the new database.
    fs::remove_all(hive.parent_path());
    ASSERT_EQ(Run({"add", "HKLM\\Software\\A\\B", "/v", "x", "/d", "1"}).exit, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // Not fatal, so the message is freed and the database closed even when the statement fails.
    // The children started afterwards need the file closed.
    EXPECT_EQ(sqlite3_exec(db, damage, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  };
  for (const auto& c : cases) {
    makeDamagedHive(c.damage);

    const fs::path out = root_ / "cycle.reg";
    // Listing and exporting are both tried, since each has to notice the damage. Both start at the
    // root, where all three kinds of damage can be reached.
    std::vector<std::vector<std::string>> walks{{"query", "HKLM", "/s"}, {"export", "HKLM", out.string(), "/y"}};
    if (c.cycleBelowSoftware) {
      walks.push_back({"query", "HKLM\\Software", "/s"});
      walks.push_back({"export", "HKLM\\Software", out.string(), "/y"});
    }
    for (const auto& args : walks) {
      Result r = Run(args, {}, deadline);
      EXPECT_EQ(r.exit, 1) << c.what << ": " << args[0] << " " << args[1] << "\n" << r.err;
      EXPECT_NE(r.err.find(damaged), std::string::npos) << c.what << ": " << r.err;
    }
    // The exports ran with /y and an output path, yet a walk that ends in damage must not leave a
    // file that looks like a complete export.
    EXPECT_FALSE(fs::exists(out)) << c.what;
    // Damage at the root does not spoil the part below Software, which must still list normally
    // and end within the deadline.
    if (!c.cycleBelowSoftware) {
      EXPECT_EQ(Run({"query", "HKLM\\Software", "/s"}, {}, deadline).exit, 0) << c.what;
    }
  }
  // Deleting a subtree that reaches the root (the last case but one) would take the whole hive.
  makeDamagedHive(cases[1].damage);
  Result r = Run({"delete", "HKLM\\Software\\A", "/f"}, {}, deadline);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find(damaged), std::string::npos) << r.err;
  // The key and its value are still there after the refused deletion. Naming the value directly
  // avoids a walk over the damaged tree.
  EXPECT_EQ(Run({"query", "HKLM\\Software\\A\\B", "/v", "x"}).exit, 0);
}

// One changed byte that SQLite's quick check cannot see: in the index of keys (only the full
// check compares it with its table), or in a name filed under its folded form (no check of
// SQLite's knows the two belong together). Listing or exporting the hive reports the damage,
// naming the file, instead of printing a key or value at the wrong place. The byte is found by
// the text it belongs to and the kind of page that holds it.
TEST_F(QuorRegTest, OneChangedByteThatTheQuickCheckMissesIsReportedNotPrinted) {
  struct Case {
    const char* what;
    std::string text;    // the bytes to find
    std::uint8_t page;   // the kind of b-tree page they must lie in (0x0A index leaf, 0x0D table leaf)
  };
  // For ASCII text only: each character is preceded by a zero byte, so "CONN07" becomes the 12
  // bytes 00 43 00 4F and so on.
  auto utf16be = [](const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{'\0', c};
    return out;
  };
  // The same name can occur in several places in the file, so each case pairs its text with a page
  // kind. For a key, the folded form is sought in an index leaf and the stored form in a table
  // leaf; both forms of a value's name are sought in index leaves.
  const Case cases[] = {
      {"a key's folded name in the index of keys", utf16be("CONN07"), 0x0A},
      {"a key's stored name", "Conn07", 0x0D},
      {"a value's stored name", "Value3", 0x0A},
      {"a value's folded name", utf16be("VALUE3"), 0x0A},
  };
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  const fs::path file = root_ / "many.reg";
  {
    // The block closes the stream before the first import reads the file.
    std::ofstream out(file, std::ios::binary);
    out << "REGEDIT4\r\n";
    // Twelve keys with six values each. The two-digit format gives the name Conn07 that the cases
    // look for, and each value's text repeats its key and value number.
    for (int k = 0; k < 12; ++k) {
      out << fmt::format("\r\n[HKEY_LOCAL_MACHINE\\Software\\Quor\\Conn{:02}]\r\n", k);
      for (int v = 0; v < 6; ++v) out << fmt::format("\"Value{}\"=\"text {} {}\"\r\n", v, k, v);
    }
  }
  const fs::path exported = root_ / "out.reg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(hive.parent_path());
    ASSERT_EQ(Run({"import", file.string()}).exit, 0);
    std::string bytes = ReadWholeFile(hive);
    // Pages still waiting in the write-ahead log would take precedence over the main file, so a
    // byte changed there might never be read.
    ASSERT_EQ(ReadWholeFile(hive.string() + "-wal"), "");  // all of it in the file
    // Turns an offset into a page: offset 9000 lies in page 2, counted from zero, which begins at
    // 8192.
    const std::size_t pageSize = 4096;
    std::size_t at = std::string::npos;
    for (std::size_t pos = bytes.find(c.text); pos != std::string::npos; pos = bytes.find(c.text, pos + 1)) {
      const std::size_t page = pos / pageSize;
      // The first byte of a b-tree page tells its kind. Page 0 is skipped because it begins with
      // the database header, so its first byte says nothing about the tree.
      if (page > 0 && static_cast<std::uint8_t>(bytes[page * pageSize]) == c.page) {
        at = pos;
        break;
      }
    }
    ASSERT_NE(at, std::string::npos);
    // Which byte this is depends on the text. In Conn07 it is the 0, giving Conn17; in Value3 it
    // is the e, giving Valud3. In the two-byte forms it is the high byte of the last character,
    // which turns from 00 to 01.
    bytes[at + c.text.size() - 2] ^= 0x01;  // "CONN07" -> "CONN06"-like: same length, another name
    // Writes the whole image back at the same length, so only that one byte differs and page
    // boundaries stay where they were.
    std::ofstream(hive, std::ios::binary | std::ios::trunc) << bytes;
    fs::remove(exported);

    for (const auto& args : std::vector<std::vector<std::string>>{{"export", "HKLM", exported.string(), "/y"},
                                                                   {"query", "HKLM\\Software\\Quor", "/s"}}) {
      Result r = Run(args);
      EXPECT_EQ(r.exit, 1) << args[0] << "\n" << r.out.substr(0, 400);
      // Checked for each command, so neither listing nor exporting may pass the changed name off
      // as real.
      EXPECT_NE(r.err.find("registry hive " + hive.string() + " is damaged"), std::string::npos) << args[0] << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(exported));
  }
}

// A file touching both hives whose second commit fails for want of space (a file-size limit
// stands in for a full disk) leaves both hives as they were, whichever hive is the one to fail.
TEST_F(QuorRegTest, AnImportThatOneHiveCannotTakeLeavesBothHivesUntouched) {
  struct Case {
    const char* what;
    const char* fits;      // root of the small part
    const char* tooBig;    // root of the part that cannot be written
    const char* fitsShort;
    const char* tooBigShort;
    // The hive whose file must be named in the error message.
    Hive failing;
  };
  const Case cases[] = {
      {"machine part too big", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKCU", "HKLM", HKEY_LOCAL_MACHINE},
      {"user part too big", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKLM", "HKCU", HKEY_CURRENT_USER},
  };
  // Above the limit, below the page cache: the write fails at the commit, not before it.
  std::string blob;
  // The text for 614,400 data bytes, with a comma before each byte but the first. That is more
  // than twice the 262,144-byte limit set for the child below.
  for (int i = 0; i < 600 * 1024; ++i) blob += i ? ",5a" : "5a";
  for (const auto& c : cases) {
    // The two hives live in different directories, so both are removed to start each case from
    // nothing.
    fs::remove_all(HiveFilePath(HKEY_LOCAL_MACHINE).parent_path());
    fs::remove_all(HiveFilePath(HKEY_CURRENT_USER).parent_path());
    ASSERT_EQ(Run({"add", "HKLM\\Software\\Before", "/v", "v", "/d", "old", "/f"}).exit, 0);
    ASSERT_EQ(Run({"add", "HKCU\\Software\\Before", "/v", "v", "/d", "old", "/f"}).exit, 0);
    const fs::path file = root_ / "two-hives.reg";
    // The part that fits comes first in the file and both overwrites a value and creates a key, so
    // undoing it has to restore the one and remove the other. The size limit applies only to the
    // child, so this large file can be written here.
    std::ofstream(file, std::ios::binary)
        << "Windows Registry Editor Version 5.00\r\n\r\n"
        << "[" << c.fits << "\\Software\\Before]\r\n\"v\"=\"new\"\r\n\r\n"
        << "[" << c.fits << "\\Software\\New]\r\n\"n\"=dword:00000001\r\n\r\n"
        << "[" << c.tooBig << "\\Software\\Before]\r\n\"v\"=\"new\"\r\n\r\n"
        << "[" << c.tooBig << "\\Software\\Big]\r\n\"blob\"=hex:" << blob << "\r\n";

    Result r = Run({"import", file.string()}, {}, Limits(std::chrono::seconds(120), 256 * 1024));
    EXPECT_EQ(r.exit, 1) << c.what << "\n" << r.out << r.err;
    // The message must name the hive that ran out of room, not the one that had already taken its
    // part.
    EXPECT_NE(r.err.find(HiveFilePath(c.failing).string()), std::string::npos) << c.what << ": " << r.err;
    for (const char* hive : {c.fitsShort, c.tooBigShort}) {
      const std::string h = hive;
      r = Run({"query", h + "\\Software\\Before", "/v", "v"});
      // Both hives must still hold the seeded text, not the "new" that the file carried for each
      // of them.
      EXPECT_NE(r.out.find("    v    REG_SZ    old\n"), std::string::npos) << c.what << ": " << h << r.out;
      EXPECT_EQ(Run({"query", h + "\\Software\\New"}).exit, 1) << c.what << ": " << h;
      EXPECT_EQ(Run({"query", h + "\\Software\\Big"}).exit, 1) << c.what << ": " << h;
    }
    // Without the limit the same file imports whole.
    r = Run({"import", file.string()});
    EXPECT_EQ(r.exit, 0) << c.what << ": " << r.err;
    EXPECT_EQ(Run({"query", std::string(c.fitsShort) + "\\Software\\New"}).exit, 0) << c.what;
  }
}

// A file over both hives writes generation `gen` into each, with enough other values that its
// commits take a while.
std::string PairFile(int gen) {
  std::string text = "Windows Registry Editor Version 5.00\r\n";
  for (const char* root : {"HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"}) {
    // The generation is stored as a DWORD, so 2 is written as dword:00000002. The same number goes
    // to both roots, which is what lets a test compare the hives.
    text += fmt::format("\r\n[{}\\Software\\Pair]\r\n\"gen\"=dword:{:08x}\r\n", root, gen);
    for (int i = 0; i < 150; ++i) text += fmt::format("\"v{}\"=\"{}-{}\"\r\n", i, gen, i);
  }
  return text;
}

// The generation each hive holds, read as a process that keeps both open sees them: each in a
// transaction (which settles a pair left half done), in the order given.
std::pair<int, int> PairGenerations(bool userFirst) {
  // Gives -1 when the key or value is missing or the data is not four bytes long. Since -1 is
  // never a generation written here, a missing value cannot be mistaken for one.
  auto read = [](Hive hive) {
    // Opened before the key and, being declared first, destroyed after it, so the key is used and
    // closed within the transaction.
    RegistryTransaction txn(hive, RegistryTransaction::Mode::Read);
    RegistryKey key;
    RegistryValue v;
    if (RegistryKey::Open(hive, "Software\\Pair", KEY_READ, key) != ERROR_SUCCESS || key.GetValue("gen", v) != ERROR_SUCCESS ||
        v.data.size() != 4)
      return -1;
    // Puts together the two low bytes, low one first: 300 is stored as 2C 01 and gives 0x2C + 256.
    // That covers generations up to 65535, far above the few hundred used here.
    return static_cast<int>(v.data[0] | v.data[1] << 8);
  };
  // The order of reading matters, because whichever hive is opened first has to settle the pair.
  // The result is (user, machine) in either case.
  if (userFirst) {
    const int user = read(HKEY_CURRENT_USER);
    return {user, read(HKEY_LOCAL_MACHINE)};
  }
  const int machine = read(HKEY_LOCAL_MACHINE);
  return {read(HKEY_CURRENT_USER), machine};
}

// What a dead importer left must not be seen half: killed after its first hive's commit, the
// import is rolled back; after its last, it is complete. Every later process, and this one,
// which had both hives open before, sees both hives at the same generation, whichever hive it
// opens first; the intent and the mark are gone once settled.
TEST_F(QuorRegTest, AnImportKilledBetweenItsCommitsIsSeenWholeOrNotAtAll) {
  struct Case {
    int step;           // where it dies: after the first commit, after the last, after the intent went
    int expectedGen;    // 1: rolled back, 2: complete
    bool machineFirst;  // the first process after it opens HKLM alone
  };
  // Dying after the first commit must give generation 1; dying after the last, or once the intent
  // has gone, must give 2. The first two steps are tried with either hive opened first.
  const Case cases[] = {{1, 1, true}, {1, 1, false}, {2, 2, true}, {2, 2, false}, {3, 2, false}};
  const fs::path file = root_ / "pair.reg";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("dies at step {}", c.step));
    // Each case starts by bringing both hives back to generation 1, whatever the previous case
    // ended with.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(1);
    ASSERT_EQ(Run({"import", file.string()}).exit, 0);
    // This read also happens before the child dies, so this process has already used both hives
    // when it looks at them again below.
    ASSERT_EQ(PairGenerations(true), std::make_pair(1, 1));
    std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(2);
    Result r = Run({"import", file.string()}, {fmt::format("QUOR_TEST_REGISTRY_DIE_AT_PAIR_STEP={}", c.step)});
    // Death by signal is reported as 128 plus the signal number, here 137. Another status would
    // mean that the import never reached the chosen step.
    ASSERT_EQ(r.exit, 128 + SIGKILL) << r.err;

    const std::string want = fmt::format("    gen    REG_DWORD    0x{:x}\n", c.expectedGen);
    // The first query is the process that finds the half-done pair, so the order of the list
    // decides which hive it opens.
    for (const char* hive : c.machineFirst ? std::vector{"HKLM", "HKCU"} : std::vector{"HKCU", "HKLM"}) {
      r = Run({"query", std::string(hive) + "\\Software\\Pair", "/v", "gen"});
      EXPECT_EQ(r.exit, 0) << hive << r.err;
      EXPECT_NE(r.out.find(want), std::string::npos) << hive << ":\n" << r.out;
    }
    EXPECT_EQ(PairGenerations(!c.machineFirst), std::make_pair(c.expectedGen, c.expectedGen));
    for (Hive hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      sqlite3* db = nullptr;
      // Opened with SQLite directly and read-only: going through the registry classes could settle
      // a leftover pair and hide what this check looks for.
      ASSERT_EQ(sqlite3_open_v2(HiveFilePath(hive).c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM quor_registry WHERE name LIKE 'pair-intent:%'", -1, &st, nullptr),
                SQLITE_OK);
      ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
      EXPECT_EQ(sqlite3_column_int(st, 0), 0) << HiveShortName(hive);
      // A connection with an unfinished statement would refuse to close.
      sqlite3_finalize(st);
      sqlite3_close(db);
    }
  }
}

// The commit point an intent names, rewritten as builds before this one recorded it: by
// absolute path.
void RecordCommitPointByAbsolutePath(const fs::path& userHive, const fs::path& machineHive) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(userHive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // The recorded value is a path, a zero byte and further data. instr gives the position of the
  // zero byte counted from 1, and substr keeps everything from there on: for "ab", zero, "c" the
  // position is 3 and the zero and "c" remain. Only the path in front is replaced.
  const std::string sql = fmt::format(
      "UPDATE quor_registry SET value = CAST('{}' AS BLOB) || substr(value, instr(value, x'00')) "
      "WHERE name LIKE 'pair-intent:%'",
      machineHive.string());
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  // Exactly one intent must have been there to rewrite; with none, the cases that rely on the old
  // record would test nothing.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
}

// A pair left half done is settled by a copy of the store, or the store moved elsewhere,
// against the copy's or the moved store's own machine hive: the live store is never touched,
// and every store ends with both hives at the new generation. Intents recorded by earlier
// builds (by absolute path) are settled the same way and never open the path they name.
TEST_F(QuorRegTest, ACopyOrAMovedStoreSettlesAPairAgainstItselfOnly) {
  struct Case {
    const char* what;
    bool move;          // else a copy, settled before the live store
    bool absolutePath;  // the intent as earlier builds recorded it
  };
  const Case cases[] = {{"copy", false, false},
                        {"moved", true, false},
                        {"copy, old record", false, true},
                        {"moved, old record", true, true}};
  const fs::path file = root_ / "pair.reg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The store's two halves. Removing both gives each case a fresh store, even after a move has
    // taken them away.
    for (const char* part : {"registry", "users"}) fs::remove_all(root_ / part);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(1);
    ASSERT_EQ(Run({"import", file.string()}).exit, 0);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(2);
    // Dies with both hives committed and the intent still in the user hive.
    ASSERT_EQ(Run({"import", file.string()}, {"QUOR_TEST_REGISTRY_DIE_AT_PAIR_STEP=2"}).exit, 128 + SIGKILL);
    // Done before the store is copied or moved, so the other store carries the rewritten record
    // too, with a path that points back at the first store.
    if (c.absolutePath)
      RecordCommitPointByAbsolutePath(HiveFilePath(HKEY_CURRENT_USER), HiveFilePath(HKEY_LOCAL_MACHINE));

    quor::testing::TempDir other("quor-reg-itest-other");
    for (const char* part : {"registry", "users"}) {
      // A move leaves nothing at the old place, while a copy leaves two stores with the same
      // unfinished pair. Renaming works only when both directories are on one filesystem.
      if (c.move)
        fs::rename(root_ / part, other.Path() / part);
      else
        fs::copy(root_ / part, other.Path() / part, fs::copy_options::recursive);
    }
    const std::string want = "    gen    REG_DWORD    0x2\n";
    // The copy is queried first. If settling it had touched the live store's machine hive, the
    // live store, queried afterwards, would still have to show generation 2 from its own files.
    std::vector<std::string> stores{"QUOR_ROOT=" + other.Path().string()};
    if (!c.move) stores.push_back("QUOR_ROOT=" + root_.string());
    for (const auto& store : stores) {
      // The user's hive, which holds the intent, is opened first.
      for (const char* hive : {"HKCU", "HKLM"}) {
        const Result r = Run({"query", std::string(hive) + "\\Software\\Pair", "/v", "gen"}, {store});
        EXPECT_EQ(r.exit, 0) << store << " " << hive << r.err;
        EXPECT_NE(r.out.find(want), std::string::npos) << store << " " << hive << ":\n" << r.out;
      }
    }
  }
}

// Importers killed at random moments, again and again: after each, both hives hold the same
// generation, the old or the new one.
TEST_F(QuorRegTest, ImportersKilledAtRandomMomentsLeaveBothHivesAtOneGeneration) {
  const fs::path file = root_ / "pair.reg";
  // Built before the loop, so the forked child only has to make system calls with strings that
  // already exist.
  const std::string program = (fs::path(QUOR_BIN_DIR) / "quor-reg").string();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(1);
  // The kills are spread over the length of a whole import, the longest seen so far (a loaded
  // machine lengthens it).
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"import", file.string()}).exit, 0);
  // Measured around a complete run, process start included, so the random delays cover the time
  // before the first write as well.
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin);
  // Seeded differently in each run, so the moments of the kills vary and a failure may not repeat
  // with the same round number.
  std::mt19937 random(std::random_device{}());
  int gen = 1, killed = 0, rounds = 0, halfway = 0;
  const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  constexpr int kKills = 20;
  // Goes on until three seconds have passed and twenty importers have been killed, but for no more
  // than 400 rounds.
  while ((std::chrono::steady_clock::now() < stop || killed < kKills) && rounds < 400) {
    ++rounds;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << PairFile(gen + 1);
    // Started by hand and not through Run, because the parent needs the process id in order to
    // kill the importer while it works.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The importer's streams all go to /dev/null. If the program cannot be started the child
      // exits with 127, which the status check in the parent turns into a failure.
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(program.c_str(), program.c_str(), "import", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<long>(0, whole.count())(random)));
    ::kill(pid, SIGKILL);
    // The child has not been waited for until here, so its id still belongs to it at the kill,
    // even if it had already finished.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that ended before the signal arrived is not counted as killed. It must then have
    // succeeded, and its elapsed time, which includes the rest of the sleep, may widen the range
    // of later delays.
    if (WIFSIGNALED(status)) {
      ++killed;
    } else {
      ASSERT_EQ(WEXITSTATUS(status), 0);
      whole = std::max(whole, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin));
    }
    // Alternates which hive is opened first, so either one gets to meet a half-done pair.
    const auto [user, machine] = PairGenerations(rounds % 2 == 0);
    ASSERT_EQ(user, machine) << "round " << rounds << ", generation " << gen << " to " << gen + 1;
    ASSERT_TRUE(user == gen || user == gen + 1) << user;
    if (user == gen + 1 && WIFSIGNALED(status)) ++halfway;  // killed after its commit point
    // Follows what the store really holds. After a rollback from 6 to 5 the next round tries 6
    // again; after a completed import it moves on to 7.
    gen = user;
  }
  std::cout << rounds << " imports, " << killed << " killed, " << halfway << " of them after their commit point\n";
  // Fails when the 400 rounds ran out first, since too few kills would make the test say little.
  EXPECT_GE(killed, kKills);
}

TEST_F(QuorRegTest, CommentsEndWhatALineHolds) {
  // Data words are hex, so dword:1234 is 0x1234. A semicolon inside quotes is text, and an escaped
  // quote does not end the string, so the third case keeps "a;b \";c" whole. In the # case the
  // last line would change x to y if it were read. In the final case the comment swallows the
  // data, leaving nothing after the equals sign.
  ImportTable({
      {"after dword data", kV5, "\"a\"=dword:1234;5678\r\n", "a", REG_DWORD, EncodeRegDword(0x1234), ""},
      {"after a string, past blanks", kV5, "\"v\"=\"x\"  ;note\r\n", "v", REG_SZ, EncodeRegString("x"), ""},
      {"not inside quotes", kV5, "\"v;1\"=\"a;b \\\";c\" ; note \"d\"\r\n", "v;1", REG_SZ, EncodeRegString("a;b \";c"), ""},
      {"after hex data", kV5, "\"e\"=hex(2):41,00,00,00  ;note\r\n", "e", REG_EXPAND_SZ, Bytes({0x41, 0, 0, 0}), ""},
      {"after a continuation backslash", kV5, "\"b\"=hex:63,6f,6e,\\;comment\r\n  74\r\n", "b", REG_BINARY,
       Bytes({0x63, 0x6f, 0x6e, 0x74}), ""},
      {"lines that begin with #", kV4, "# hand-edited\r\n  #indented\r\n\"v\"=\"x\"\r\n#\"v\"=\"y\"\r\n", "v", REG_SZ,
       EncodeRegString("x"), ""},
      {"a line of only a comment", kV5, "\"v\"=\"x\"\r\n  ; \"v\"=\"y\"\r\n", "v", REG_SZ, EncodeRegString("x"), ""},
      {"data that a comment empties", kV5, "\"v\"=;\"x\"\r\n", "", 0, {}, "line 4: unknown value data"},
  });
}

TEST_F(QuorRegTest, HexDataContinuesOverLines) {
  ImportTable({
      {"blank lines between", kV5, "\"b\"=hex:01,\\\r\n\r\n   \r\n  02,\\\r\n  03\r\n", "b", REG_BINARY, Bytes({1, 2, 3}), ""},
      {"comment lines between", kV5, "\"b\"=hex:01,\\\r\n; note\r\n  02\r\n", "b", REG_BINARY, Bytes({1, 2}), ""},
      {"the file ends after the backslash", kV5, "\"b\"=hex:01,02,\\", "b", REG_BINARY, Bytes({1, 2}), ""},
      {"the file ends after the backslash and blank lines", kV5, "\"b\"=hex:01,02,\\\r\n\r\n", "b", REG_BINARY,
       Bytes({1, 2}), ""},
      {"a continuation line that begins with a comma", kV5, "\"b\"=hex:01\\\r\n  ,02\r\n", "", 0, {},
       "line 5: continuation line begins with ','"},
      {"a continuation line of only a backslash", kV5, "\"b\"=hex:01,\\\r\n\\\r\n  02\r\n", "", 0, {},
       "line 5: continuation line holds only '\\'"},
  });
}

TEST_F(QuorRegTest, StringBytesGetTheirTerminatorAsWindowsStoresThem) {
  // The expected bytes for all three string types below. Even as a REG_MULTI_SZ the four ANSI
  // bytes gain only one NUL, not the two that normally end a list.
  const auto line = EncodeRegString("Line");  // 10 bytes: four units and the NUL
  // REGEDIT4 bytes are ANSI text and are widened to UTF-16: e4,00 gives one character and one
  // terminator, with no second one added. Empty data stays empty. In the 5.00 format 78,00 remains
  // two bytes with no terminator. A \0 escape is refused in names and data, while an escaped
  // backslash followed by 0 is ordinary text.
  ImportTable({
      {"REGEDIT4 hex(7)", kV4, "\"x\"=hex(7):4c,69,6e,65\r\n", "x", REG_MULTI_SZ, line, ""},
      {"REGEDIT4 hex(2)", kV4, "\"x\"=hex(2):4c,69,6e,65\r\n", "x", REG_EXPAND_SZ, line, ""},
      {"REGEDIT4 hex(1)", kV4, "\"x\"=hex(1):4c,69,6e,65\r\n", "x", REG_SZ, line, ""},
      {"REGEDIT4 ANSI with its terminator", kV4, "\"x\"=hex(2):e4,00\r\n", "x", REG_EXPAND_SZ, EncodeRegString("ä"), ""},
      {"REGEDIT4 list with its terminators", kV4, "\"x\"=hex(7):61,00,62,00,00\r\n", "x", REG_MULTI_SZ,
       EncodeRegMultiString({"a", "b"}), ""},
      {"REGEDIT4 empty", kV4, "\"x\"=hex(1):\r\n", "x", REG_SZ, {}, ""},
      // Version 5.00 bytes are the registry's own: kept as written, so an export loses nothing.
      {"5.00 hex(1) as written", kV5, "\"x\"=hex(1):78,00\r\n", "x", REG_SZ, Bytes({0x78, 0}), ""},
      {"5.00 empty hex(1)", kV5, "\"x\"=hex(1):\r\n", "x", REG_SZ, {}, ""},
      {"\\0 in quoted data", kV5, "\"x\"=\"a\\0b\"\r\n", "", 0, {}, "line 4: malformed string data"},
      {"\\0 in a quoted name", kV5, "\"a\\0\"=\"x\"\r\n", "", 0, {}, "line 4: malformed value name"},
      {"an escaped backslash before 0", kV5, "\"x\"=\"a\\\\0b\"\r\n", "x", REG_SZ, EncodeRegString("a\\0b"), ""},
  });
}

TEST_F(QuorRegTest, HelpAfterEachCommandPrintsItsUsage) {
  // Command names are given in mixed case because they are matched without regard to it.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"query", "quor-reg query KEY [/v NAME | /ve] [/s]"},
      {"ADD", "quor-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]"},
      {"delete", "quor-reg delete KEY [/v NAME | /ve | /va] [/f]"},
      {"Export", "quor-reg export KEY FILE [/y]"},
      {"import", "quor-reg import FILE"},
  };
  for (const auto& [command, usage] : commands) {
    for (const char* help : {"/?", "-?", "/h", "-h", "/H", "-H"}) {
      // Help is asked for directly after the command and after a key. The second form leaves
      // export without its file argument, yet it must print the usage with status 0 instead of a
      // syntax error.
      for (const auto& args : std::vector<std::vector<std::string>>{{command, help}, {command, "HKCU\\Software", help}}) {
        Result r = Run(args);
        EXPECT_EQ(r.exit, 0) << command << " " << help;
        EXPECT_EQ(r.out, "Usage: " + usage + "\n") << command << " " << help;
        EXPECT_EQ(r.err, "") << command << " " << help;
      }
    }
  }
  // As a value's name, "/h" is a name.
  EXPECT_EQ(Run({"add", "HKCU\\Software\\Help", "/v", "/h", "/d", "x"}).out, kOk);
  EXPECT_EQ(Run({"query", "HKCU\\Software\\Help", "/v", "/h"}).out,
            "\nHKEY_CURRENT_USER\\Software\\Help\n    /h    REG_SZ    x\n\n");
  // Without a command, help has to contain the usage line of each command in the table.
  Result r = Run({"/?"});
  EXPECT_EQ(r.exit, 0);
  for (const auto& [command, usage] : commands) EXPECT_NE(r.out.find(usage), std::string::npos) << r.out;
}

TEST_F(QuorRegTest, QueryLayoutOfKeysWithAndWithoutValuesAndSubkeys) {
  const std::string q = "HKCU\\Software\\Q", full = "HKEY_CURRENT_USER\\Software\\Q";
  // Four shapes of key: nothing in it, values only, subkeys only, and both. The ASSERT stops the
  // test if the setup fails, since all the layouts below depend on it.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"add", q + "\\Empty"},
           {"add", q + "\\Values", "/v", "a", "/d", "1"},
           {"add", q + "\\Values", "/v", "b", "/t", "REG_DWORD", "/d", "2"},
           {"add", q + "\\Subkeys\\S1"},
           {"add", q + "\\Subkeys\\S2"},
           {"add", q + "\\Both", "/v", "v", "/d", "x"},
           {"add", q + "\\Both\\S", "/v", "w", "/d", "y"}})
    ASSERT_EQ(Run(args).exit, 0);
  const std::string values = "    a    REG_SZ    1\n    b    REG_DWORD    0x2\n";
  // Without /s a key is given a heading only when it has values, so Empty prints a single newline
  // and Subkeys goes straight to its list. With /s each key in the tree gets a heading, even one
  // without values, and the values of subkeys are shown too, as with w under Both\S.
  const std::vector<Step> steps = {
      {{"query", q + "\\Empty"}, 0, "\n", ""},
      {{"query", q + "\\Values"}, 0, "\n" + full + "\\Values\n" + values + "\n", ""},
      {{"query", q + "\\Subkeys"}, 0, "\n" + full + "\\Subkeys\\S1\n" + full + "\\Subkeys\\S2\n\n", ""},
      {{"query", q + "\\Both"}, 0, "\n" + full + "\\Both\n    v    REG_SZ    x\n\n" + full + "\\Both\\S\n\n", ""},
      {{"query", q + "\\Empty", "/s"}, 0, "\n" + full + "\\Empty\n\n", ""},
      {{"query", q + "\\Values", "/s"}, 0, "\n" + full + "\\Values\n" + values + "\n", ""},
      {{"query", q + "\\Subkeys", "/s"},
       0,
       "\n" + full + "\\Subkeys\n\n" + full + "\\Subkeys\\S1\n\n" + full + "\\Subkeys\\S2\n\n",
       ""},
      {{"query", q + "\\Both", "/s"},
       0,
       "\n" + full + "\\Both\n    v    REG_SZ    x\n\n" + full + "\\Both\\S\n    w    REG_SZ    y\n\n",
       ""},
  };
  RunSteps([this](const std::vector<std::string>& a) { return Run(a); }, steps);
}

}  // namespace
}  // namespace quor::plat
