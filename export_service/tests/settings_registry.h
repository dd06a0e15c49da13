// Test helpers: write the export settings' registry tree directly and dump it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace quor::testing_support {

using namespace plat;

// Relative to HKEY_LOCAL_MACHINE. The helpers that take a path do not prepend it, so a caller who
// means a key below it has to include it.
inline const std::string kBase = "Software\\Quor Software\\Dorvane";

// Creates the key when it is absent, so the setters need no prepared tree. It uses EXPECT because
// gtest's ASSERT macros need a function returning void.
inline RegistryKey OpenForTest(const std::string& path) {
  RegistryKey root, key;
  EXPECT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  EXPECT_EQ(root.CreateSubKey(path, KEY_ALL_ACCESS, key), ERROR_SUCCESS) << path;
  return key;
}

inline void SetSz(const std::string& path, const std::string& name, const std::string& v) {
  EXPECT_EQ(OpenForTest(path).SetValue(name, REG_SZ, EncodeRegString(v)), ERROR_SUCCESS);
}
inline void SetDw(const std::string& path, const std::string& name, std::uint32_t v) {
  EXPECT_EQ(OpenForTest(path).SetValue(name, REG_DWORD, EncodeRegDword(v)), ERROR_SUCCESS);
}
inline void SetQw(const std::string& path, const std::string& name, std::uint64_t v) {
  EXPECT_EQ(OpenForTest(path).SetValue(name, REG_QWORD, EncodeRegQword(v)), ERROR_SUCCESS);
}
// Stores the bytes without checking them against the type, so a test can plant data of an unusual
// length, such as a two-byte REG_DWORD.
inline void SetRaw(const std::string& path, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data) {
  EXPECT_EQ(OpenForTest(path).SetValue(name, type, data), ERROR_SUCCESS);
}
inline void SetTime(const std::string& path, const std::string& name, double v) {
  std::vector<std::uint8_t> b(8);
  // Copies the double's bytes in the machine's own order: on a little-endian one, 0.5 is dumped
  // with the hex digits 000000000000E03F.
  std::memcpy(b.data(), &v, 8);
  SetRaw(path, name, REG_BINARY, b);
}
inline void DeleteKey(const std::string& path) {
  RegistryKey root;
  // A failure here leaves just this helper; the calling test runs on.
  ASSERT_EQ(RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, root), ERROR_SUCCESS);
  root.DeleteSubKeyTree(path);
}
inline void DeleteValue(const std::string& path, const std::string& name) {
  EXPECT_EQ(OpenForTest(path).DeleteValue(name), ERROR_SUCCESS) << path << " " << name;
}
// Opens without creating, unlike OpenForTest, so asking does not change the tree. Any failure to
// open counts as absent.
inline bool KeyExists(const std::string& path) {
  RegistryKey k;
  return RegistryKey::Open(HKEY_LOCAL_MACHINE, path, KEY_READ, k) == ERROR_SUCCESS;
}

// Every value below `path`, as "sub\\path\\name" -> "TYPE:data" (texts as text, numbers decimal,
// binary as hex).
inline void DumpInto(const RegistryKey& key, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::vector<RegistryValue> values;
  key.GetValues(values);
  for (const auto& v : values) {
    std::string text;
    switch (v.type) {
      case REG_SZ: text = "SZ:" + DecodeRegString(v.data); break;
      case REG_DWORD: {
        std::uint32_t u = 0;
        // The smaller size keeps the copy inside both buffers: short data leaves the remaining
        // bytes of u zero, and longer data is cut to four.
        std::memcpy(&u, v.data.data(), std::min<std::size_t>(4, v.data.size()));
        text = "DWORD:" + std::to_string(u);
        break;
      }
      case REG_QWORD: {
        std::uint64_t u = 0;
        std::memcpy(&u, v.data.data(), std::min<std::size_t>(8, v.data.size()));
        // Shown as signed, so a value with all bits set reads -1, whereas the same in a DWORD
        // reads 4294967295.
        text = "QWORD:" + std::to_string(static_cast<std::int64_t>(u));
        break;
      }
      default: {
        text = "T" + std::to_string(v.type) + ":";
        for (auto b : v.data) text += fmt::format("{:02X}", b);
      }
    }
    // A key's default value has an empty name and appears as "@".
    out[prefix + (v.name.empty() ? "@" : v.name)] = text;
  }
  std::vector<std::string> subs;
  key.GetSubKeyNames(subs);
  for (const auto& s : subs) {
    RegistryKey sub;
    if (key.OpenSubKey(s, KEY_READ, sub) == ERROR_SUCCESS) {
      // The entry of its own makes a key without values or subkeys visible in the dump.
      out[prefix + s + "\\"] = "KEY";
      DumpInto(sub, prefix + s + "\\", out);
    }
  }
}

inline std::map<std::string, std::string> Dump() {
  std::map<std::string, std::string> out;
  RegistryKey k;
  // A missing base key gives an empty map rather than a failure.
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, kBase, KEY_READ, k) == ERROR_SUCCESS) DumpInto(k, "", out);
  return out;
}

}  // namespace quor::testing_support
