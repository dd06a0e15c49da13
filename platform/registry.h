// The registry: hierarchical keys with typed values, one SQLite database ("hive") per root key,
// shared by every process of the machine.
//
// Two layers live here:
// - RegistryKey and friends: the handle-level interface with Windows semantics and Windows
//   error codes (0 success, 2 not found, 5 access denied, 87 bad parameter, 183 already exists,
//   234 more data, 259 no more items, 1009 damaged hive, 1018 key deleted). Functions return
//   the code; nothing throws except where noted.
// - TRegistry: the registry class the programs use (root key, current key, typed reads and
//   writes), raising ERegistryException with the platform's German texts.
//
// Guarantees:
// - Names keep their case and compare without it: each UTF-16 unit is mapped through a fixed
//   Unicode simple upper-case table (platform/casefold.h), never the process locale. Listings
//   come in that folded order, unit by unit (RestPeriod10 before RestPeriod2).
// - Values are stored as Windows stores them: raw bytes plus type number; strings as UTF-16LE
//   with their terminating zero. The API hands strings over as UTF-8.
// - Hive files: <machine store>/registry/HKLM.hive and <user store>/registry/HKCU.hive, created
//   0600 (folder 0700) before SQLite opens them; WAL mode with a busy timeout, so readers and
//   writers in several processes wait rather than fail.
// - Every write that stands alone is its own transaction. RegistryTransaction groups operations
//   of one thread on one hive: a read transaction sees one consistent state, a write transaction
//   is all or nothing. Other threads never join a transaction; they wait for a write transaction
//   of another connection like another process would.
// - A hive file is laid out only where no file exists; it appears complete, so processes that
//   start together never see a half-made hive. Commits past a small write-ahead log, and a
//   normal exit, copy the log into the hive file, so that the file alone holds the settings.
// - A damaged, foreign or empty (truncated) hive file yields ERROR_BADDB and a text naming the
//   file (LastRegistryProblem()); the file is never repaired, replaced or touched otherwise.
//
// Not guaranteed: key security descriptors, volatile keys, symbolic links, notifications per
// key (use the change counter), the 32-bit registry view (the 64-bit flag means the one view).
#pragma once

#include "platform/exception.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::plat {

// ---------------------------------------------------------------------------------------------
// Root keys, access masks, types and error codes (Windows numbers).

enum class Hive : std::uint32_t {
  CurrentUser = 0x80000001u,
  LocalMachine = 0x80000002u,
};
inline constexpr Hive HKEY_CURRENT_USER = Hive::CurrentUser;
inline constexpr Hive HKEY_LOCAL_MACHINE = Hive::LocalMachine;

// "HKLM" / "HKCU": the short names (file names, quor-reg, the read-only test variable).
const char* HiveShortName(Hive hive);
// "HKEY_LOCAL_MACHINE" / "HKEY_CURRENT_USER".
const char* HiveLongName(Hive hive);

inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;  // accepted; there is one view
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;  // accepted; there is one view
inline constexpr std::uint32_t KEY_DELETE = 0x00010000;   // the standard DELETE right
inline constexpr std::uint32_t KEY_READ = 0x00020019;
inline constexpr std::uint32_t KEY_WRITE = 0x00020006;
inline constexpr std::uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Windows' limits: names in UTF-16 units, and how deep a key lies below its root (deeper trees
// would also exhaust the stack of whatever walks them recursively).
inline constexpr std::size_t kMaxKeyNameUnits = 255;
inline constexpr std::size_t kMaxValueNameUnits = 16383;
inline constexpr std::size_t kMaxKeyDepth = 512;

// True when the mask asks for any right that changes the hive.
bool AccessWantsWrite(std::uint32_t access);

inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

inline constexpr long ERROR_SUCCESS = 0;
inline constexpr long ERROR_FILE_NOT_FOUND = 2;
inline constexpr long ERROR_ACCESS_DENIED = 5;
inline constexpr long ERROR_INVALID_HANDLE = 6;
inline constexpr long ERROR_INVALID_PARAMETER = 87;
inline constexpr long ERROR_DISK_FULL = 112;
inline constexpr long ERROR_BUSY = 170;
inline constexpr long ERROR_ALREADY_EXISTS = 183;
inline constexpr long ERROR_MORE_DATA = 234;
inline constexpr long ERROR_NO_MORE_ITEMS = 259;
inline constexpr long ERROR_BADDB = 1009;
inline constexpr long ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr long ERROR_KEY_DELETED = 1018;

// Windows-style English text for a code ("Access is denied."), for tools and logs.
std::string RegistryErrorText(long code);

// The hive-level problem behind the last ERROR_BADDB / ERROR_REGISTRY_IO_FAILED / ERROR_BUSY
// of this thread: a sentence naming the hive file, e.g. "registry hive /var/lib/quor/registry/
// HKLM.hive is damaged or not a registry hive (file is not a database)". Empty when none.
std::string LastRegistryProblem();

// The hive's file for the current store roots (QUOR_ROOT is read at every call).
std::filesystem::path HiveFilePath(Hive hive);

// ---------------------------------------------------------------------------------------------
// Value encodings: Windows byte forms <-> UTF-8.

// REG_SZ / REG_EXPAND_SZ bytes: UTF-16LE plus a terminating zero unit.
std::vector<std::uint8_t> EncodeRegString(std::string_view utf8);
// Up to the first zero unit (or the end); an odd trailing byte is ignored.
std::string DecodeRegString(std::span<const std::uint8_t> bytes);
// REG_MULTI_SZ: each string zero-terminated, plus one more zero unit.
std::vector<std::uint8_t> EncodeRegMultiString(const std::vector<std::string>& items);
std::vector<std::string> DecodeRegMultiString(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> EncodeRegDword(std::uint32_t v);
std::vector<std::uint8_t> EncodeRegQword(std::uint64_t v);

// Compares two names as the registry does (-1, 0, 1): folded UTF-16 unit by unit.
int CompareRegistryNames(std::string_view a, std::string_view b);

struct RegistryValue {
  std::string name;                 // as stored (case kept); "" is the default value
  std::uint32_t type = REG_NONE;
  std::vector<std::uint8_t> data;   // raw bytes
};

// A key's subtree read at once (RegistryKey::ReadSubtree): its keys in order, each followed by
// the keys below it, siblings in folded order; each key's values in folded name order. Names and
// data lie in one buffer and the records are small, so a subtree of thousands of keys costs a
// few allocations (and a few pages to write and to free), not several per value. Move-only.
class RegistrySubtree {
 public:
  struct Value {
    std::uint32_t at;        // its name in the buffer, its data right after it
    std::uint32_t nameSize;  // bytes
    std::uint32_t dataSize;
    std::uint32_t type;
  };

  RegistrySubtree() = default;
  RegistrySubtree(RegistrySubtree&&) noexcept = default;
  RegistrySubtree& operator=(RegistrySubtree&&) noexcept = default;
  RegistrySubtree(const RegistrySubtree&) = delete;
  RegistrySubtree& operator=(const RegistrySubtree&) = delete;

  std::size_t KeyCount() const { return keys_.size(); }
  // 1 for a subkey of the key read, 2 for one below it, ...
  std::size_t Depth(std::size_t key) const { return keys_[key].depth; }
  std::string_view Name(std::size_t key) const { return Text(keys_[key].nameAt, keys_[key].nameSize); }
  std::span<const Value> Values(std::size_t key) const {
    return std::span<const Value>(values_).subspan(keys_[key].firstValue, keys_[key].valueCount);
  }
  std::string_view Name(const Value& v) const { return Text(v.at, v.nameSize); }
  std::span<const std::uint8_t> Data(const Value& v) const {
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()) + v.at + v.nameSize, v.dataSize};
  }

 private:
  friend class RegistryKey;
  struct Key {
    std::uint32_t depth;
    std::uint32_t nameAt;
    std::uint32_t nameSize;
    std::uint32_t firstValue;
    std::uint32_t valueCount;
  };
  std::string_view Text(std::uint32_t at, std::uint32_t size) const { return {bytes_.data() + at, size}; }

  std::vector<Key> keys_;
  std::vector<Value> values_;
  std::vector<char> bytes_;  // not a string: a move must keep the buffer where it is
};

struct RegistryKeyInfo {
  std::uint32_t subKeys = 0;
  std::uint32_t values = 0;
  std::uint32_t maxSubKeyLen = 0;    // UTF-16 units
  std::uint32_t maxValueNameLen = 0; // UTF-16 units
  std::uint32_t maxValueLen = 0;     // bytes
};

class HiveStore;  // one hive file's connections (registry.cpp)

// ---------------------------------------------------------------------------------------------
// An open key. Move-only; closing is just dropping it. A handle names the key itself, not its
// path: it follows a rename and reports ERROR_KEY_DELETED once the key is deleted. The access
// mask is fixed at open; writes through a handle without write rights give ERROR_ACCESS_DENIED.
// Paths are relative to the handle (or root), '\' separated; empty components are skipped, so
// "" opens the same key again. A handle may be used from any thread, one call at a time.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(RegistryKey&&) noexcept = default;
  RegistryKey& operator=(RegistryKey&&) noexcept = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() = default;

  // Opens the hive's root key. A write mask on a read-only hive gives ERROR_ACCESS_DENIED.
  static long OpenRoot(Hive hive, std::uint32_t access, RegistryKey& out);
  // Opens hive\path. Same as OpenRoot(...).OpenSubKey(path, ...).
  static long Open(Hive hive, std::string_view path, std::uint32_t access, RegistryKey& out);

  bool IsOpen() const { return store_ != nullptr; }
  explicit operator bool() const { return IsOpen(); }
  void Close();
  Hive GetHive() const { return hive_; }
  std::uint32_t Access() const { return access_; }

  // Opens an existing subkey (ERROR_FILE_NOT_FOUND when missing).
  long OpenSubKey(std::string_view path, std::uint32_t access, RegistryKey& out) const;
  // Opens or creates every missing key along the path (needs KEY_CREATE_SUB_KEY where a key
  // is created). created reports whether the last key was new. A key deeper than 512 levels
  // below the root is refused with ERROR_INVALID_PARAMETER, as on Windows.
  long CreateSubKey(std::string_view path, std::uint32_t access, RegistryKey& out,
                    bool* created = nullptr) const;
  // Deletes the subkey with its whole subtree, atomically. Empty path: ERROR_INVALID_PARAMETER.
  long DeleteSubKeyTree(std::string_view path) const;
  // Renames a subkey (path allowed) to newName (one name, no '\'). A target that exists,
  // compared without case, gives ERROR_ALREADY_EXISTS; changing only the case is allowed.
  long RenameSubKey(std::string_view path, std::string_view newName) const;

  // Windows query semantics: *size is the buffer size in, the data size out. data == nullptr
  // asks for type and size only. A buffer too small gives ERROR_MORE_DATA with the needed size
  // and leaves the buffer untouched. type may be nullptr.
  long QueryValue(std::string_view name, std::uint32_t* type, std::uint8_t* data,
                  std::uint32_t* size) const;
  // The whole value.
  long GetValue(std::string_view name, RegistryValue& out) const;
  long SetValue(std::string_view name, std::uint32_t type, std::span<const std::uint8_t> data) const;
  long DeleteValue(std::string_view name) const;

  // Sorted listings (folded order). Enumerating by index re-queries; prefer the lists.
  long GetSubKeyNames(std::vector<std::string>& names) const;
  long GetValues(std::vector<RegistryValue>& values) const;
  long GetValueNames(std::vector<std::string>& names) const;
  long EnumSubKey(std::uint32_t index, std::string& name) const;     // ERROR_NO_MORE_ITEMS past end
  long EnumValue(std::uint32_t index, RegistryValue& value) const;   // ERROR_NO_MORE_ITEMS past end
  long QueryInfo(RegistryKeyInfo& info) const;
  // The subkeys down to `depth` levels below this key (at most 512), each with its values, in
  // one consistent view (this thread's transaction on the hive, else a read transaction of its
  // own): each key followed by the keys below it, siblings in folded order, checked as the
  // listings are. Costs a few statements however many keys it holds, where opening and listing
  // key by key costs several per key. Needs KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS.
  long ReadSubtree(std::size_t depth, RegistrySubtree& tree) const;
  // The key's current full path below the root with stored case ("" for the root).
  long QueryPath(std::string& path) const;

 private:
  std::shared_ptr<HiveStore> store_;
  Hive hive_ = Hive::LocalMachine;
  std::int64_t id_ = 0;
  std::uint32_t access_ = 0;
  friend class HiveStore;
};

// Advances with every committed change of the hive, in any process. Cheap to read: a process
// may keep a parsed snapshot and re-read only when the figure moved. Inside a transaction of
// this thread it gives the figure of that transaction's view. Throws ERegistryException when
// the hive cannot be opened.
std::uint64_t RegistryChangeCounter(Hive hive);

// The change counter as a key for what this thread reads of the hive now: while it stays, so
// does what a read gives, and a value read under it may be kept and used again under it. None
// inside a write transaction of this thread (its writes leave the counter until it commits)
// and when the hive cannot be opened.
std::optional<std::uint64_t> RegistryReadStamp(Hive hive) noexcept;

// The hive's change counter read from its file beside the hive, without opening (or checking)
// the hive itself: for a process that only needs to know whether something it read before may
// have changed. False when that file is missing or unusable.
bool PeekRegistryChangeCounter(Hive hive, std::uint64_t& counter) noexcept;

// Blocks until the hive's change counter differs from `lastSeen`, `wakeFd` (when not -1) becomes
// readable, or `timeoutMs` passes (0xFFFFFFFF: no limit); returns the counter then. A commit of
// any process wakes it at once: every commit touches "<hive file>-changed", which waiters
// watch. Throws ERegistryException when the hive cannot be opened.
std::uint64_t WaitForRegistryChange(Hive hive, std::uint64_t lastSeen, std::uint32_t timeoutMs,
                                    int wakeFd = -1);

// Copies what the hives' write-ahead logs hold into the hive files, as far as other processes
// let it happen without waiting. Runs from ExitProcessNow, so that the hive file alone holds
// every committed setting.
void CheckpointRegistryHives() noexcept;

// Closes the hives' idle connections (those in use stay open). Runs at a normal exit and from
// ExitProcessNow: the last connection to a hive that closes copies the write-ahead log into
// the file and removes it and the shared memory, so a cleanly closed hive is its file alone.
void CloseRegistryHives() noexcept;

// ---------------------------------------------------------------------------------------------
// Access-denied seam (tests run as root, so file modes cannot deny anything). A hive marked
// read-only refuses write opens and write operations with ERROR_ACCESS_DENIED, and its write
// transactions begin as read transactions. Marks come from this call (this process) and from the
// environment variable QUOR_TEST_REGISTRY_READONLY ("HKLM", "HKCU" or "HKLM,HKCU"; every process,
// read at each check). A hive file the caller cannot write is read-only as well.
void SetRegistryHiveReadOnlyForTesting(Hive hive, bool readOnly);
bool IsRegistryHiveReadOnly(Hive hive);

// ---------------------------------------------------------------------------------------------
// Explicit transaction on one hive, bound to the creating thread.
//
// While it lives, every registry operation of this thread on this hive (handles, TRegistry,
// the change counter) runs inside it, on its own connection; other threads never join it.
// Read: one consistent view from construction on; writes inside it give ERROR_ACCESS_DENIED.
// Write: BEGIN IMMEDIATE (waits for other writers within the busy timeout), all or nothing.
// Commit() publishes it to every process; the destructor rolls back what was not committed.
// Nested transactions on the same thread and hive join the outer one: their Commit() does
// nothing, and a nested write transaction that ends without Commit() makes the outer one roll
// back (its Commit() then throws). A nested write inside an outer read transaction throws.
// Must be destroyed on the thread that created it.
class RegistryTransaction {
 public:
  enum class Mode { Read, Write };

  // Throws ERegistryException when the hive cannot be opened or stays busy past the timeout.
  RegistryTransaction(Hive hive, Mode mode);
  ~RegistryTransaction();
  RegistryTransaction(const RegistryTransaction&) = delete;
  RegistryTransaction& operator=(const RegistryTransaction&) = delete;

  // Throws ERegistryException when the commit fails (then everything is rolled back).
  void Commit();
  bool IsNested() const { return outer_ != nullptr; }
  // False when a read-only hive turned a write transaction into a read one.
  bool IsWritable() const;

  struct State;

 private:
  friend class RegistryMultiTransaction;
  std::shared_ptr<State> state_;
  RegistryTransaction* outer_ = nullptr;
  bool committed_ = false;
  Mode mode_;
};

// ---------------------------------------------------------------------------------------------
// Write transactions on several hives, committed all or nothing.
//
// Each hive gets a write transaction as RegistryTransaction begins it, in one fixed order of
// hives, and this thread's operations on a hive run inside its transaction. SQLite commits one
// file at a time, so Commit() commits the hives one after the other, the last one's commit
// deciding for all (registry_transaction.cpp): a hive committed before it keeps an intent until
// the pair is complete, and when the last one fails, or the process dies before it commits, the
// earlier hives' parts are rolled back, by Commit() itself or by the next process (or
// transaction) that opens such a hive. Not guaranteed: other processes may see an earlier hive's
// part while the commit is under way (a reader of that hive that begins a transaction then waits
// for the outcome), and a plain read outside a transaction in a process that opened the hive
// before sees a dead writer's part until someone settles it.
class RegistryMultiTransaction {
 public:
  // Duplicates are ignored. Throws ERegistryException as RegistryTransaction does, and when this
  // thread already has a transaction on one of the hives.
  explicit RegistryMultiTransaction(std::vector<Hive> hives);
  ~RegistryMultiTransaction();  // rolls back whatever was not committed
  RegistryMultiTransaction(const RegistryMultiTransaction&) = delete;
  RegistryMultiTransaction& operator=(const RegistryMultiTransaction&) = delete;

  // Throws ERegistryException naming the hive that failed; by then no hive holds the changes,
  // unless the text says which are undone only when that hive is next opened.
  void Commit();

  struct Part;

 private:
  std::vector<std::unique_ptr<Part>> parts_;
  bool committed_ = false;
};

// ---------------------------------------------------------------------------------------------
// The registry class of the programs (the platform's TRegistry).

QUOR_EXCEPTION_CLASS(ERegistryException, Exception);

enum class TRegDataType { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
  TRegDataType RegData = TRegDataType::rdUnknown;
  int DataSize = 0;
};

struct TRegKeyInfo {
  int NumSubKeys = 0;
  int MaxSubKeyLen = 0;
  int NumValues = 0;
  int MaxValueLen = 0;
  int MaxDataLen = 0;
};

TRegDataType DataTypeToRegData(std::uint32_t type);
std::uint32_t RegDataToDataType(TRegDataType data);

// Holds a root key and at most one open "current" key. Paths: a leading '\' starts at the root
// key, anything else is relative to the current key (or the root when none is open). Failed
// opens return false and leave the current key as it was; LastError() holds the code.
// Texts read and written are UTF-8. Dates and times are Delphi TDateTime doubles (days since
// 1899-12-30) stored as 8 binary bytes, as the platform stores them.
// Messages (ERegistryException):
//   "Fehler beim Holen der Daten für '%s'"  a value cannot be read (missing, too large, no access)
//   "Ungültiger Datentyp für '%s'"          the value has another type (or size) than asked
//   "Fehler beim Setzen der Daten für '%s'" a value cannot be written
//   "Erzeugung von Schlüssel %s misslungen" CreateKey failed
// A damaged or unreadable hive raises ERegistryException with the text naming the file from
// any operation, instead of looking like a missing key.
class TRegistry {
 public:
  TRegistry();                              // HKEY_CURRENT_USER, KEY_ALL_ACCESS
  explicit TRegistry(std::uint32_t access); // HKEY_CURRENT_USER
  ~TRegistry();
  TRegistry(const TRegistry&) = delete;
  TRegistry& operator=(const TRegistry&) = delete;

  Hive RootKey() const { return root_; }
  void SetRootKey(Hive root);               // closes the current key
  std::uint32_t Access() const { return access_; }
  void SetAccess(std::uint32_t access) { access_ = access; }
  const std::string& CurrentPath() const { return currentPath_; }
  bool HasCurrentKey() const { return current_.IsOpen(); }
  // The open current key (an unopened handle when none) for helpers that add operations.
  const RegistryKey& CurrentKey() const { return current_; }
  long LastError() const { return lastError_; }
  std::string LastErrorMsg() const { return RegistryErrorText(lastError_); }
  // Accepted for compatibility; outside a transaction every write is committed when it returns.
  bool LazyWrite = true;

  bool OpenKey(const std::string& key, bool canCreate);
  // Opens with KEY_READ (keeping the 64-bit view flag); on success Access() becomes that mask.
  bool OpenKeyReadOnly(const std::string& key);
  // Creates the key (relative or absolute) without opening it; raises when that fails.
  bool CreateKey(const std::string& key);
  void CloseKey();
  bool KeyExists(const std::string& key);
  // Deletes the key with all its subkeys; false when it cannot.
  bool DeleteKey(const std::string& key);
  bool ValueExists(const std::string& name);
  bool DeleteValue(const std::string& name);
  std::vector<std::string> GetKeyNames();   // empty without a current key
  std::vector<std::string> GetValueNames();
  void GetKeyNames(std::vector<std::string>& out) { out = GetKeyNames(); }
  void GetValueNames(std::vector<std::string>& out) { out = GetValueNames(); }
  bool HasSubKeys();
  bool GetKeyInfo(TRegKeyInfo& info);

  bool GetDataInfo(const std::string& name, TRegDataInfo& info);
  int GetDataSize(const std::string& name);          // -1 when the value is missing
  TRegDataType GetDataType(const std::string& name); // rdUnknown when missing

  // A missing value reads as "" (as the platform does); another type raises.
  std::string ReadString(const std::string& name);
  void WriteString(const std::string& name, const std::string& value);
  std::string ReadExpandString(const std::string& name);
  void WriteExpandString(const std::string& name, const std::string& value);
  std::vector<std::string> ReadMultiString(const std::string& name);  // missing: empty
  void WriteMultiString(const std::string& name, const std::vector<std::string>& value);
  // REG_DWORD of exactly 4 bytes; missing raises "Fehler beim Holen ...".
  std::int32_t ReadInteger(const std::string& name);
  void WriteInteger(const std::string& name, std::int32_t value);
  bool ReadBool(const std::string& name);
  void WriteBool(const std::string& name, bool value);
  double ReadFloat(const std::string& name);
  void WriteFloat(const std::string& name, double value);
  double ReadDateTime(const std::string& name);
  void WriteDateTime(const std::string& name, double value);
  double ReadDate(const std::string& name);
  void WriteDate(const std::string& name, double value);
  double ReadTime(const std::string& name);
  void WriteTime(const std::string& name, double value);
  // Copies a REG_BINARY (or non-standard typed) value into buffer; returns its size, 0 when
  // missing; raises "Ungültiger Datentyp" when the buffer is too small or the type differs.
  int ReadBinaryData(const std::string& name, void* buffer, int bufSize);
  std::vector<std::uint8_t> ReadBinaryData(const std::string& name);  // missing: empty
  void WriteBinaryData(const std::string& name, const void* buffer, int bufSize);

  // Raw access for helpers: query into buffer / write bytes of a type, through the result check
  // (LastError). QueryData returns the code; PutData raises "Fehler beim Setzen ...".
  long QueryData(const std::string& name, std::uint32_t* type, std::uint8_t* data,
                 std::uint32_t* size);
  void PutData(const std::string& name, std::uint32_t type, const void* data, std::size_t size);

  // The result check: remembers code as LastError(); true for ERROR_SUCCESS. A hive-level
  // failure (damaged, unreadable, busy) raises ERegistryException naming the file.
  bool CheckResult(long code);

 private:
  bool OpenRelative(const std::string& key, std::uint32_t access, bool canCreate,
                    RegistryKey& out, std::string& newPath);
  void ChangeKey(RegistryKey&& key, std::string path);
  std::vector<std::uint8_t> GetData(const std::string& name, std::uint32_t maxSize,
                                    std::uint32_t& type);
  [[noreturn]] void ReadError(const std::string& name);

  Hive root_ = HKEY_CURRENT_USER;
  std::uint32_t access_ = KEY_ALL_ACCESS;
  RegistryKey current_;
  std::string currentPath_;
  long lastError_ = ERROR_SUCCESS;
};

}  // namespace quor::plat
