// The registry's handle-level operations with Windows semantics (RegistryKey) and the names
// they take (case-folded, checked). The hive files are registry_hive's, transactions
// registry_transaction's.
#include "platform/registry.h"

#include "platform/casefold.h"
#include "platform/registry_hive.h"
#include "platform/system_error_text.h"
#include "platform/utf16.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quor::plat {

using namespace registry_detail;

// ---------------------------------------------------------------------------------------------
// Names.

// Folded name as UTF-16BE bytes: memcmp order equals unit order.
std::string registry_detail::FoldKey(std::u16string_view units) {
  std::string out(units.size() * 2, '\0');
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = FoldUpper(units[i]);
    out[2 * i] = static_cast<char>(u >> 8);
    out[2 * i + 1] = static_cast<char>(u & 0xFF);
  }
  return out;
}

std::span<const std::uint8_t> registry_detail::AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

long registry_detail::MakeName(std::string_view utf8, std::size_t maxUnits, bool isKey, Name& out) {
  std::u16string units;
  if (!Utf8ToUtf16(utf8, units)) return ERROR_INVALID_PARAMETER;
  if (units.size() > maxUnits) return ERROR_INVALID_PARAMETER;
  for (char16_t u : units) {
    if (u == 0) return ERROR_INVALID_PARAMETER;
    if (isKey && u == u'\\') return ERROR_INVALID_PARAMETER;
  }
  if (isKey && units.empty()) return ERROR_INVALID_PARAMETER;
  out.text = std::string(utf8);
  out.fold = FoldKey(units);
  return ERROR_SUCCESS;
}

namespace {
// Rows of keys or values read with the folded name they are filed under, checked as they come:
// a stored name that does not fold to that form, or forms that do not rise along a listing, are
// damage SQLite's checks cannot see (one changed byte of a name, or of the key a value belongs
// to), which would otherwise be shown as a name of the wrong row or under the wrong key.
class FiledRows {
 public:
  FiledRows(std::int64_t key, bool keys) : key_(key), keys_(keys) {}
  void Check(const std::string& name, std::span<const std::uint8_t> fold) {
    Name n;
    const bool sound = MakeName(name, keys_ ? kMaxKeyNameUnits : kMaxValueNameUnits, keys_, n) == ERROR_SUCCESS &&
                       std::ranges::equal(AsBytes(n.fold), fold) &&
                       (first_ || std::ranges::lexicographical_compare(last_, fold));
    if (!sound)
      throw SqliteError{SQLITE_CORRUPT, fmt::format("the {} named \"{}\" of key {} is not where its name files it",
                                                    keys_ ? "subkey" : "value", name, key_)};
    first_ = false;
    last_.assign(fold.begin(), fold.end());
  }

 private:
  std::int64_t key_;
  bool keys_;
  bool first_ = true;
  std::vector<std::uint8_t> last_;
};
}  // namespace

// Splits a '\' path into key names, skipping empty components.
long registry_detail::SplitPath(std::string_view path, std::vector<Name>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('\\', pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) {
      Name n;
      if (long rc = MakeName(path.substr(pos, end - pos), kMaxKeyNameUnits, true, n)) return rc;
      out.push_back(std::move(n));
    }
    pos = end + 1;
  }
  return ERROR_SUCCESS;
}

bool AccessWantsWrite(std::uint32_t access) {
  constexpr std::uint32_t kWriteRights =
      KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | KEY_DELETE | 0x00040000 /*WRITE_DAC*/ |
      0x00080000 /*WRITE_OWNER*/ | 0x10000000 /*GENERIC_ALL*/ | 0x40000000 /*GENERIC_WRITE*/;
  return (access & kWriteRights) != 0;
}

std::string RegistryErrorText(long code) {
  std::string text = code >= 0 ? SystemErrorText(static_cast<std::uint32_t>(code)) : std::string();
  return text.empty() ? fmt::format("Error {}.", code) : text;
}

std::string LastRegistryProblem() { return tlsProblem; }


int CompareRegistryNames(std::string_view a, std::string_view b) {
  std::string fa = FoldKey(Utf8ToUtf16Lossy(a));
  std::string fb = FoldKey(Utf8ToUtf16Lossy(b));
  int c = fa.compare(fb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// RegistryKey.

void RegistryKey::Close() {
  store_.reset();
  id_ = 0;
  access_ = 0;
}

long RegistryKey::OpenRoot(Hive hive, std::uint32_t access, RegistryKey& out) {
  out.Close();
  long err;
  auto store = HiveStore::Get(hive, err);
  if (!store) return err;
  if (AccessWantsWrite(access) && store->ReadOnly()) return store->DeniedReadOnly();
  return store->MakeHandle(kRootId, access, out);
}

long RegistryKey::Open(Hive hive, std::string_view path, std::uint32_t access, RegistryKey& out) {
  RegistryKey root;
  // The root itself is opened without rights; the subkey gets the ones asked for.
  if (long rc = OpenRoot(hive, 0, root)) {
    out.Close();
    return rc;
  }
  return root.OpenSubKey(path, access, out);
}

long RegistryKey::OpenSubKey(std::string_view path, std::uint32_t access, RegistryKey& out) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  std::vector<Name> names;
  if (long rc = SplitPath(path, names)) return rc;
  if (AccessWantsWrite(access) && store_->ReadOnly()) return store_->DeniedReadOnly();
  std::int64_t id = 0;
  long rc = store_->Run(HiveStore::Kind::Read,
                        [&](SqliteConnection& c) { return store_->Resolve(c, id_, names, id); });
  if (rc != ERROR_SUCCESS) return rc;
  auto store = store_;  // out may be *this
  return store->MakeHandle(id, access, out);
}

long RegistryKey::CreateSubKey(std::string_view path, std::uint32_t access, RegistryKey& out,
                               bool* created) const {
  if (created) *created = false;
  if (!store_) return ERROR_INVALID_HANDLE;
  std::vector<Name> names;
  if (long rc = SplitPath(path, names)) return rc;
  if (AccessWantsWrite(access) && store_->ReadOnly()) return store_->DeniedReadOnly();
  std::int64_t id = 0;
  long rc = store_->Run(HiveStore::Kind::Read,
                        [&](SqliteConnection& c) { return store_->Resolve(c, id_, names, id); });
  if (rc == ERROR_FILE_NOT_FOUND) {
    if (!(access_ & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    if (store_->ReadOnly()) return store_->DeniedReadOnly();
    bool made = false;
    rc = store_->Run(HiveStore::Kind::Write, [&](SqliteConnection& c) -> long {
      std::size_t depth = 0;
      for (std::int64_t at = id_; at != kRootId; ++depth) {
        SqliteStatement up(c, "SELECT parent FROM keys WHERE id=?");
        up.Bind(1, at);
        if (!up.Step()) return ERROR_KEY_DELETED;
        at = up.Int(0);
      }
      if (depth + names.size() > kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
      id = id_;
      for (const auto& n : names) {
        {
          SqliteStatement s(c, "SELECT id FROM keys WHERE parent=? AND fold=?");
          s.Bind(1, id).BindBlob(2, AsBytes(n.fold));
          if (s.Step()) {
            id = s.Int(0);
            continue;
          }
        }
        SqliteStatement ins(c, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
        ins.Bind(1, id).Bind(2, n.text).BindBlob(3, AsBytes(n.fold));
        ins.Step();
        id = sqlite3_last_insert_rowid(c.db());
        made = true;
      }
      return ERROR_SUCCESS;
    });
    if (rc == ERROR_SUCCESS && created) *created = made;
  }
  if (rc != ERROR_SUCCESS) return rc;
  auto store = store_;
  return store->MakeHandle(id, access, out);
}

long RegistryKey::DeleteSubKeyTree(std::string_view path) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  std::vector<Name> names;
  if (long rc = SplitPath(path, names)) return rc;
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  if (!AccessWantsWrite(access_)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Write, [&](SqliteConnection& c) -> long {
    std::int64_t id = 0;
    if (long rc = store_->Resolve(c, id_, names, id)) return rc;
    // UNION, not UNION ALL: a damaged parent field may close a cycle, which must end here.
    {
      SqliteStatement s(c,
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT keys.id FROM keys JOIN sub ON "
             "keys.parent=sub.id) SELECT 1 FROM sub WHERE id=1");
      if (s.Bind(1, id).Step())
        throw SqliteError{SQLITE_CORRUPT, fmt::format("the root key lies below key {}", id)};
    }
    {
      SqliteStatement s(c,
             "WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT keys.id FROM keys JOIN sub ON "
             "keys.parent=sub.id) DELETE FROM vals WHERE key IN sub");
      s.Bind(1, id).Step();
    }
    SqliteStatement s(c,
           "WITH RECURSIVE sub(id) AS (SELECT ? UNION SELECT keys.id FROM keys JOIN sub ON "
           "keys.parent=sub.id) DELETE FROM keys WHERE id IN sub");
    s.Bind(1, id).Step();
    return ERROR_SUCCESS;
  });
}

long RegistryKey::RenameSubKey(std::string_view path, std::string_view newName) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  std::vector<Name> names;
  if (long rc = SplitPath(path, names)) return rc;
  if (names.empty()) return ERROR_INVALID_PARAMETER;
  Name target;
  if (long rc = MakeName(newName, kMaxKeyNameUnits, true, target)) return rc;
  if (!AccessWantsWrite(access_)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Write, [&](SqliteConnection& c) -> long {
    std::int64_t id = 0;
    if (long rc = store_->Resolve(c, id_, names, id)) return rc;
    std::int64_t parent = 0;
    {
      SqliteStatement s(c, "SELECT parent FROM keys WHERE id=?");
      s.Bind(1, id);
      if (!s.Step()) return ERROR_FILE_NOT_FOUND;
      parent = s.Int(0);
    }
    {
      SqliteStatement s(c, "SELECT id FROM keys WHERE parent=? AND fold=?");
      s.Bind(1, parent).BindBlob(2, AsBytes(target.fold));
      if (s.Step() && s.Int(0) != id) return ERROR_ALREADY_EXISTS;
    }
    SqliteStatement s(c, "UPDATE keys SET name=?, fold=? WHERE id=?");
    s.Bind(1, target.text).BindBlob(2, AsBytes(target.fold)).Bind(3, id).Step();
    return ERROR_SUCCESS;
  });
}

long RegistryKey::QueryValue(std::string_view name, std::uint32_t* type, std::uint8_t* data,
                             std::uint32_t* size) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (data && !size) return ERROR_INVALID_PARAMETER;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  RegistryValue v;
  long rc = GetValue(name, v);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = v.type;
  auto needed = static_cast<std::uint32_t>(v.data.size());
  if (data) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed) std::memcpy(data, v.data.data(), needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

long RegistryKey::GetValue(std::string_view name, RegistryValue& out) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Name n;
  if (MakeName(name, kMaxValueNameUnits, false, n)) return ERROR_FILE_NOT_FOUND;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    SqliteStatement s(c, "SELECT name, type, data, fold FROM vals WHERE key=? AND fold=?");
    s.Bind(1, id_).BindBlob(2, AsBytes(n.fold));
    if (!s.Step()) return HiveStore::KeyAlive(c, id_) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    FiledRows(id_, false).Check(s.Text(0), s.BlobView(3));
    out.name = s.Text(0);
    out.type = static_cast<std::uint32_t>(s.Int(1));
    out.data = s.Blob(2);
    return ERROR_SUCCESS;
  });
}

long RegistryKey::SetValue(std::string_view name, std::uint32_t type,
                           std::span<const std::uint8_t> data) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Name n;
  if (long rc = MakeName(name, kMaxValueNameUnits, false, n)) return rc;
  return store_->Run(HiveStore::Kind::Write, [&](SqliteConnection& c) -> long {
    // One statement: a key deleted meanwhile gets nothing. An existing value keeps the case of
    // its name, as Windows does.
    SqliteStatement s(c,
           "INSERT INTO vals(key, fold, name, type, data) SELECT ?1, ?2, ?3, ?4, ?5 "
           "WHERE EXISTS(SELECT 1 FROM keys WHERE id=?1) "
           "ON CONFLICT(key, fold) DO UPDATE SET type=excluded.type, data=excluded.data");
    s.Bind(1, id_).BindBlob(2, AsBytes(n.fold)).Bind(3, n.text).Bind(4, type).BindBlob(5, data);
    s.Step();
    return sqlite3_changes(c.db()) ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  });
}

long RegistryKey::DeleteValue(std::string_view name) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  Name n;
  if (MakeName(name, kMaxValueNameUnits, false, n)) return ERROR_FILE_NOT_FOUND;
  return store_->Run(HiveStore::Kind::Write, [&](SqliteConnection& c) -> long {
    SqliteStatement s(c, "DELETE FROM vals WHERE key=? AND fold=?");
    s.Bind(1, id_).BindBlob(2, AsBytes(n.fold)).Step();
    if (sqlite3_changes(c.db()) == 0)
      return HiveStore::KeyAlive(c, id_) ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
    return ERROR_SUCCESS;
  });
}

namespace {
// One damaged field (a parent pointing back up the tree, an emptied name) passes SQLite's checks
// but would send every walk of the tree round a cycle: a listed subkey must be a proper child.
void CheckListedChild(std::int64_t parent, std::int64_t child) {
  if (child == kRootId)
    throw SqliteError{SQLITE_CORRUPT, fmt::format("the root key is listed as a subkey of key {}", parent)};
  if (child == parent) throw SqliteError{SQLITE_CORRUPT, fmt::format("key {} is listed as its own subkey", child)};
}

// The names `sql` (name, fold) selects for the live key `id` (its one parameter), in stored order.
long ReadNames(HiveStore& store, std::int64_t id, const char* sql, std::vector<std::string>& names) {
  return store.Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    if (!HiveStore::KeyAlive(c, id)) return ERROR_KEY_DELETED;
    SqliteStatement s(c, sql);
    s.Bind(1, id);
    FiledRows rows(id, false);
    while (s.Step()) {
      rows.Check(s.Text(0), s.BlobView(1));
      names.push_back(s.Text(0));
    }
    return ERROR_SUCCESS;
  });
}
}  // namespace

long RegistryKey::GetSubKeyNames(std::vector<std::string>& names) const {
  names.clear();
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    if (!HiveStore::KeyAlive(c, id_)) return ERROR_KEY_DELETED;
    SqliteStatement s(c, "SELECT name, id, fold FROM keys WHERE parent=? ORDER BY fold");
    s.Bind(1, id_);
    FiledRows rows(id_, true);
    while (s.Step()) {
      CheckListedChild(id_, s.Int(1));
      rows.Check(s.Text(0), s.BlobView(2));
      names.push_back(s.Text(0));
    }
    return ERROR_SUCCESS;
  });
}

long RegistryKey::GetValues(std::vector<RegistryValue>& values) const {
  values.clear();
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    if (!HiveStore::KeyAlive(c, id_)) return ERROR_KEY_DELETED;
    SqliteStatement s(c, "SELECT name, type, data, fold FROM vals WHERE key=? ORDER BY fold");
    s.Bind(1, id_);
    FiledRows rows(id_, false);
    while (s.Step()) {
      rows.Check(s.Text(0), s.BlobView(3));
      values.push_back(RegistryValue{s.Text(0), static_cast<std::uint32_t>(s.Int(1)), s.Blob(2)});
    }
    return ERROR_SUCCESS;
  });
}

long RegistryKey::GetValueNames(std::vector<std::string>& names) const {
  names.clear();
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return ReadNames(*store_, id_, "SELECT name, fold FROM vals WHERE key=? ORDER BY fold", names);
}

long RegistryKey::EnumSubKey(std::uint32_t index, std::string& name) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    SqliteStatement s(c, "SELECT name, id, fold FROM keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?");
    s.Bind(1, id_).Bind(2, index);
    if (!s.Step()) return HiveStore::KeyAlive(c, id_) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    CheckListedChild(id_, s.Int(1));
    FiledRows(id_, true).Check(s.Text(0), s.BlobView(2));
    name = s.Text(0);
    return ERROR_SUCCESS;
  });
}

long RegistryKey::EnumValue(std::uint32_t index, RegistryValue& value) const {
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    SqliteStatement s(c, "SELECT name, type, data, fold FROM vals WHERE key=? ORDER BY fold LIMIT 1 OFFSET ?");
    s.Bind(1, id_).Bind(2, index);
    if (!s.Step()) return HiveStore::KeyAlive(c, id_) ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
    FiledRows(id_, false).Check(s.Text(0), s.BlobView(3));
    value = RegistryValue{s.Text(0), static_cast<std::uint32_t>(s.Int(1)), s.Blob(2)};
    return ERROR_SUCCESS;
  });
}

long RegistryKey::QueryInfo(RegistryKeyInfo& info) const {
  info = RegistryKeyInfo{};
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    if (!HiveStore::KeyAlive(c, id_)) return ERROR_KEY_DELETED;
    {
      SqliteStatement s(c, "SELECT count(*), coalesce(max(length(fold)), 0) FROM keys WHERE parent=?");
      s.Bind(1, id_);
      if (s.Step()) {
        info.subKeys = static_cast<std::uint32_t>(s.Int(0));
        info.maxSubKeyLen = static_cast<std::uint32_t>(s.Int(1) / 2);
      }
    }
    SqliteStatement s(c,
           "SELECT count(*), coalesce(max(length(fold)), 0), coalesce(max(length(data)), 0) "
           "FROM vals WHERE key=?");
    s.Bind(1, id_);
    if (s.Step()) {
      info.values = static_cast<std::uint32_t>(s.Int(0));
      info.maxValueNameLen = static_cast<std::uint32_t>(s.Int(1) / 2);
      info.maxValueLen = static_cast<std::uint32_t>(s.Int(2));
    }
    return ERROR_SUCCESS;
  });
}

long RegistryKey::QueryPath(std::string& path) const {
  path.clear();
  if (!store_) return ERROR_INVALID_HANDLE;
  return store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    std::vector<std::string> parts;
    std::int64_t id = id_;
    while (id != kRootId) {
      SqliteStatement s(c, "SELECT parent, name FROM keys WHERE id=?");
      s.Bind(1, id);
      if (!s.Step()) return ERROR_KEY_DELETED;
      parts.push_back(s.Text(1));
      id = s.Int(0);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      if (!path.empty()) path += '\\';
      path += *it;
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace quor::plat
