// TRegistry: the registry class of the programs, on top of the handle-level registry.
#include "platform/registry.h"
#include "platform/registry_texts.h"

#include <cstring>

namespace quor::plat {

namespace {

// An empty key counts as relative, so it addresses the current key, or the root when no key is
// open.
bool IsRelative(const std::string& key) { return key.empty() || key[0] != '\\'; }

// Codes that say the hive itself is unusable rather than that a key or value is missing.
bool IsHiveFailure(long code) {
  // CheckResult throws for these codes. Anything else, such as a missing key or denied access,
  // goes back to the caller as a plain false.
  return code == ERROR_BADDB || code == ERROR_REGISTRY_IO_FAILED || code == ERROR_BUSY ||
         code == ERROR_DISK_FULL;
}

}  // namespace

// REG_MULTI_SZ has no counterpart here and becomes rdUnknown. ReadMultiString therefore tests the
// raw type itself, and ReadBinaryData accepts rdUnknown next to rdBinary.
TRegDataType DataTypeToRegData(std::uint32_t type) {
  switch (type) {
    case REG_SZ: return TRegDataType::rdString;
    case REG_EXPAND_SZ: return TRegDataType::rdExpandString;
    case REG_DWORD: return TRegDataType::rdInteger;
    case REG_BINARY: return TRegDataType::rdBinary;
    default: return TRegDataType::rdUnknown;
  }
}

// Not a full inverse of DataTypeToRegData: a REG_MULTI_SZ turned into rdUnknown comes back as
// REG_NONE.
std::uint32_t RegDataToDataType(TRegDataType data) {
  switch (data) {
    case TRegDataType::rdString: return REG_SZ;
    case TRegDataType::rdExpandString: return REG_EXPAND_SZ;
    case TRegDataType::rdInteger: return REG_DWORD;
    case TRegDataType::rdBinary: return REG_BINARY;
    default: return REG_NONE;
  }
}

TRegistry::TRegistry() = default;
TRegistry::TRegistry(std::uint32_t access) : access_(access) {}
TRegistry::~TRegistry() { CloseKey(); }

// The current key belongs to the old root, so moving to another root closes it. Setting the same
// root again keeps it open.
void TRegistry::SetRootKey(Hive root) {
  if (root_ == root) return;
  root_ = root;
  CloseKey();
}

// Results of the registry calls pass through here. The code is stored before the throw, so
// lastError_ is set even when an exception leaves this method, and a later success overwrites it.
bool TRegistry::CheckResult(long code) {
  lastError_ = code;
  if (IsHiveFailure(code)) {
    std::string problem = LastRegistryProblem();
    ERegistryException::RaiseException(problem.empty() ? RegistryErrorText(code) : problem);
  }
  return code == ERROR_SUCCESS;
}

// Handle and path are cleared together, because OpenRelative builds new paths from currentPath_.
// Afterwards relative keys start at the root.
void TRegistry::CloseKey() {
  current_.Close();
  currentPath_.clear();
}

// Call this only once the new key is open: the old one is closed first and cannot be restored. key
// must not be current_ itself, which CloseKey would close before the move.
void TRegistry::ChangeKey(RegistryKey&& key, std::string path) {
  CloseKey();
  current_ = std::move(key);
  currentPath_ = std::move(path);
}

// Opens key relative to the current key, or from the root when it starts with '\' or no key is
// open; newPath is the current path the opened key would have.
bool TRegistry::OpenRelative(const std::string& key, std::uint32_t access, bool canCreate,
                             RegistryKey& out, std::string& newPath) {
  bool relative = IsRelative(key);
  // Only one leading backslash is removed: "\A\B" becomes "A\B" and is looked up from the root
  // even while a key is open.
  std::string sub = relative ? key : key.substr(1);
  bool fromCurrent = relative && current_.IsOpen();
  long rc;
  if (fromCurrent) {
    rc = (canCreate && !sub.empty()) ? current_.CreateSubKey(sub, access, out)
                                     : current_.OpenSubKey(sub, access, out);
  } else {
    // This handle asks for no rights of its own. It is just the starting point for the sub-key,
    // which is opened with the caller's access.
    RegistryKey root;
    rc = RegistryKey::OpenRoot(root_, 0, root);
    if (rc == ERROR_SUCCESS) {
      // Creating below the root needs the right to create there, as on a predefined key.
      if (canCreate && !sub.empty()) {
        RegistryKey creator;
        rc = RegistryKey::OpenRoot(root_, KEY_CREATE_SUB_KEY, creator);
        if (rc == ERROR_SUCCESS) rc = creator.CreateSubKey(sub, access, out);
      } else {
        rc = root.OpenSubKey(sub, access, out);
      }
    }
  }
  // out and newPath mean something only when this returns true; on false newPath is left
  // untouched.
  if (!CheckResult(rc)) return false;
  // With "Software\A" current, key "B" gives "Software\A\B", while "\B" gives "B".
  newPath = fromCurrent && !currentPath_.empty() ? currentPath_ + "\\" + sub : sub;
  return true;
}

// The new key is opened into locals while the current one stays open, since a relative key is
// resolved through it. If opening fails or throws, the current key and its path remain as they
// were.
bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
  RegistryKey k;
  std::string path;
  if (!OpenRelative(key, access_, canCreate, k, path)) return false;
  ChangeKey(std::move(k), std::move(path));
  return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
  std::uint32_t wow = access_ & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  RegistryKey k;
  std::string path;
  if (!OpenRelative(key, KEY_READ | wow, false, k, path)) return false;
  // The reduced access stays with the object, so later OpenKey and CreateKey calls ask for read
  // access too. The 32/64-bit view flags are kept, and a failed open changes nothing.
  access_ = KEY_READ | wow;
  ChangeKey(std::move(k), std::move(path));
  return true;
}

// The current key does not move: the created key's handle is local and dropped on return. Unlike
// OpenKey, a refusal throws, so false is never returned.
bool TRegistry::CreateKey(const std::string& key) {
  RegistryKey k;
  std::string path;
  if (!OpenRelative(key, access_, true, k, path))
    ERegistryException::RaiseException(fmt::runtime(kRegCreateKeyFailed), key);
  return true;
}

// Asks for reading rights only, whatever access_ holds. False means the key could not be opened,
// which includes denied access as well as absence.
bool TRegistry::KeyExists(const std::string& key) {
  std::uint32_t wow = access_ & (KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  RegistryKey k;
  std::string path;
  return OpenRelative(key, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | 0x00020000 | wow, false, k,
                      path);
}

// Addresses the key as OpenRelative does, but deletes through the handle above it. The current key
// and path are not reset, even when the current key lies inside the deleted tree.
bool TRegistry::DeleteKey(const std::string& key) {
  bool relative = IsRelative(key);
  std::string sub = relative ? key : key.substr(1);
  if (relative && current_.IsOpen()) return CheckResult(current_.DeleteSubKeyTree(sub));
  RegistryKey root;
  long rc = RegistryKey::OpenRoot(root_, KEY_DELETE, root);
  if (rc == ERROR_SUCCESS) rc = root.DeleteSubKeyTree(sub);
  return CheckResult(rc);
}

bool TRegistry::ValueExists(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info);
}

bool TRegistry::DeleteValue(const std::string& name) {
  return CheckResult(current_.DeleteValue(name));
}

std::vector<std::string> TRegistry::GetKeyNames() {
  std::vector<std::string> names;
  // The result is dropped on purpose of the signature: only lastError_ tells a refused listing
  // from a key without sub-keys.
  CheckResult(current_.GetSubKeyNames(names));
  return names;
}

std::vector<std::string> TRegistry::GetValueNames() {
  std::vector<std::string> names;
  CheckResult(current_.GetValueNames(names));
  return names;
}

bool TRegistry::GetKeyInfo(TRegKeyInfo& info) {
  // Cleared first, so a failed call leaves zeros instead of the counts of an earlier key.
  info = TRegKeyInfo{};
  RegistryKeyInfo ki;
  if (!CheckResult(current_.QueryInfo(ki))) return false;
  info.NumSubKeys = static_cast<int>(ki.subKeys);
  info.MaxSubKeyLen = static_cast<int>(ki.maxSubKeyLen);
  info.NumValues = static_cast<int>(ki.values);
  info.MaxValueLen = static_cast<int>(ki.maxValueNameLen);
  info.MaxDataLen = static_cast<int>(ki.maxValueLen);
  return true;
}

bool TRegistry::HasSubKeys() {
  TRegKeyInfo info;
  return GetKeyInfo(info) && info.NumSubKeys > 0;
}

bool TRegistry::GetDataInfo(const std::string& name, TRegDataInfo& info) {
  info = TRegDataInfo{};
  std::uint32_t type = REG_NONE, size = 0;
  // The null data pointer asks for type and size alone, without copying the value.
  if (!CheckResult(current_.QueryValue(name, &type, nullptr, &size))) return false;
  info.RegData = DataTypeToRegData(type);
  info.DataSize = static_cast<int>(size);
  return true;
}

// -1 marks a value that cannot be queried, while 0 is a value that exists and is empty.
int TRegistry::GetDataSize(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const std::string& name) {
  TRegDataInfo info;
  return GetDataInfo(name, info) ? info.RegData : TRegDataType::rdUnknown;
}

// Hands back the raw code for the caller to judge, after CheckResult has recorded it and thrown
// for an unusable hive.
long TRegistry::QueryData(const std::string& name, std::uint32_t* type, std::uint8_t* data,
                          std::uint32_t* size) {
  long rc = current_.QueryValue(name, type, data, size);
  CheckResult(rc);
  return rc;
}

// The Write methods all end here. They return nothing, so a refused write has to surface as an
// exception.
void TRegistry::PutData(const std::string& name, std::uint32_t type, const void* data,
                        std::size_t size) {
  auto* p = static_cast<const std::uint8_t*>(data);
  if (!CheckResult(current_.SetValue(name, type, std::span<const std::uint8_t>(p, size))))
    ERegistryException::RaiseException(fmt::runtime(kRegSetDataFailed), name);
}

std::vector<std::uint8_t> TRegistry::GetData(const std::string& name, std::uint32_t maxSize,
                                             std::uint32_t& type) {
  std::vector<std::uint8_t> buf(maxSize);
  // Goes in as the buffer's capacity and comes back as the value's length: with maxSize 8 and 3
  // stored bytes, the result is cut to 3. A missing value throws here, whereas ReadString gives
  // empty text.
  std::uint32_t size = maxSize;
  if (QueryData(name, &type, buf.data(), &size) != ERROR_SUCCESS)
    ERegistryException::RaiseException(fmt::runtime(kRegGetDataFailed), name);
  buf.resize(size);
  return buf;
}

// Callers go on to decode straight after this call, so it must not return.
void TRegistry::ReadError(const std::string& name) {
  ERegistryException::RaiseException(fmt::runtime(kRegInvalidType), name);
}

std::string TRegistry::ReadString(const std::string& name) {
  RegistryValue v;
  // A value that cannot be queried reads as empty text, as the platform's class does.
  if (!CheckResult(current_.GetValue(name, v)) || v.data.empty()) return {};
  // Empty data has already returned by now, so an empty value of another type reads as empty text
  // and raises nothing.
  if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) ReadError(name);
  return DecodeRegString(v.data);
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
  auto bytes = EncodeRegString(value);
  PutData(name, REG_SZ, bytes.data(), bytes.size());
}

// Nothing is expanded here: the stored text is returned just as ReadString returns it.
std::string TRegistry::ReadExpandString(const std::string& name) { return ReadString(name); }

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
  auto bytes = EncodeRegString(value);
  PutData(name, REG_EXPAND_SZ, bytes.data(), bytes.size());
}

std::vector<std::string> TRegistry::ReadMultiString(const std::string& name) {
  RegistryValue v;
  if (!CheckResult(current_.GetValue(name, v)) || v.data.empty()) return {};
  if (v.type != REG_MULTI_SZ) ReadError(name);
  return DecodeRegMultiString(v.data);
}

void TRegistry::WriteMultiString(const std::string& name, const std::vector<std::string>& value) {
  auto bytes = EncodeRegMultiString(value);
  PutData(name, REG_MULTI_SZ, bytes.data(), bytes.size());
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
  std::uint32_t type = REG_NONE;
  auto data = GetData(name, 4, type);
  // Tested before the length, so a short value of another type is reported as a wrong type and not
  // as unreadable.
  if (type != REG_DWORD) ReadError(name);
  // A DWORD shorter than 4 bytes would leave bytes undefined: report it as unreadable.
  if (data.size() != 4) ERegistryException::RaiseException(fmt::runtime(kRegGetDataFailed), name);
  // The lowest byte comes first: 01 02 00 00 gives 513. The last byte is widened to unsigned
  // before the shift, because a byte of 0x80 or more shifted by 24 does not fit a signed int. FF
  // FF FF FF ends up as -1.
  std::uint32_t v = data[0] | (data[1] << 8) | (data[2] << 16) | (std::uint32_t(data[3]) << 24);
  return static_cast<std::int32_t>(v);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
  auto bytes = EncodeRegDword(static_cast<std::uint32_t>(value));
  PutData(name, REG_DWORD, bytes.data(), bytes.size());
}

// Any non-zero integer is true. A missing value throws and does not read as false.
bool TRegistry::ReadBool(const std::string& name) { return ReadInteger(name) != 0; }
void TRegistry::WriteBool(const std::string& name, bool value) { WriteInteger(name, value ? 1 : 0); }

double TRegistry::ReadFloat(const std::string& name) {
  std::uint32_t type = REG_NONE;
  auto data = GetData(name, sizeof(double), type);
  // A wrong length is reported as a wrong type here, unlike in ReadInteger.
  if (data.size() != sizeof(double) || type != REG_BINARY) ReadError(name);
  double v;
  std::memcpy(&v, data.data(), sizeof v);
  return v;
}

void TRegistry::WriteFloat(const std::string& name, double value) {
  // The double's bytes are stored in the machine's own order, and ReadFloat copies them back
  // unchanged.
  PutData(name, REG_BINARY, &value, sizeof value);
}

// Date and time values share WriteFloat's 8-byte form, so each of these readers accepts what any
// of the writers stored. ReadDate and ReadTime do not cut off the other part.
double TRegistry::ReadDateTime(const std::string& name) { return ReadFloat(name); }
void TRegistry::WriteDateTime(const std::string& name, double value) { WriteFloat(name, value); }
double TRegistry::ReadDate(const std::string& name) { return ReadFloat(name); }
void TRegistry::WriteDate(const std::string& name, double value) { WriteFloat(name, value); }
double TRegistry::ReadTime(const std::string& name) { return ReadFloat(name); }
void TRegistry::WriteTime(const std::string& name, double value) { WriteFloat(name, value); }

int TRegistry::ReadBinaryData(const std::string& name, void* buffer, int bufSize) {
  TRegDataInfo info;
  if (!GetDataInfo(name, info)) return 0;
  bool binaryLike = info.RegData == TRegDataType::rdBinary || info.RegData == TRegDataType::rdUnknown;
  // Checked before anything is copied, so a 6-byte value with a bufSize of 4 raises and leaves the
  // buffer untouched. A missing value has already returned 0, the same as an empty one.
  if (!binaryLike || info.DataSize > bufSize) ReadError(name);
  std::uint32_t type = REG_NONE;
  auto data = GetData(name, static_cast<std::uint32_t>(std::max(bufSize, 0)), type);
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  // The count comes from the second query, which did the copying, and not from info.DataSize.
  return static_cast<int>(data.size());
}

std::vector<std::uint8_t> TRegistry::ReadBinaryData(const std::string& name) {
  RegistryValue v;
  if (!CheckResult(current_.GetValue(name, v))) return {};
  auto rd = DataTypeToRegData(v.type);
  // Strings and integers raise; types without a TRegDataType of their own, such as REG_MULTI_SZ,
  // are returned as raw bytes.
  if (rd != TRegDataType::rdBinary && rd != TRegDataType::rdUnknown) ReadError(name);
  return v.data;
}

void TRegistry::WriteBinaryData(const std::string& name, const void* buffer, int bufSize) {
  // A negative size writes an empty value; cast directly, -1 would become the largest size_t.
  PutData(name, REG_BINARY, buffer, static_cast<std::size_t>(std::max(bufSize, 0)));
}

}  // namespace quor::plat
