// quor-reg: the registry from the command line, in the forms of the Windows registry tool.
//
//   quor-reg query KEY [/v NAME | /ve] [/s]
//   quor-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   quor-reg delete KEY [/v NAME | /ve | /va] [/f]
//   quor-reg export KEY FILE [/y]
//   quor-reg import FILE
//
// Errors go to standard error with exit status 1. Where the Windows tool would ask before
// overwriting or deleting, this one asks on a terminal and refuses otherwise (/f, /y skip it).
#include "tools/quor-reg/reg_file.h"

#include "platform/registry.h"
#include "platform/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace quor::plat;
using namespace quor::regtool;

namespace {

constexpr const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";

// Doubles as the list of valid commands, keyed in upper case to match the folded argv[1]. A
// command added here also needs an entry in the allowed table of ParseArgs, where at() throws for
// a missing one, and a branch in main, which hands whatever is left to Import.
const std::map<std::string, const char*> kUsage = {
    {"QUERY", "quor-reg query KEY [/v NAME | /ve] [/s]"},
    {"ADD", "quor-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]"},
    {"DELETE", "quor-reg delete KEY [/v NAME | /ve | /va] [/f]"},
    {"EXPORT", "quor-reg export KEY FILE [/y]"},
    {"IMPORT", "quor-reg import FILE"},
};

// Thrown by Fail with the whole message for standard error. It does not derive from
// std::exception, so main catches it separately and prints the text without adding a prefix.
struct Failure {
  std::string text;
};

// "/?", "-?", "/h" or "-h" (any case) after a command: that command's usage, on standard output.
struct HelpAsked {
  std::string op;
};

bool IsHelp(const std::string& a) {
  return a.size() == 2 && (a[0] == '/' || a[0] == '-') && (a[1] == '?' || a[1] == 'h' || a[1] == 'H');
}

[[noreturn]] void Fail(const std::string& text) { throw Failure{text}; }

[[noreturn]] void Syntax(const std::string& op) {
  std::string usage;
  if (auto it = kUsage.find(op); it != kUsage.end()) {
    usage = std::string("\nUsage: ") + it->second;
  } else {
    for (const auto& [name, form] : kUsage) usage += std::string("\n  ") + form;
    usage = "\nUsage:" + usage;
  }
  Fail("ERROR: Invalid syntax." + usage);
}

// The text for a registry error code.
[[noreturn]] void FailCode(long code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_KEY_DELETED) Fail(kNotFound);
  if (code == ERROR_BADDB || code == ERROR_REGISTRY_IO_FAILED || code == ERROR_BUSY) {
    std::string problem = LastRegistryProblem();
    Fail("ERROR: " + (problem.empty() ? RegistryErrorText(code) : problem));
  }
  if (code == ERROR_ACCESS_DENIED) {
    // The hive's file is named where the store says why (a read-only hive or file).
    std::string problem = LastRegistryProblem();
    Fail("ERROR: " + RegistryErrorText(code) + (problem.empty() ? "" : " (" + problem + ")"));
  }
  Fail("ERROR: " + RegistryErrorText(code));
}

void Check(long code) {
  if (code != ERROR_SUCCESS) FailCode(code);
}

// The parsed command line. An empty optional means the option was not given, which differs from
// one given as an empty string: /d "" still makes Add set a value.
struct Args {
  std::string op;
  std::vector<std::string> positional;
  std::optional<std::string> v, t, d;
  bool ve = false, va = false, s = false, f = false, y = false;
};

// "/v", "-VE", "/reg:64"; an absolute path such as "/tmp/x.reg" is an argument.
bool IsOption(const std::string& a) {
  if (a.size() < 2 || (a[0] != '/' && a[0] != '-') || !std::isalpha(static_cast<unsigned char>(a[1])))
    return false;
  return a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789:", 1) ==
         std::string::npos;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Options allowed per operation: a name takes a value when it is in the second set.
Args ParseArgs(int argc, char** argv) {
  Args a;
  if (argc < 2) Syntax("");
  if (IsHelp(argv[1])) throw HelpAsked{""};
  a.op = Upper(argv[1]);
  if (!kUsage.count(a.op)) Syntax("");
  const std::map<std::string, std::string> allowed = {
      {"QUERY", "V VE S"}, {"ADD", "V VE T D F"}, {"DELETE", "V VE VA F"}, {"EXPORT", "Y"}, {"IMPORT", ""}};
  // Spaces at both ends let a name be searched as a whole word: in " V VE VA F " the name "A" is
  // not found, though the letter is there.
  const std::string ops = " " + allowed.at(a.op) + " ";
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Help wins over syntax errors further right, but text taken as an option's value skips this
    // test, so /d /? stores "/?".
    if (IsHelp(arg)) throw HelpAsked{a.op};
    if (!IsOption(arg)) {
      a.positional.push_back(arg);
      continue;
    }
    std::string name = Upper(arg.substr(1));
    if (name == "REG:64") continue;  // there is one view
    if (ops.find(" " + name + " ") == std::string::npos) Syntax(a.op);
    auto value = [&](std::optional<std::string>& slot) {
      // A repeated option is refused, as is one with nothing after it. The next argument is taken
      // whatever it looks like, so names and data may start with a slash or dash.
      if (slot || i + 1 >= argc) Syntax(a.op);
      slot = argv[++i];
    };
    auto flag = [&](bool& slot) {
      if (slot) Syntax(a.op);
      slot = true;
    };
    if (name == "V") value(a.v);
    else if (name == "T") value(a.t);
    else if (name == "D") value(a.d);
    else if (name == "VE") flag(a.ve);
    else if (name == "VA") flag(a.va);
    else if (name == "S") flag(a.s);
    else if (name == "F") flag(a.f);
    else if (name == "Y") flag(a.y);
  }
  // The three options pick different targets, so two at once are refused. The commands rely on
  // this: with /ve no name is given, and the empty string they then use is the default value's
  // name.
  if ((a.v ? 1 : 0) + (a.ve ? 1 : 0) + (a.va ? 1 : 0) > 1) Syntax(a.op);
  // Export needs a key and a file, the others a single argument. After this check the commands
  // index positional without testing its size.
  const std::size_t want = (a.op == "EXPORT") ? 2 : 1;
  if (a.positional.size() != want) Syntax(a.op);
  return a;
}

struct KeyArg {
  Hive hive;
  std::string path;
  std::string full;
};

KeyArg ParseKey(const std::string& text) {
  KeyArg k;
  if (!ParseKeyName(text, k.hive, k.path)) Fail("ERROR: Invalid key name.");
  k.full = FullKeyName(k.hive, k.path);
  return k;
}

// Asks on a terminal; without one the Windows tool's question cannot be answered, so refuse.
void Confirm(const std::string& question, const char* skipOption) {
  if (!::isatty(STDIN_FILENO))
    Fail(std::string("ERROR: ") + question + "? Standard input is not a terminal; use " + skipOption +
         " to go ahead without asking.");
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  answer = Upper(answer);
  // Anything but y or yes, in any case, cancels, and so does end of input, which leaves the answer
  // empty. Fail throws, so callers have no result to test.
  if (answer != "Y" && answer != "YES") Fail("The operation was cancelled by the user.");
}

std::string ValueLabel(const std::string& name) { return name.empty() ? "(Default)" : name; }

void PrintValue(const RegistryValue& v) {
  std::cout << "    " << ValueLabel(v.name) << "    " << TypeName(v.type) << "    " << FormatQueryData(v) << "\n";
}

// ------------------------------------------------------------------------------------------

int Query(const Args& a) {
  KeyArg k = ParseKey(a.positional[0]);
  RegistryKey key;
  Check(RegistryKey::Open(k.hive, k.path, KEY_READ, key));
  const bool oneValue = a.v || a.ve;
  const std::string wanted = a.v ? *a.v : "";
  int matches = 0;

  // Lists one key; returns false when nothing was printed for a single-value query.
  auto showKey = [&](const RegistryKey& kh, const std::string& full) -> bool {
    if (oneValue) {
      RegistryValue v;
      long rc = kh.GetValue(wanted, v);
      // With /ve an unset default value is still shown and counts as a match, whereas a value
      // missing under /v makes showKey return false.
      if (rc == ERROR_FILE_NOT_FOUND && a.ve) {
        std::cout << "\n" << full << "\n    (Default)    REG_SZ    (value not set)\n";
        ++matches;
        return true;
      }
      if (rc == ERROR_FILE_NOT_FOUND) return false;
      Check(rc);
      std::cout << "\n" << full << "\n";
      PrintValue(v);
      ++matches;
      return true;
    }
    // The key's name heads its values, and a blank line ends them; without /s a key without
    // values shows neither.
    std::vector<RegistryValue> values;
    Check(kh.GetValues(values));
    if (values.empty() && !a.s) return true;
    std::cout << full << "\n";
    for (const auto& v : values) PrintValue(v);
    std::cout << "\n";
    return true;
  };

  if (!a.s) {
    if (oneValue) {
      if (!showKey(key, k.full)) Fail(kNotFound);
      std::cout << "\n";
      return 0;
    }
    std::cout << "\n";
    showKey(key, k.full);
    std::vector<std::string> subKeys;
    Check(key.GetSubKeyNames(subKeys));
    for (const auto& s : subKeys) std::cout << k.full << "\\" << s << "\n";
    if (!subKeys.empty()) std::cout << "\n";
    return 0;
  }

  // /s: every key below, depth first in listing order.
  std::function<void(const RegistryKey&, const std::string&, std::size_t)> walk =
      [&](const RegistryKey& kh, const std::string& full, std::size_t depth) {
        // Checked before the key is printed or its children are opened. The named key has depth 0,
        // and each level below adds one.
        CheckWalkDepth(k.hive, depth);
        showKey(kh, full);
        std::vector<std::string> subKeys;
        Check(kh.GetSubKeyNames(subKeys));
        for (const auto& s : subKeys) {
          RegistryKey sub;
          Check(kh.OpenSubKey(s, KEY_READ, sub));
          walk(sub, full + "\\" + s, depth + 1);
        }
      };
  if (!oneValue) std::cout << "\n";
  walk(key, k.full, 0);
  if (oneValue) {
    // A key without the value is passed over during the walk, so only zero matches over the whole
    // tree is a failure.
    if (matches == 0) Fail(kNotFound);
    std::cout << "\nEnd of search: " << matches << " match(es) found.\n";
  }
  return 0;
}

// Reads decimal, or hex after 0x, up to max. out may have been written even when the result is
// false, so callers must not use it then.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return false;
  std::size_t used = 0;
  try {
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // std::stoull would skip leading space and take a sign, wrapping a negative number round.
    if (text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    out = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
    // The whole text must be consumed: "12ab" stops after 2 of 4 characters and is refused. For
    // hex the prefix is left out of the count: "0x1F" gives used 2, which equals 4 - 2.
    if (used != (hex ? text.size() - 2 : text.size())) return false;
  } catch (const std::exception&) {
    return false;
  }
  return out <= max;
}

// Turns the text of /d into the bytes to store for a type. Empty text gives 0 for the two number
// types and no bytes for REG_BINARY. Text that does not fit the type, or a type without a case
// here, ends in Syntax.
std::vector<std::uint8_t> DataFor(std::uint32_t type, const std::string& d, const std::string& op) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_NONE:
      return EncodeRegString(d);
    case REG_MULTI_SZ: {
      std::vector<std::string> items;
      std::size_t pos = 0;
      while (!d.empty()) {
        // The separator is the two typed characters backslash and 0, not a NUL: a\0b is split at
        // 1, pos moves to 3, and the items are "a" and "b". A separator at the end leaves an empty
        // last item, which the check below refuses.
        std::size_t sep = d.find("\\0", pos);
        items.push_back(d.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) break;
        pos = sep + 2;
      }
      // Empty strings cannot stand inside a list.
      for (const auto& s : items)
        if (s.empty() && items.size() > 1) Syntax(op);
      if (items.size() == 1 && items[0].empty()) items.clear();
      return EncodeRegMultiString(items);
    }
    case REG_DWORD: {
      std::uint64_t v = 0;
      if (!d.empty() && !ParseUnsigned(d, 0xFFFFFFFFull, v)) Syntax(op);
      return EncodeRegDword(static_cast<std::uint32_t>(v));
    }
    case REG_QWORD: {
      std::uint64_t v = 0;
      if (!d.empty() && !ParseUnsigned(d, ~0ull, v)) Syntax(op);
      return EncodeRegQword(v);
    }
    case REG_BINARY: {
      std::vector<std::uint8_t> out;
      // Two digits make a byte, so an odd length cannot be read. "Fa" becomes 15 * 16 + 10 = 250.
      if (d.size() % 2) Syntax(op);
      for (std::size_t i = 0; i < d.size(); i += 2) {
        auto hex = [&](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          Syntax(op);
        };
        out.push_back(static_cast<std::uint8_t>(hex(d[i]) * 16 + hex(d[i + 1])));
      }
      return out;
    }
  }
  Syntax(op);
}

int Add(const Args& a) {
  KeyArg k = ParseKey(a.positional[0]);
  std::uint32_t type = REG_SZ;
  if (a.t) {
    type = TypeFromName(*a.t);
    if (type == 0xFFFFFFFFu) Syntax("ADD");
  }
  // Without any of these options only the key is created. /t or /d alone is enough to set a value,
  // and the empty name then means the default one.
  const bool setsValue = a.v || a.ve || a.t || a.d;
  const std::string name = a.v ? *a.v : "";
  std::vector<std::uint8_t> data;
  // Encoded before anything is asked or opened, so bad data ends the command with the registry
  // untouched.
  if (setsValue) data = DataFor(type, a.d.value_or(""), "ADD");

  // Ask before the write transaction: a question must not hold the hive.
  if (setsValue && !a.f) {
    RegistryKey existing;
    RegistryValue v;
    if (RegistryKey::Open(k.hive, k.path, KEY_READ, existing) == ERROR_SUCCESS &&
        existing.GetValue(name, v) == ERROR_SUCCESS)
      Confirm("Value " + ValueLabel(name) + " exists, overwrite", "/f");
  }
  RegistryTransaction txn(k.hive, RegistryTransaction::Mode::Write);
  RegistryKey root, key;
  Check(RegistryKey::OpenRoot(k.hive, KEY_ALL_ACCESS, root));
  // Key and value go into one transaction, and Commit is reached only when both calls succeeded,
  // since Check throws.
  Check(root.CreateSubKey(k.path, KEY_ALL_ACCESS, key));
  if (setsValue) Check(key.SetValue(name, type, data));
  txn.Commit();
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Delete(const Args& a) {
  KeyArg k = ParseKey(a.positional[0]);
  // A bare hive cannot be removed as a key, but values directly under it may still be deleted.
  if (!(a.v || a.ve || a.va) && k.path.empty()) Fail("ERROR: Invalid key name.");
  const std::string name = a.v ? *a.v : "";
  {
    // What is to go must exist before anyone is asked.
    RegistryKey key;
    Check(RegistryKey::Open(k.hive, k.path, KEY_READ, key));
    RegistryValue v;
    if (a.v || a.ve) Check(key.GetValue(name, v));
  }
  if (!a.f) {
    if (a.v || a.ve) Confirm("Delete the registry value " + ValueLabel(name), "/f");
    else if (a.va) Confirm("Delete all values under the registry key " + k.full, "/f");
    else Confirm("Permanently delete the registry key " + k.full, "/f");
  }
  RegistryTransaction txn(k.hive, RegistryTransaction::Mode::Write);
  if (a.v || a.ve || a.va) {
    RegistryKey key;
    Check(RegistryKey::Open(k.hive, k.path, KEY_ALL_ACCESS, key));
    std::vector<std::string> names{name};
    if (a.va) Check(key.GetValueNames(names));
    for (const auto& n : names) Check(key.DeleteValue(n));
  } else {
    RegistryKey root;
    Check(RegistryKey::OpenRoot(k.hive, KEY_ALL_ACCESS, root));
    Check(root.DeleteSubKeyTree(k.path));
  }
  txn.Commit();
  std::cout << "The operation completed successfully.\n";
  return 0;
}

int Export(const Args& a) {
  KeyArg k = ParseKey(a.positional[0]);
  const std::string file = a.positional[1];
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  {
    // The whole tree is read inside one transaction that ends with this block, before the question
    // and the file write, so a slow answer or disk does not prolong it.
    RegistryTransaction txn(k.hive, RegistryTransaction::Mode::Read);
    RegistryKey key;
    Check(RegistryKey::Open(k.hive, k.path, KEY_READ, key));
    Check(ExportTree(key, k.hive, text));
    txn.Commit();
  }
  // Asked only once the export text is complete: a missing key fails first, and an existing file
  // is not truncated for it.
  if (::access(file.c_str(), F_OK) == 0 && !a.y) Confirm("File " + file + " already exists. Overwrite", "/y");
  auto bytes = EncodeUtf16File(text);
  // Mode 0600 keeps a newly created file to its owner. An existing file keeps the mode it has, as
  // the argument counts only on creation.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("ERROR: Unable to write to the file " + file + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      Fail("ERROR: Unable to write to the file " + file + ": " + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not printed before it.
  if (::close(fd) != 0) Fail("ERROR: Unable to write to the file " + file + ": " + std::strerror(errno));
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// Applies the file in one transaction over every hive it names: a failure anywhere, the commit
// included, leaves them all untouched.
int Import(const Args& a) {
  const std::string file = a.positional[0];
  std::ifstream in(file, std::ios::binary);
  if (!in) Fail("ERROR: Unable to open the file " + file + ".");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<RegFileKey> keys;
  std::string error;
  // Parsing comes before the transaction, so a malformed file is turned away without a change to a
  // hive.
  if (!ParseRegFile(bytes, keys, error)) Fail("ERROR: " + file + ", " + error + ". Nothing was imported.");

  std::vector<Hive> hives;
  for (const auto& k : keys) hives.push_back(k.hive);
  RegistryMultiTransaction txn(hives);
  for (const auto& k : keys) {
    RegistryKey root;
    Check(RegistryKey::OpenRoot(k.hive, KEY_ALL_ACCESS, root));
    if (k.remove) {
      // Removing what is not there counts as done, here and for single values below, since the
      // wanted state is already reached. Other errors stop the import before Commit.
      long rc = root.DeleteSubKeyTree(k.path);
      if (rc != ERROR_FILE_NOT_FOUND) Check(rc);
      continue;
    }
    RegistryKey key;
    Check(root.CreateSubKey(k.path, KEY_ALL_ACCESS, key));
    for (const auto& v : k.values) {
      if (v.remove) {
        long rc = key.DeleteValue(v.name);
        if (rc != ERROR_FILE_NOT_FOUND) Check(rc);
      } else {
        Check(key.SetValue(v.name, v.type, v.data));
      }
    }
  }
  txn.Commit();
  std::cout << "The operation completed successfully.\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args a = ParseArgs(argc, argv);
    if (a.op == "QUERY") return Query(a);
    if (a.op == "ADD") return Add(a);
    if (a.op == "DELETE") return Delete(a);
    if (a.op == "EXPORT") return Export(a);
    return Import(a);
  } catch (const HelpAsked& h) {
    if (auto it = kUsage.find(h.op); it != kUsage.end()) {
      std::cout << "Usage: " << it->second << "\n";
    } else {
      std::cout << "Usage:\n";
      for (const auto& [name, form] : kUsage) std::cout << "  " << form << "\n";
    }
    return 0;
  } catch (const Failure& f) {
    // Output already queued, such as keys a query listed before it failed, goes out ahead of the
    // error when both streams share a terminal.
    std::cout.flush();
    std::cerr << f.text << "\n";
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "ERROR: " << e.what() << "\n";
  }
  return 1;
}
