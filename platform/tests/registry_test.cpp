/*
 * Checks the rules of a registry whose hives are SQLite files, inside a temporary store that the
 * fixture makes. Many tests build keys with Create, then look at them through other handles,
 * threads, a forked child or a plain SQLite connection. Two listing helpers turn a tree into lines
 * of one format, so that a subtree read at once can be compared with a walk key by key. The
 * read-only marks and the environment variable act on the whole process, so SetUp and TearDown
 * clear them between tests. The last two tests use no store: they cover lossy UTF-8 conversion and
 * SQLite failure texts.
 */
#include "platform/registry.h"
#include "platform/sqlite_access.h"
#include "platform/tests/store_test_support.h"
#include "platform/utf16.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quor::plat {
namespace {

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  // Must stay declared before root_, which is initialised from it; members are built in the order
  // of their declaration.
  quor::testing::TempStoreRoot store_{"quor-registry-test"};
  const std::string root_ = store_.Path();

  void SetUp() override {
    ::unsetenv("QUOR_TEST_REGISTRY_READONLY");
  }
  // The marks outlive a test body, and a failed ASSERT returns from the body early, so they are
  // cleared here rather than at the end of the tests that set them. A mark left behind would make
  // later tests fail to write.
  void TearDown() override {
    SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);
    SetRegistryHiveReadOnlyForTesting(HKEY_CURRENT_USER, false);
  }

  // Takes a path of several levels. The root is opened with full rights whatever `access` says;
  // `access` limits only the handle returned. EXPECT is used because the ASSERT macros need a
  // function that returns void, so after a failure the caller gets a key that may not be open.
  static RegistryKey Create(const std::string& path, std::uint32_t access = KEY_ALL_ACCESS) {
    RegistryKey root, key;
    EXPECT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
    EXPECT_EQ(root.CreateSubKey(path, access, key), ERROR_SUCCESS) << path;
    return key;
  }
  static std::vector<std::string> SubKeys(const RegistryKey& k) {
    std::vector<std::string> names;
    EXPECT_EQ(k.GetSubKeyNames(names), ERROR_SUCCESS);
    return names;
  }
  // Gives the raw bytes for comparing a file before and after. A file that cannot be opened reads
  // as an empty string, not as an error.
  static std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(RegistryTest, HiveFilesArePrivate) {
  Create("Software");
  RegistryKey user;
  // An empty path opens the root of the hive itself, which is enough to bring the hive file into
  // being.
  ASSERT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "", KEY_READ, user), ERROR_SUCCESS);
  for (Hive h : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    fs::path file = HiveFilePath(h);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits of st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Hive files lie exactly one directory below the store root.
  EXPECT_EQ(HiveFilePath(HKEY_LOCAL_MACHINE).parent_path().parent_path(), fs::path(root_));
}

TEST_F(RegistryTest, NamesCompareByUnicodeSimpleUpperCase) {
  ::setenv("LC_ALL", "C", 1);
  // `stored` is the name written, `asked` the name looked up, and `same` whether the lookup must
  // find it.
  struct Case {
    const char* stored;
    const char* asked;
    bool same;
  };
  // Folding works unit by unit. Both the inner and the final small sigma of the third name become
  // the one capital sigma, so it matches; the sharp s has no single capital to map to, so "straße"
  // keeps its six letters and cannot equal the seven of "STRASSE".
  const Case cases[] = {
      {"RestPeriods", "RESTPERIODS", true},
      {"Ärger", "äRGER", true},
      {"Σίσυφος", "ΣΊΣΥΦΟΣ", true},
      {"\u00b5", "\u039c", true},        // micro sign folds to capital mu
      {"straße", "STRASSE", false},     // no one-to-many folding
      {"i", "\u0130", false},           // capital I with dot stays itself
      {"file", "file_", false},
  };
  RegistryKey parent = Create("Names");
  for (const auto& c : cases) {
    RegistryKey k, again;
    ASSERT_EQ(parent.CreateSubKey(c.stored, KEY_ALL_ACCESS, k), ERROR_SUCCESS) << c.stored;
    // The same name serves as a key and as a value in it, so one table checks both lookups.
    ASSERT_EQ(k.SetValue(c.stored, REG_SZ, EncodeRegString("v")), ERROR_SUCCESS);
    // Comparing the outcome with c.same lets one line demand a hit in some cases and a miss in
    // others.
    EXPECT_EQ(parent.OpenSubKey(c.asked, KEY_READ, again) == ERROR_SUCCESS, c.same) << c.asked;
    RegistryValue v;
    EXPECT_EQ(k.GetValue(c.asked, v) == ERROR_SUCCESS, c.same) << c.asked;
    if (c.same) {
      std::string path;
      ASSERT_EQ(again.QueryPath(path), ERROR_SUCCESS);
      EXPECT_EQ(path, std::string("Names\\") + c.stored);  // case kept
      EXPECT_EQ(v.name, c.stored);
    }
    // Empties the parent, so that a name left from one case cannot answer the lookup of the next.
    EXPECT_EQ(parent.DeleteSubKeyTree(c.stored), ERROR_SUCCESS);
  }
}

TEST_F(RegistryTest, ListingsAreSortedByFoldedUnits) {
  RegistryKey k = Create("Sorted");
  // Upper-case folding puts 'B' (0x42) before '_' (0x5F); lower-case folding would not.
  const std::vector<std::string> expected{"a", "aB", "a_c", "RestPeriod0", "RestPeriod10",
                                          "RestPeriod2", "zeta", "Ärger"};
  // Written in reverse, so a listing that merely gave back the order of creation would fail.
  for (auto it = expected.rbegin(); it != expected.rend(); ++it) {
    RegistryKey sub;
    ASSERT_EQ(k.CreateSubKey(*it, KEY_READ, sub), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue(*it, REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  }
  // Digits compare as characters, not as numbers: "RestPeriod10" comes before "RestPeriod2"
  // because '1' (0x31) is below '2' (0x32). "Ärger" is last because its first unit, 0xC4, lies
  // above 'Z' (0x5A).
  EXPECT_EQ(SubKeys(k), expected);
  std::vector<std::string> values;
  ASSERT_EQ(k.GetValueNames(values), ERROR_SUCCESS);
  EXPECT_EQ(values, expected);
  std::string name;
  // Indexes start at 0 and follow the sorted order, so 1 is "aB". With eight names, index 8 is the
  // first past the end and gives ERROR_NO_MORE_ITEMS.
  EXPECT_EQ(k.EnumSubKey(1, name), ERROR_SUCCESS);
  EXPECT_EQ(name, "aB");
  EXPECT_EQ(k.EnumSubKey(static_cast<std::uint32_t>(expected.size()), name), ERROR_NO_MORE_ITEMS);
  RegistryValue v;
  EXPECT_EQ(k.EnumValue(static_cast<std::uint32_t>(expected.size()), v), ERROR_NO_MORE_ITEMS);
  EXPECT_LT(CompareRegistryNames("RestPeriod10", "restperiod2"), 0);
  EXPECT_EQ(CompareRegistryNames("ÄRGER", "ärger"), 0);
}

TEST_F(RegistryTest, ValuesKeepRawBytesAndType) {
  RegistryKey k = Create("Values");
  struct Case {
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> data;
  };
  // The empty name is the default value of the key. Type 0x12345 is no type the API defines, yet
  // it must come back unchanged, as must a value of no bytes at all.
  const Case cases[] = {
      {"", REG_SZ, EncodeRegString("default")},
      {"Text", REG_SZ, EncodeRegString("Grüße")},
      {"Expand", REG_EXPAND_SZ, EncodeRegString("%TEMP%\\x")},
      {"Empty", REG_BINARY, {}},
      {"Bin", REG_BINARY, {0x00, 0xFF, 0x10}},
      {"Dword", REG_DWORD, EncodeRegDword(0xDEADBEEF)},
      {"Qword", REG_QWORD, EncodeRegQword(0x0102030405060708ull)},
      {"Multi", REG_MULTI_SZ, EncodeRegMultiString({"a", "bc"})},
      {"Odd", 0x12345, {1, 2, 3}},
      {"NoZero", REG_SZ, {'a', 0}},  // a string without its terminator stays so
  };
  // All values are written before the first is read, so one that overwrote another would be
  // noticed.
  for (const auto& c : cases) ASSERT_EQ(k.SetValue(c.name, c.type, c.data), ERROR_SUCCESS);
  for (const auto& c : cases) {
    RegistryValue v;
    ASSERT_EQ(k.GetValue(c.name, v), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(v.data, c.data) << c.name;
  }
  RegistryValue text;
  ASSERT_EQ(k.GetValue("text", text), ERROR_SUCCESS);
  EXPECT_EQ(text.data.size(), 12u);  // five units and the zero
  EXPECT_EQ(DecodeRegString(text.data), "Grüße");
  EXPECT_EQ(DecodeRegMultiString(EncodeRegMultiString({"a", "bc"})), (std::vector<std::string>{"a", "bc"}));
  // Setting keeps the stored name's case.
  ASSERT_EQ(k.SetValue("TEXT", REG_SZ, EncodeRegString("x")), ERROR_SUCCESS);
  ASSERT_EQ(k.GetValue("text", text), ERROR_SUCCESS);
  EXPECT_EQ(text.name, "Text");
}

TEST_F(RegistryTest, QueryFollowsWindowsBufferRules) {
  RegistryKey k = Create("Query");
  ASSERT_EQ(k.SetValue("Q", REG_QWORD, EncodeRegQword(42)), ERROR_SUCCESS);
  std::uint8_t buf[8];
  // A known pattern, so that any byte written by the failed query below would show.
  std::fill(std::begin(buf), std::end(buf), 0xAA);
  // The value has 8 bytes and the buffer claims 4: the call must fail without copying a part, yet
  // still report the type and the size needed, so that a caller can allocate and ask again.
  std::uint32_t type = 0, size = 4;
  EXPECT_EQ(k.QueryValue("Q", &type, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(buf[0], 0xAA);  // untouched
  size = 8;
  EXPECT_EQ(k.QueryValue("Q", &type, buf, &size), ERROR_SUCCESS);
  // The lowest byte is stored first, so 42 stands in buf[0].
  EXPECT_EQ(buf[0], 42);
  // Without a buffer the call only asks for the size, and that succeeds even with a size of 0
  // passed in.
  size = 0;
  EXPECT_EQ(k.QueryValue("Q", nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(k.QueryValue("Missing", &type, buf, &size), ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(k.QueryValue("Q", &type, buf, nullptr), ERROR_INVALID_PARAMETER);
  RegistryKey none;
  EXPECT_EQ(none.QueryValue("Q", &type, buf, &size), ERROR_INVALID_HANDLE);
  RegistryKey missing;
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Query\\Nope", KEY_READ, missing), ERROR_FILE_NOT_FOUND);
  // A failed Open leaves the handle closed.
  EXPECT_FALSE(missing.IsOpen());
  RegistryKeyInfo info;
  ASSERT_EQ(k.QueryInfo(info), ERROR_SUCCESS);
  EXPECT_EQ(info.values, 1u);
  // Counted in bytes of data: the single QWORD has 8.
  EXPECT_EQ(info.maxValueLen, 8u);
}

TEST_F(RegistryTest, RenameRefusesAnExistingTargetAndHandlesFollowTheKey) {
  RegistryKey parent = Create("Connections");
  // `child` and `legacy` are opened under the old name and kept over the rename, to show that a
  // handle is bound to the key and not to its path.
  RegistryKey legacy, child, other;
  ASSERT_EQ(parent.CreateSubKey("Connection1\\RestPeriods", KEY_ALL_ACCESS, child), ERROR_SUCCESS);
  ASSERT_EQ(parent.OpenSubKey("Connection1", KEY_ALL_ACCESS, legacy), ERROR_SUCCESS);
  ASSERT_EQ(parent.CreateSubKey("{A}", KEY_ALL_ACCESS, other), ERROR_SUCCESS);

  // "{a}" folds to the same name as the existing "{A}", so it counts as taken although the
  // spelling differs.
  EXPECT_EQ(parent.RenameSubKey("Connection1", "{a}"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(parent.RenameSubKey("Missing", "{B}"), ERROR_FILE_NOT_FOUND);
  // The new name must be a single component; a backslash would move the key to another parent.
  EXPECT_EQ(parent.RenameSubKey("Connection1", "a\\b"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(parent.RenameSubKey("Connection1", "{B}"), ERROR_SUCCESS);
  // The key found under the new name is the one being renamed, so this is no clash, and the new
  // spelling is stored.
  ASSERT_EQ(parent.RenameSubKey("{b}", "{b}"), ERROR_SUCCESS);  // only the case changes
  EXPECT_EQ(SubKeys(parent), (std::vector<std::string>{"{A}", "{b}"}));
  std::string path;
  ASSERT_EQ(child.QueryPath(path), ERROR_SUCCESS);
  // The path is made from the present names: a rename two steps up shows in a handle opened before
  // it.
  EXPECT_EQ(path, "Connections\\{b}\\RestPeriods");
  ASSERT_EQ(legacy.SetValue("", REG_SZ, EncodeRegString("x")), ERROR_SUCCESS);
}

// Trees stay at most 512 levels deep, so that walking one recursively cannot run out of stack.
TEST_F(RegistryTest, KeysNestAtMost512LevelsDeep) {
  // Builds a path of exactly `levels` keys, "Deep" being the first: path(3) is "Deep\\k\\k".
  auto path = [](int levels) {
    std::string p = "Deep";
    for (int i = 1; i < levels; ++i) p += "\\k";
    return p;
  };
  RegistryKey root, key;
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  EXPECT_EQ(root.CreateSubKey(path(513), KEY_ALL_ACCESS, key), ERROR_INVALID_PARAMETER);
  // The refused call must not leave the upper levels behind: not even the first key exists.
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Deep", KEY_READ, key), ERROR_FILE_NOT_FOUND);
  RegistryKey last;
  ASSERT_EQ(root.CreateSubKey(path(512), KEY_ALL_ACCESS, last), ERROR_SUCCESS);
  // The limit also holds for a single step from a handle that already stands at level 512.
  EXPECT_EQ(last.CreateSubKey("one-more", KEY_ALL_ACCESS, key), ERROR_INVALID_PARAMETER);
  RegistryKey mid;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, path(500), KEY_ALL_ACCESS, mid), ERROR_SUCCESS);
  // A relative path counts from the depth of its handle: 500 + 13 is 513 and refused, 500 + 12 is
  // 512 and just allowed.
  EXPECT_EQ(mid.CreateSubKey(path(13), KEY_ALL_ACCESS, key), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(mid.CreateSubKey(path(12), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
}

TEST_F(RegistryTest, DeleteTakesTheSubtreeAndInvalidatesHandles) {
  RegistryKey parent = Create("Tree");
  RegistryKey deep;
  ASSERT_EQ(parent.CreateSubKey("A\\B\\C", KEY_ALL_ACCESS, deep), ERROR_SUCCESS);
  ASSERT_EQ(deep.SetValue("v", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  RegistryKey sibling;
  // "AB" begins with the name that is deleted next, so a deletion that matched by prefix would
  // take it too.
  ASSERT_EQ(parent.CreateSubKey("AB", KEY_ALL_ACCESS, sibling), ERROR_SUCCESS);
  ASSERT_EQ(parent.DeleteSubKeyTree("a"), ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(parent), (std::vector<std::string>{"AB"}));
  RegistryValue v;
  // A handle whose key is gone reports ERROR_KEY_DELETED, which callers can tell from a value that
  // is merely missing.
  EXPECT_EQ(deep.GetValue("v", v), ERROR_KEY_DELETED);
  EXPECT_EQ(deep.SetValue("v", REG_DWORD, EncodeRegDword(1)), ERROR_KEY_DELETED);
  RegistryKey again;
  // A new key at the same path starts empty; it does not take over what the deleted one held.
  ASSERT_EQ(parent.CreateSubKey("A\\B\\C", KEY_ALL_ACCESS, again), ERROR_SUCCESS);
  EXPECT_EQ(again.GetValue("v", v), ERROR_FILE_NOT_FOUND);  // values went with the key
  EXPECT_EQ(parent.DeleteSubKeyTree("A\\Nope"), ERROR_FILE_NOT_FOUND);
  // An empty path would mean the key of the handle itself, and that is refused.
  EXPECT_EQ(parent.DeleteSubKeyTree(""), ERROR_INVALID_PARAMETER);
}

// What key-by-key listings find below `k`, down to `depth` levels: one line per key ("<depth>
// <name>"), then one per value ("  <name> <type> <bytes>").
std::vector<std::string> ListKeyByKey(const RegistryKey& k, std::size_t depth, std::size_t level = 1) {
  std::vector<std::string> lines;
  std::vector<std::string> names;
  EXPECT_EQ(k.GetSubKeyNames(names), ERROR_SUCCESS);
  for (const auto& n : names) {
    RegistryKey sub;
    EXPECT_EQ(k.OpenSubKey(n, KEY_READ, sub), ERROR_SUCCESS) << n;
    lines.push_back(std::to_string(level) + " " + n);
    std::vector<RegistryValue> values;
    EXPECT_EQ(sub.GetValues(values), ERROR_SUCCESS);
    for (const auto& v : values)
      lines.push_back("  " + v.name + " " + std::to_string(v.type) + " " + std::string(v.data.begin(), v.data.end()));
    // Descends right after the key's own values, so parents come before their children and
    // siblings stay in listing order. `level` starts at 1 for direct subkeys; with a depth of 1
    // nothing below them is opened.
    if (level < depth)
      for (auto& line : ListKeyByKey(sub, depth, level + 1)) lines.push_back(std::move(line));
  }
  return lines;
}

// Writes the same lines as ListKeyByKey, from the tree alone and without opening a key. Equal
// output therefore requires that the tree's indexes run parent first, in the folded order of the
// names, and that Depth counts from 1 below the key read.
std::vector<std::string> ListAtOnce(const RegistrySubtree& tree) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < tree.KeyCount(); ++i) {
    lines.push_back(std::to_string(tree.Depth(i)) + " " + std::string(tree.Name(i)));
    for (const auto& v : tree.Values(i)) {
      const auto data = tree.Data(v);
      lines.push_back("  " + std::string(tree.Name(v)) + " " + std::to_string(v.type) + " " +
                      std::string(data.begin(), data.end()));
    }
  }
  return lines;
}

TEST_F(RegistryTest, ASubtreeReadAtOnceHoldsWhatKeyByKeyListingsFind) {
  // Names whose folded order is not their byte order; keys of the subtree with ids far apart
  // and keys outside it between them, both with values; a level below the depth read.
  RegistryKey top = Create("Top");
  RegistryKey outside = Create("Outside");
  // Five values, set out of sorted order: the default one, one without data, and names whose order
  // changes with folding.
  const auto fill = [](const RegistryKey& k, const std::string& tag) {
    ASSERT_EQ(k.SetValue("", REG_SZ, EncodeRegString(tag)), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("zeta", REG_DWORD, EncodeRegDword(7)), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("A_c", REG_BINARY, {}), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("aB", REG_QWORD, EncodeRegQword(1)), ERROR_SUCCESS);
    ASSERT_EQ(k.SetValue("Ärger", REG_EXPAND_SZ, EncodeRegString("x")), ERROR_SUCCESS);
  };
  // Numbers the rounds. It keeps the names outside the subtree distinct, and in rounds 0, 3 and 6
  // it adds 100 further keys there.
  int made = 0;
  // "B\\aB" lands in the key already made as "b", so both branches share one parent. Keys made on
  // the way, such as "b" and "deep", get no values.
  for (const char* path : {"b\\Ärger", "B\\aB", "b\\a_c\\deep\\deeper", "A", "\u00b5\\x", "Z", "Empty\\Leaf"}) {
    RegistryKey k, other;
    ASSERT_EQ(top.CreateSubKey(path, KEY_ALL_ACCESS, k), ERROR_SUCCESS) << path;
    // The last leaf stays without values, so a key with neither subkeys nor values is read too.
    if (std::string(path) != "Empty\\Leaf") fill(k, path);
    ASSERT_EQ(outside.CreateSubKey("o" + std::to_string(made), KEY_ALL_ACCESS, other), ERROR_SUCCESS);
    fill(other, "outside");
    // Now and then far more keys outside than ids apart within one read of values.
    for (int i = 0; i < (made % 3 == 0 ? 100 : 0); ++i)
      ASSERT_EQ(outside.CreateSubKey("f" + std::to_string(made) + "_" + std::to_string(i), KEY_ALL_ACCESS, other),
                ERROR_SUCCESS);
    ++made;
  }

  // The tree has four levels: 1 to 3 cut it off, 10 reaches past its end.
  for (std::size_t depth : {1u, 2u, 3u, 10u}) {
    SCOPED_TRACE(depth);
    const std::vector<std::string> expected = ListKeyByKey(top, depth);
    RegistrySubtree tree;
    ASSERT_EQ(top.ReadSubtree(depth, tree), ERROR_SUCCESS);
    EXPECT_EQ(ListAtOnce(tree), expected);
    // The same read must also work within a transaction of this thread. It goes into the same
    // `tree`, so the former content has to be replaced, not added to.
    RegistryTransaction txn(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
    ASSERT_EQ(top.ReadSubtree(depth, tree), ERROR_SUCCESS);
    EXPECT_EQ(ListAtOnce(tree), expected);
  }
  RegistrySubtree tree;
  ASSERT_EQ(top.ReadSubtree(3, tree), ERROR_SUCCESS);
  EXPECT_EQ(ListAtOnce(tree).front(), "1 A");
  // The eleven are A; b with aB, a_c, a_c\deep and Ärger; Empty with Leaf; Z; and the micro sign
  // key with x.
  EXPECT_EQ(tree.KeyCount(), 11u);  // "deeper" lies below the third level
  // Names and data handed out by the tree must still be right after its storage has moved to
  // another object. The moved-from `tree` is filled again by the reads below.
  RegistrySubtree moved = std::move(tree);
  EXPECT_EQ(ListAtOnce(moved), ListKeyByKey(top, 3));

  RegistryKey leaf, valuesOnly, gone;
  ASSERT_EQ(top.OpenSubKey("empty\\leaf", KEY_READ, leaf), ERROR_SUCCESS);
  ASSERT_EQ(leaf.ReadSubtree(3, tree), ERROR_SUCCESS);
  // The key read is not counted itself, so a leaf gives success and no keys.
  EXPECT_EQ(tree.KeyCount(), 0u);
  // An empty path opens the same key again with other rights. The right to query values alone does
  // not cover listing subkeys, so the read is refused.
  ASSERT_EQ(top.OpenSubKey("", KEY_QUERY_VALUE, valuesOnly), ERROR_SUCCESS);
  EXPECT_EQ(valuesOnly.ReadSubtree(3, tree), ERROR_ACCESS_DENIED);
  ASSERT_EQ(top.OpenSubKey("Z", KEY_READ, gone), ERROR_SUCCESS);
  ASSERT_EQ(top.DeleteSubKeyTree("Z"), ERROR_SUCCESS);
  EXPECT_EQ(gone.ReadSubtree(3, tree), ERROR_KEY_DELETED);
}

// Damage that SQLite's own checks let pass is reported by a read at once as by the listings,
// naming the hive, and a parent field that closes a cycle ends the read.
TEST_F(RegistryTest, ASubtreeReadAtOnceReportsDamagedNamesAndCycles) {
  struct Case {
    const char* what;
    const char* damage;
  };
  // The statements change only the name or the parent of a row. SQLite sees a well-formed database
  // afterwards; only the registry's own rules are broken. In the last case Conn lies below Sub and
  // Sub below Conn, so a walk downwards would go round for ever.
  const Case cases[] = {
      {"a key's name no longer filed under its folded form", "UPDATE keys SET name='Sux' WHERE name='Sub'"},
      {"a value's name no longer filed under its folded form", "UPDATE vals SET name='Wert2' WHERE name='Wert'"},
      {"the key read hangs below its own subkey",
       "UPDATE keys SET parent=(SELECT id FROM keys WHERE name='Sub') WHERE name='Conn'"},
  };
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKey conn = Create("Damage" + std::to_string(n++) + "\\Conn");
    RegistryKey sub;
    ASSERT_EQ(conn.CreateSubKey("Sub\\Deeper", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
    ASSERT_EQ(sub.SetValue("Wert", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
    RegistrySubtree tree;
    // Succeeds before the damage, so the failure below comes from the damage alone. It also fills
    // `tree`, which the failed read must empty again.
    ASSERT_EQ(conn.ReadSubtree(kMaxKeyDepth, tree), ERROR_SUCCESS);
    sqlite3* db = nullptr;
    // A connection of its own, past the registry API, because the API offers no way to write such
    // rows. `conn` stays open meanwhile and must notice the change.
    ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, c.damage, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    // `err` stays null after a success; sqlite3_free accepts that.
    sqlite3_free(err);
    sqlite3_close(db);
    EXPECT_EQ(conn.ReadSubtree(kMaxKeyDepth, tree), ERROR_BADDB);
    EXPECT_NE(LastRegistryProblem().find("registry hive " + hive.string() + " is damaged"), std::string::npos)
        << LastRegistryProblem();
    EXPECT_EQ(tree.KeyCount(), 0u);
    // The damaged names stay in the hive; the next case works on keys of its own.
    sqlite3* fix = nullptr;
    ASSERT_EQ(sqlite3_open(hive.c_str(), &fix), SQLITE_OK);
    // The statements above pick rows by name over the whole hive, so rows left by one case would
    // be hit again by the next.
    sqlite3_exec(fix, "DELETE FROM vals WHERE name IN ('Wert', 'Wert2'); DELETE FROM keys WHERE name IN ('Sub', 'Sux', 'Deeper', 'Conn')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(fix);
  }
}

TEST_F(RegistryTest, AccessDeniedOnReadOnlyHiveAndWithoutRights) {
  RegistryKey k = Create("Software\\Quor Software");
  ASSERT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(7)), ERROR_SUCCESS);
  RegistryKey readOnly;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Quor Software", KEY_READ, readOnly),
            ERROR_SUCCESS);
  EXPECT_EQ(readOnly.SetValue("v", REG_DWORD, EncodeRegDword(8)), ERROR_ACCESS_DENIED);
  // "x" does not exist, yet the answer is ERROR_ACCESS_DENIED and not ERROR_FILE_NOT_FOUND: the
  // rights of the handle are checked first.
  EXPECT_EQ(readOnly.DeleteSubKeyTree("x"), ERROR_ACCESS_DENIED);
  RegistryKey writeOnly;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Quor Software", KEY_WRITE, writeOnly),
            ERROR_SUCCESS);
  RegistryValue v;
  // KEY_WRITE does not include reading; each handle can do only what it was opened for.
  EXPECT_EQ(writeOnly.GetValue("v", v), ERROR_ACCESS_DENIED);

  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, true);
  EXPECT_TRUE(IsRegistryHiveReadOnly(HKEY_LOCAL_MACHINE));
  EXPECT_FALSE(IsRegistryHiveReadOnly(HKEY_CURRENT_USER));
  RegistryKey w;
  // Any right to write is enough to have the open refused, be it alone or together with reading.
  // The WOW64 flag is no such right, as the read-only open after this loop shows.
  for (std::uint32_t access : {KEY_WRITE, KEY_ALL_ACCESS, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, KEY_SET_VALUE})
    EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software", access, w), ERROR_ACCESS_DENIED) << access;
  ASSERT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software\\Quor Software", KEY_READ | KEY_WOW64_64KEY, w),
            ERROR_SUCCESS);
  EXPECT_EQ(w.GetValue("v", v), ERROR_SUCCESS);
  // `k` got full rights before the mark, and KEY_READ is all that is asked for the new key, but
  // creating it would change the hive.
  EXPECT_EQ(k.CreateSubKey("New", KEY_READ, w), ERROR_ACCESS_DENIED);
  {
    // A write transaction on a read-only hive does not throw. It opens with IsWritable() false,
    // refuses the writes inside it, and its Commit passes quietly, so callers have to check
    // IsWritable() or the result of each write.
    RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    EXPECT_FALSE(t.IsWritable());
    EXPECT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(9)), ERROR_ACCESS_DENIED);
    t.Commit();
  }
  SetRegistryHiveReadOnlyForTesting(HKEY_LOCAL_MACHINE, false);

  // The environment variable marks hives for every process.
  ::setenv("QUOR_TEST_REGISTRY_READONLY", "hkcu", 1);
  // The variable takes effect although this process asked about the same hive before: the answer
  // is not fixed at the first question.
  EXPECT_TRUE(IsRegistryHiveReadOnly(HKEY_CURRENT_USER));
  EXPECT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "", KEY_WRITE, w), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software", KEY_WRITE, w), ERROR_SUCCESS);
  ::unsetenv("QUOR_TEST_REGISTRY_READONLY");
}

TEST_F(RegistryTest, DamagedOrForeignHiveIsReportedByNameAndLeftAlone) {
  // HKCU works throughout; HKLM is a text file, then a foreign SQLite database.
  RegistryKey user;
  // Opened before HKLM is spoiled and used again at the very end, to show that one bad hive does
  // not disturb the other.
  ASSERT_EQ(RegistryKey::Open(HKEY_CURRENT_USER, "", KEY_ALL_ACCESS, user), ERROR_SUCCESS);
  fs::path file = HiveFilePath(HKEY_LOCAL_MACHINE);
  // No call of this test has opened HKLM yet, so its directory may be missing; one that exists is
  // accepted.
  fs::create_directories(file.parent_path());
  {
    // The block closes the stream, so that all 5000 bytes are in the file before it is read back.
    std::ofstream out(file, std::ios::binary);
    out << std::string(5000, 'x');
  }
  std::string before = ReadFile(file);
  RegistryKey k;
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Software", KEY_READ, k), ERROR_BADDB);
  EXPECT_NE(LastRegistryProblem().find(file.string()), std::string::npos) << LastRegistryProblem();
  TRegistry reg;
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  try {
    reg.OpenKeyReadOnly("Software");
    FAIL() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_NE(e.Message().find(file.string()), std::string::npos) << e.Message();
  }
  // RegistryKey::Open returns a code, but a constructor and a function that returns a counter have
  // no room for one, so these two throw.
  EXPECT_THROW(RegistryTransaction(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read), ERegistryException);
  EXPECT_THROW(RegistryChangeCounter(HKEY_LOCAL_MACHINE), ERegistryException);
  EXPECT_EQ(ReadFile(file), before);
  // A log file beside it would mean that the text file had been treated as a database.
  EXPECT_FALSE(fs::exists(file.string() + "-wal"));

  fs::remove(file);
  {
    // Now a sound SQLite file with a table that is not the registry's. SQLite opens it without
    // complaint, so the refusal has to come from a check of the content. Even an open with full
    // rights must not add registry tables to it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  before = ReadFile(file);
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "", KEY_ALL_ACCESS, k), ERROR_BADDB);
  EXPECT_NE(LastRegistryProblem().find(file.string()), std::string::npos);
  EXPECT_EQ(ReadFile(file), before);

  ASSERT_EQ(user.SetValue("ok", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
}

// A process that runs for long still leaves its settings in the hive file itself, not only in
// the write-ahead log beside it: a commit after a quiet second copies what came before, and
// the step a normal exit runs copies the rest.
TEST_F(RegistryTest, CommitsReachTheHiveFileItself) {
  RegistryKey k = Create("Backup");
  constexpr int kValues = 200;
  for (int i = 0; i < kValues; ++i)
    ASSERT_EQ(k.SetValue("V" + std::to_string(i), REG_DWORD, EncodeRegDword(i)), ERROR_SUCCESS);
  // Just over the quiet second, so that the next commit is one that copies the log into the hive
  // file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(k.SetValue("quiet", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  const fs::path hive = HiveFilePath(HKEY_LOCAL_MACHINE);
  // 201 rows: the 200 written before the pause and "quiet" itself, whose commit did the copying.
  EXPECT_EQ(quor::testing::RowsInFileAlone(hive, "vals"), kValues + 1);
  // Follows at once, within the same second, so the explicit checkpoint is what has to bring this
  // row over: 202.
  ASSERT_EQ(k.SetValue("burst", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  CheckpointRegistryHives();
  EXPECT_EQ(quor::testing::RowsInFileAlone(hive, "vals"), kValues + 2);
  ASSERT_EQ(k.SetValue("after", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);  // still usable
}

TEST_F(RegistryTest, ChangeCounterMovesWithCommittedWritesOnly) {
  // Comes before the first reading of the counter, since creating a key is a committed write as
  // well.
  RegistryKey k = Create("Counter");
  std::uint64_t c0 = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  RegistryValue v;
  k.GetValue("none", v);
  EXPECT_EQ(RegistryChangeCounter(HKEY_LOCAL_MACHINE), c0);
  // Written on another thread, so the counter must also notice commits that the asking thread did
  // not make. The join makes sure that the commit is over before the counter is read.
  std::thread([&] { EXPECT_EQ(k.SetValue("a", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS); }).join();
  std::uint64_t c1 = RegistryChangeCounter(HKEY_LOCAL_MACHINE);
  // Only growth is checked; how far one commit moves the counter is not laid down.
  EXPECT_GT(c1, c0);
  {
    RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    ASSERT_EQ(k.SetValue("b", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  }  // rolled back
  EXPECT_EQ(RegistryChangeCounter(HKEY_LOCAL_MACHINE), c1);
  EXPECT_EQ(k.GetValue("b", v), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryChangeCounter(HKEY_CURRENT_USER), RegistryChangeCounter(HKEY_CURRENT_USER));
}

TEST_F(RegistryTest, TransactionsBelongToTheirThread) {
  RegistryKey k = Create("Txn");
  ASSERT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  // Gives the low byte of "v", enough for the small numbers used here, or -1 when the read fails.
  // It runs on whichever thread calls it, and that decides which transaction it sees.
  auto read = [&] {
    RegistryValue v;
    if (k.GetValue("v", v) != ERROR_SUCCESS) return -1;
    return static_cast<int>(v.data[0]);
  };
  {
    RegistryTransaction w(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    ASSERT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(2)), ERROR_SUCCESS);
    EXPECT_EQ(read(), 2);
    int other = 0;
    // The other thread is neither blocked by the open write transaction nor shown its data: it
    // still reads the committed 1.
    std::thread([&] { other = read(); }).join();  // not joined into the transaction
    EXPECT_EQ(other, 1);
    w.Commit();
  }
  EXPECT_EQ(read(), 2);
  {
    RegistryTransaction r(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
    // A reader does not hold up a writer on another thread; if it did, the write would fail or the
    // join would wait.
    std::thread([&] { EXPECT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(3)), ERROR_SUCCESS); }).join();
    // Nothing was read in this transaction before the other thread committed 3, so the view is
    // fixed when the transaction is made, not at its first read.
    EXPECT_EQ(read(), 2);  // one view for the whole transaction
    EXPECT_EQ(k.SetValue("v", REG_DWORD, EncodeRegDword(4)), ERROR_ACCESS_DENIED);
    // A read transaction cannot be raised to a write one by nesting, so code that will write must
    // start with Mode::Write.
    EXPECT_THROW(RegistryTransaction(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write), ERegistryException);
    {
      // Joins the outer transaction and its view. Leaving it without Commit does no harm, as the
      // Commit of `r` afterwards shows; for nested writes it is different.
      RegistryTransaction nested(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
      EXPECT_TRUE(nested.IsNested());
      EXPECT_EQ(read(), 2);
    }
    r.Commit();
  }
  EXPECT_EQ(read(), 3);
}

TEST_F(RegistryTest, NestedWriteThatDoesNotCompleteRollsBackTheOuter) {
  RegistryKey k = Create("Nested");
  {
    RegistryTransaction outer(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    ASSERT_EQ(k.SetValue("a", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
    {
      RegistryTransaction inner(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
      ASSERT_EQ(k.SetValue("b", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
      inner.Commit();  // joins: nothing committed yet
    }
    {
      RegistryTransaction inner(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
      ASSERT_EQ(k.SetValue("c", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
    }  // left without Commit
    // Work of an abandoned inner transaction cannot be taken out alone, so the whole is given up,
    // and Commit throws so that the caller does not take the data for saved.
    EXPECT_THROW(outer.Commit(), ERegistryException);
  }
  std::vector<std::string> names;
  ASSERT_EQ(k.GetValueNames(names), ERROR_SUCCESS);
  // Even "b" is gone, although its own transaction was committed: an inner Commit only agrees to
  // the outer one.
  EXPECT_TRUE(names.empty());
  {
    RegistryTransaction outer(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
    {
      RegistryTransaction inner(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
      ASSERT_EQ(k.SetValue("b", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
      inner.Commit();
    }
    outer.Commit();
  }
  ASSERT_EQ(k.GetValueNames(names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"b"});
}

TEST_F(RegistryTest, FailedOperationInsideATransactionUndoesOnlyItself) {
  RegistryKey k = Create("Partial");
  RegistryTransaction t(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  ASSERT_EQ(k.SetValue("a", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  // One handle object for both keys: after the second call it stands for "y".
  RegistryKey sub;
  ASSERT_EQ(k.CreateSubKey("x", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  ASSERT_EQ(k.CreateSubKey("y", KEY_ALL_ACCESS, sub), ERROR_SUCCESS);
  // "Y" folds to the existing "y". Unlike a nested write left without Commit, a failed call does
  // not doom the transaction: the Commit below passes and keeps "a", "x" and "y".
  EXPECT_EQ(k.RenameSubKey("x", "Y"), ERROR_ALREADY_EXISTS);
  t.Commit();
  EXPECT_EQ(SubKeys(k), (std::vector<std::string>{"x", "y"}));
}

TEST_F(RegistryTest, ForkedChildCanUseTheRegistryAndTheParentToo) {
  RegistryKey k = Create("Fork");
  ASSERT_EQ(k.SetValue("parent", REG_DWORD, EncodeRegDword(1)), ERROR_SUCCESS);
  // SQLite connections must not be carried over a fork. Both kinds are therefore opened
  // beforehand, so that the child inherits them and has to do without them.
  RegistryChangeCounter(HKEY_LOCAL_MACHINE);  // the counter connection exists too
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Results of test macros would be lost with the child, so it reports through its exit code
  // alone. _exit leaves out static destructors and exit handlers, which belong to the parent.
  if (pid == 0) {
    RegistryValue v;
    bool ok = k.GetValue("parent", v) == ERROR_SUCCESS &&
              k.SetValue("child", REG_DWORD, EncodeRegDword(2)) == ERROR_SUCCESS &&
              RegistryChangeCounter(HKEY_LOCAL_MACHINE) > 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RegistryValue v;
  EXPECT_EQ(k.GetValue("child", v), ERROR_SUCCESS);  // the parent's connections still work
  EXPECT_EQ(k.SetValue("after", REG_DWORD, EncodeRegDword(3)), ERROR_SUCCESS);
  // Opening into `k` while it is still open is allowed; the handle is replaced.
  EXPECT_EQ(RegistryKey::Open(HKEY_LOCAL_MACHINE, "Fork", KEY_READ, k), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// TRegistry

TEST_F(RegistryTest, TRegistryPathsAreRelativeToTheCurrentKeyOrFromTheRoot) {
  TRegistry reg(KEY_READ | KEY_WRITE | KEY_WOW64_64KEY);
  EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\Quor Software\\Dorvane", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Quor Software\\Dorvane");
  // No leading backslash: the path continues from the current key.
  ASSERT_TRUE(reg.OpenKey("Common", true));
  EXPECT_EQ(reg.CurrentPath(), "Software\\Quor Software\\Dorvane\\Common");
  reg.WriteInteger("MainThreadIntervalMSec", 15000);
  EXPECT_FALSE(reg.OpenKey("Missing", false));
  EXPECT_EQ(reg.LastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(reg.CurrentPath(), "Software\\Quor Software\\Dorvane\\Common");  // unchanged
  // A leading backslash starts at the root again. CurrentPath then repeats the spelling asked for,
  // whereas RegistryKey::QueryPath gives the stored one.
  ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\quor software", false));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\quor software");
  EXPECT_TRUE(reg.KeyExists("Dorvane\\Common"));
  EXPECT_TRUE(reg.KeyExists("\\Software\\Quor Software\\Dorvane"));
  EXPECT_FALSE(reg.KeyExists("Common"));
  EXPECT_TRUE(reg.HasSubKeys());
  EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"Dorvane"});
  // Makes all missing levels at once and tolerates a backslash at the end.
  EXPECT_TRUE(reg.CreateKey("\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Src\\"));
  EXPECT_TRUE(reg.KeyExists("\\System\\CurrentControlSet\\Services\\EventLog\\Application\\src"));
  EXPECT_EQ(reg.CurrentPath(), "SOFTWARE\\quor software");  // CreateKey does not open
  ASSERT_TRUE(reg.DeleteKey("\\SYSTEM"));
  EXPECT_FALSE(reg.KeyExists("\\SYSTEM\\CurrentControlSet"));
  // Without an open key the path is empty and the list of names too; no exception is thrown. The
  // next relative path then starts at the root.
  reg.CloseKey();
  EXPECT_EQ(reg.CurrentPath(), "");
  EXPECT_TRUE(reg.GetKeyNames().empty());
  ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Quor Software\\Dorvane\\Common"));
  // Opening read-only lowers the access of the object itself: KEY_WRITE is dropped and the WOW64
  // flag kept.
  EXPECT_EQ(reg.Access(), KEY_READ | KEY_WOW64_64KEY);
  EXPECT_EQ(reg.ReadInteger("MainThreadIntervalMSec"), 15000);
}

TEST_F(RegistryTest, TRegistryTypedValues) {
  TRegistry reg;
  // No root is set, so this works in HKEY_CURRENT_USER, the default.
  ASSERT_TRUE(reg.OpenKey("\\Software\\Test", true));
  reg.WriteString("S", "Grüße");
  reg.WriteExpandString("E", "%PATH%");
  reg.WriteInteger("I", -2);
  reg.WriteBool("B", true);
  reg.WriteFloat("F", 1.5);
  reg.WriteDateTime("D", 45000.25);
  reg.WriteTime("T", 0.5);
  const std::uint8_t bin[3] = {1, 2, 3};
  reg.WriteBinaryData("Bin", bin, 3);
  reg.WriteMultiString("M", {"x", "y"});

  EXPECT_EQ(reg.ReadString("s"), "Grüße");
  // Neither reader replaces the variable: the text comes back as written.
  EXPECT_EQ(reg.ReadExpandString("E"), "%PATH%");
  EXPECT_EQ(reg.ReadString("E"), "%PATH%");
  EXPECT_EQ(reg.ReadInteger("I"), -2);
  EXPECT_TRUE(reg.ReadBool("B"));
  EXPECT_EQ(reg.ReadFloat("F"), 1.5);
  EXPECT_EQ(reg.ReadDateTime("D"), 45000.25);
  EXPECT_EQ(reg.ReadTime("T"), 0.5);
  EXPECT_EQ(reg.ReadMultiString("M"), (std::vector<std::string>{"x", "y"}));
  std::uint8_t out[8] = {};
  // Returns the number of bytes copied, 3, and not the size of the buffer, 8. A missing value
  // gives 0, whereas ReadInteger throws for one.
  EXPECT_EQ(reg.ReadBinaryData("Bin", out, sizeof out), 3);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(reg.ReadBinaryData("Missing", out, sizeof out), 0);

  EXPECT_EQ(reg.GetDataType("S"), TRegDataType::rdString);
  EXPECT_EQ(reg.GetDataType("E"), TRegDataType::rdExpandString);
  EXPECT_EQ(reg.GetDataType("I"), TRegDataType::rdInteger);
  // Dates are kept as 8 raw bytes of binary data, so the stored type does not tell a date from
  // other binary values.
  EXPECT_EQ(reg.GetDataType("D"), TRegDataType::rdBinary);
  // TRegDataType has no member for a list of strings in use here: the type is reported as unknown
  // although ReadMultiString reads the value.
  EXPECT_EQ(reg.GetDataType("M"), TRegDataType::rdUnknown);
  // Bytes, not characters: five UTF-16 units and the closing zero, 6 * 2 = 12.
  EXPECT_EQ(reg.GetDataSize("S"), 12);
  EXPECT_EQ(reg.GetDataSize("D"), 8);
  EXPECT_EQ(reg.GetDataSize("Missing"), -1);
  EXPECT_EQ(reg.ReadString("Missing"), "");
  EXPECT_TRUE(reg.ValueExists("i"));
  EXPECT_EQ(reg.GetValueNames(), (std::vector<std::string>{"B", "Bin", "D", "E", "F", "I", "M", "S", "T"}));
  EXPECT_TRUE(reg.DeleteValue("bin"));
  EXPECT_FALSE(reg.DeleteValue("bin"));
  EXPECT_FALSE(reg.ValueExists("Bin"));
}

TEST_F(RegistryTest, TRegistryErrorTexts) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\Software\\Errors", true));
  reg.WriteString("Short", "ab");        // 6 bytes: fits a 4-byte query? no: more data
  reg.WriteString("Tiny", "");           // 2 bytes
  reg.WriteInteger("Int", 5);
  const std::uint8_t two[2] = {1, 2};
  // PutData takes type and bytes as given, which allows a DWORD of two bytes that WriteInteger
  // would not produce.
  reg.PutData("HalfDword", REG_DWORD, two, 2);
  reg.WriteBinaryData("Bin4", two, 2);
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  std::uint8_t small[1];
  // Two texts tell two failures apart. "Short" has 6 bytes and does not fit the 4 of an integer,
  // so fetching it fails; "Tiny" has 2 and fits, so it gets as far as the check of its type. A
  // DWORD cut to 2 bytes counts as a failed fetch. For dates and binary data a wrong size counts
  // as a wrong type, as with the 2 bytes of "Bin4".
  const Case cases[] = {
      {"missing integer", [&] { reg.ReadInteger("None"); }, "Fehler beim Holen der Daten für 'None'"},
      {"string too long for an integer", [&] { reg.ReadInteger("Short"); }, "Fehler beim Holen der Daten für 'Short'"},
      {"string read as integer", [&] { reg.ReadInteger("Tiny"); }, "Ungültiger Datentyp für 'Tiny'"},
      {"short DWORD", [&] { reg.ReadInteger("HalfDword"); }, "Fehler beim Holen der Daten für 'HalfDword'"},
      {"integer read as text", [&] { reg.ReadString("Int"); }, "Ungültiger Datentyp für 'Int'"},
      {"integer read as float", [&] { reg.ReadFloat("Int"); }, "Ungültiger Datentyp für 'Int'"},
      {"short binary as date", [&] { reg.ReadDateTime("Bin4"); }, "Ungültiger Datentyp für 'Bin4'"},
      {"binary too large for buffer", [&] { reg.ReadBinaryData("Bin4", small, 1); }, "Ungültiger Datentyp für 'Bin4'"},
      {"text as binary", [&] { reg.ReadBinaryData("Short", small, 1); }, "Ungültiger Datentyp für 'Short'"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      // ADD_FAILURE and not FAIL, which would return and leave the remaining cases unchecked.
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const ERegistryException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.what;
      EXPECT_STREQ(e.ClassName(), "ERegistryException");
    }
  }

  // HKCU, because TRegistry objects start there.
  SetRegistryHiveReadOnlyForTesting(HKEY_CURRENT_USER, true);
  TRegistry denied;
  // Opening reports a refusal by returning false and setting LastError; creating and writing,
  // below, throw.
  EXPECT_FALSE(denied.OpenKey("\\Software\\Errors", false));
  EXPECT_EQ(denied.LastError(), ERROR_ACCESS_DENIED);
  try {
    denied.CreateKey("\\Software\\New");
    ADD_FAILURE() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Erzeugung von Schlüssel \\Software\\New misslungen");
  }
  ASSERT_TRUE(denied.OpenKeyReadOnly("\\Software\\Errors"));
  EXPECT_EQ(denied.ReadInteger("Int"), 5);
  try {
    denied.WriteInteger("Int", 6);
    ADD_FAILURE() << "no exception";
  } catch (const ERegistryException& e) {
    EXPECT_EQ(e.Message(), "Fehler beim Setzen der Daten für 'Int'");
  }
  // reg opened its key before the hive was marked: its handle keeps its rights.
  reg.WriteInteger("Int", 7);
}

// Registry strings and event-log entries store text that is not valid UTF-8 this way.
TEST(Utf8ToUtf16Lossy, EachByteThatStartsNoValidSequenceBecomesOneReplacement) {
  // One replacement stands for each byte that starts no valid sequence, not for a whole broken
  // sequence: the two bytes E2 82 before "x" give two. The literal "a\xFF" "b" is split because a
  // hex escape would otherwise take in the 'b' as a further digit.
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"", u""},
      {"a\u00E4\u20AC\U0001F600", u"a\u00E4\u20AC\U0001F600"},
      {"a\xFF" "b", u"a\uFFFD" "b"},
      {"\xC3", u"\uFFFD"},  // cut off at the end
      {"\xE2\x82" "x", u"\uFFFD\uFFFD" "x"},  // cut off before a plain byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\x80\xC3\xA4", u"\uFFFD\u00E4"},  // stray continuation, then valid
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16Lossy(c.in), c.out) << c.in;
}

// A store's failure text gives its reason once: the connection's message is left out where a
// later call that succeeded made it "not an error", or where it only says the code's text again.
TEST(SqliteAccessTest, AFailureIsDescribedByItsReasonOnce) {
  // A database in memory: the test needs a connection that can fail, but no file.
  auto c = SqliteConnection::Open(":memory:", SQLITE_OPEN_READWRITE, 0);
  EXPECT_EQ(c->TryExec("SELECT * FROM missing"), SQLITE_ERROR);
  EXPECT_EQ(c->Describe(SQLITE_ERROR), "SQL logic error: no such table: missing");
  // Two statements that succeed, which sets the connection's own message back to "not an error".
  c->Exec("BEGIN; ROLLBACK");
  // These codes did not come from `c`; they are only handed to Describe. The connection has
  // nothing to add about them, so the plain text of the code must stand alone.
  for (const int rc : {SQLITE_PROTOCOL, SQLITE_BUSY, SQLITE_READONLY}) {
    const std::string text = c->Describe(rc);
    EXPECT_EQ(text, sqlite3_errstr(rc));
    EXPECT_EQ(text.find("not an error"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quor::plat
