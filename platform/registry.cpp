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
#include <cstdint>
#include <cstring>
#include <optional>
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

namespace {

// The units of a name the registry takes (valid UTF-8, not too long, no NUL; a key's name not
// empty and without '\\'); `units` is reused, so checking a listing's names allocates nothing.
bool NameUnits(std::string_view utf8, std::size_t maxUnits, bool isKey, std::u16string& units) {
  if (!Utf8ToUtf16(utf8, units)) return false;
  if (units.size() > maxUnits) return false;
  for (char16_t u : units) {
    if (u == 0) return false;
    if (isKey && u == u'\\') return false;
  }
  return !(isKey && units.empty());
}

}  // namespace

long registry_detail::MakeName(std::string_view utf8, std::size_t maxUnits, bool isKey, Name& out) {
  std::u16string units;
  if (!NameUnits(utf8, maxUnits, isKey, units)) return ERROR_INVALID_PARAMETER;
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
  void Check(std::string_view name, std::span<const std::uint8_t> fold) {
    CheckFiled(name, fold);
    if (!first_ && !std::ranges::lexicographical_compare(last_, fold)) Damage(name);
    first_ = false;
    last_.assign(fold.begin(), fold.end());
  }
  // Only that the name is filed as `fold`, for rows whose order is checked otherwise.
  void CheckFiled(std::string_view name, std::span<const std::uint8_t> fold) {
    std::optional<bool> filed = AsciiFiled(name, fold);
    if (!filed) filed = NameUnits(name, keys_ ? kMaxKeyNameUnits : kMaxValueNameUnits, keys_, units_) && FoldsTo(fold);
    if (!*filed) Damage(name);
  }
  [[noreturn]] void Damage(std::string_view name) const {
    throw SqliteError{SQLITE_CORRUPT, fmt::format("the {} named \"{}\" of key {} is not where its name files it",
                                                  keys_ ? "subkey" : "value", name, key_)};
  }
  // The same rows, now of another key.
  void NextKey(std::int64_t key) {
    key_ = key;
    first_ = true;
  }

 private:
  // For a name of ASCII letters alone, whether it is a name the registry takes and files as
  // `fold`, without converting it; nothing for another name. ASCII folds to its upper case.
  std::optional<bool> AsciiFiled(std::string_view name, std::span<const std::uint8_t> fold) const {
    if (name.size() > kMaxKeyNameUnits) return std::nullopt;  // the limits are the full check's
    if (fold.size() != name.size() * 2) {
      for (char ch : name)
        if (static_cast<unsigned char>(ch) >= 0x80) return std::nullopt;
      return false;
    }
    bool filed = !(keys_ && name.empty());
    for (std::size_t i = 0; i < name.size(); ++i) {
      const auto ch = static_cast<unsigned char>(name[i]);
      if (ch >= 0x80) return std::nullopt;
      const auto upper = static_cast<std::uint8_t>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
      filed = filed && ch != 0 && !(keys_ && ch == '\\') && fold[2 * i] == 0 && fold[2 * i + 1] == upper;
    }
    return filed;
  }
  // Whether units_ fold to `fold` (FoldKey's form, compared in place).
  bool FoldsTo(std::span<const std::uint8_t> fold) const {
    if (fold.size() != units_.size() * 2) return false;
    for (std::size_t i = 0; i < units_.size(); ++i) {
      const char16_t u = FoldUpper(units_[i]);
      if (fold[2 * i] != static_cast<std::uint8_t>(u >> 8) || fold[2 * i + 1] != static_cast<std::uint8_t>(u & 0xFF))
        return false;
    }
    return true;
  }

  std::int64_t key_;
  bool keys_;
  bool first_ = true;
  std::vector<std::uint8_t> last_;
  std::u16string units_;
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
      rows.Check(s.TextView(0), s.BlobView(1));
      names.emplace_back(s.TextView(0));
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
      rows.Check(s.TextView(0), s.BlobView(2));
      names.emplace_back(s.TextView(0));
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
      rows.Check(s.TextView(0), s.BlobView(3));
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

namespace {

// A key of a subtree as the listings give it, before it takes its place in the order.
struct SubtreeRow {
  std::int64_t id;
  std::int64_t parent;
  std::uint64_t foldHash;  // of the folded name the index of keys files it under
  std::uint32_t nameAt = 0;
  std::uint32_t nameSize = 0;
  std::uint32_t firstValue = 0;
  std::uint32_t valueCount = 0;
};

// Rows by the key they list subkeys of.
struct ParentOrder {
  bool operator()(const SubtreeRow& r, std::int64_t id) const { return r.parent < id; }
  bool operator()(std::int64_t id, const SubtreeRow& r) const { return id < r.parent; }
};

std::uint64_t HashOf(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Ids closer than this are read as one range: stepping over the rows of the keys between them
// costs less than a search per key.
constexpr std::int64_t kRangeGap = 64;

// Runs `sql`, whose rows come in rising order of their first column (a key id) between its two
// parameters, over the runs of the rising `ids`, and hands take(row's index in ids, statement)
// each row of one of `ids`; the rows of other keys are stepped over. Each read is a range of
// the table or index in its own order: no search per key, no sorting.
template <typename F>
void ForEachRowOf(SqliteConnection& c, const char* sql, std::span<const std::int64_t> ids, F&& take) {
  for (std::size_t first = 0; first < ids.size();) {
    std::size_t last = first;
    while (last + 1 < ids.size() && ids[last + 1] - ids[last] <= kRangeGap) ++last;
    SqliteStatement s(c, sql);
    s.Bind(1, ids[first]).Bind(2, ids[last]);
    std::size_t next = first;
    while (s.Step()) {
      const std::int64_t id = s.Int(0);
      while (next < last && ids[next] < id) ++next;
      if (ids[next] == id) take(next, s);
    }
    first = last + 1;
  }
}

constexpr std::size_t kValuesPerKeyRoom = 16;
constexpr std::size_t kBytesPerKeyRoom = 64;    // its name
constexpr std::size_t kBytesPerValueRoom = 48;  // name and data

// Offsets within the buffer are 32 bits: a subtree beyond that is refused, not cut.
std::uint32_t AppendTo(std::vector<char>& bytes, std::span<const char> text) {
  if (bytes.size() + text.size() > UINT32_MAX)
    throw SqliteError{SQLITE_TOOBIG, "the subtree read at once holds more than 4 GiB"};
  const auto at = static_cast<std::uint32_t>(bytes.size());
  bytes.insert(bytes.end(), text.begin(), text.end());
  return at;
}

// The keys below `root` down to `depth` levels, level by level from the index of keys: each
// key's subkeys in folded order, checked as a listing is (rising; the names follow). A damaged
// parent field that closes a cycle shows as the key read listed below itself, and the depth
// bounds it.
std::vector<SubtreeRow> ListSubtreeKeys(SqliteConnection& c, std::int64_t root, std::size_t depth) {
  std::vector<SubtreeRow> rows;
  std::vector<std::int64_t> level{root};
  for (std::size_t d = 1; d <= depth && !level.empty(); ++d) {
    const std::size_t from = rows.size();
    std::int64_t listed = 0;  // the key whose subkeys came last
    std::vector<std::uint8_t> lastFold;
    ForEachRowOf(c, "SELECT parent, id, fold FROM keys WHERE parent BETWEEN ? AND ? ORDER BY parent, fold", level,
                 [&](std::size_t, SqliteStatement& s) {
                   const std::int64_t parent = s.Int(0), id = s.Int(1);
                   const auto fold = s.BlobView(2);
                   CheckListedChild(parent, id);
                   if (id == root) throw SqliteError{SQLITE_CORRUPT, fmt::format("key {} is listed below itself", id)};
                   if (parent == listed && !std::ranges::lexicographical_compare(lastFold, fold))
                     throw SqliteError{SQLITE_CORRUPT, fmt::format("the subkeys of key {} are out of order", parent)};
                   listed = parent;
                   lastFold.assign(fold.begin(), fold.end());
                   rows.push_back(SubtreeRow{id, parent, HashOf(fold)});
                 });
    level.clear();
    for (std::size_t i = from; i < rows.size(); ++i) level.push_back(rows[i].id);
    std::sort(level.begin(), level.end());
  }
  return rows;
}

// The rows by id (`ids` rising, `byId` pairing each with its row): names and values come in
// the order of their keys' ids.
void SortById(const std::vector<SubtreeRow>& rows, std::int64_t root, std::vector<std::pair<std::int64_t, std::size_t>>& byId,
              std::vector<std::int64_t>& ids) {
  byId.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) byId[i] = {rows[i].id, i};
  std::sort(byId.begin(), byId.end());
  ids.resize(byId.size());
  for (std::size_t i = 0; i < byId.size(); ++i) {
    ids[i] = byId[i].first;
    if (i > 0 && ids[i] == ids[i - 1])
      throw SqliteError{SQLITE_CORRUPT, fmt::format("key {} is listed twice below key {}", ids[i], root)};
  }
}

// Each key's name into `bytes`, checked to be filed under the folded form its key is listed by.
void NameSubtreeKeys(SqliteConnection& c, std::int64_t root, std::vector<SubtreeRow>& rows,
                     const std::vector<std::pair<std::int64_t, std::size_t>>& byId, const std::vector<std::int64_t>& ids,
                     std::vector<char>& bytes) {
  FiledRows filed(root, true);
  std::size_t named = 0;
  ForEachRowOf(c, "SELECT id, name, fold FROM keys WHERE id BETWEEN ? AND ? ORDER BY id", ids,
               [&](std::size_t i, SqliteStatement& s) {
                 SubtreeRow& row = rows[byId[i].second];
                 const std::string_view name = s.TextView(1);
                 const auto fold = s.BlobView(2);
                 filed.NextKey(row.parent);
                 filed.CheckFiled(name, fold);
                 if (HashOf(fold) != row.foldHash) filed.Damage(name);
                 row.nameAt = AppendTo(bytes, name);
                 row.nameSize = static_cast<std::uint32_t>(name.size());
                 ++named;
               });
  if (named != rows.size())
    throw SqliteError{SQLITE_CORRUPT, fmt::format("the index of keys lists keys below key {} that are missing", root)};
}

// Each key's values, in folded name order, into `values` and `bytes`.
void ReadSubtreeValues(SqliteConnection& c, std::int64_t root, std::vector<SubtreeRow>& rows,
                       const std::vector<std::pair<std::int64_t, std::size_t>>& byId, const std::vector<std::int64_t>& ids,
                       std::vector<RegistrySubtree::Value>& values, std::vector<char>& bytes) {
  FiledRows filed(root, false);
  SubtreeRow* row = nullptr;
  ForEachRowOf(c, "SELECT key, name, type, data, fold FROM vals WHERE key BETWEEN ? AND ? ORDER BY key, fold", ids,
               [&](std::size_t i, SqliteStatement& s) {
                 if (row != &rows[byId[i].second]) {
                   row = &rows[byId[i].second];
                   row->firstValue = static_cast<std::uint32_t>(values.size());
                   filed.NextKey(row->id);
                 }
                 const std::string_view name = s.TextView(1);
                 filed.Check(name, s.BlobView(4));
                 const auto data = s.BlobView(3);
                 const std::uint32_t at = AppendTo(bytes, name);
                 AppendTo(bytes, std::span<const char>(reinterpret_cast<const char*>(data.data()), data.size()));
                 values.push_back(RegistrySubtree::Value{at, static_cast<std::uint32_t>(name.size()),
                                                         static_cast<std::uint32_t>(data.size()),
                                                         static_cast<std::uint32_t>(s.Int(2))});
                 ++row->valueCount;
               });
}

// Each key followed by the keys below it, into `keys` (the tree's records, made of depth, name
// and values). Each level came in order of parent and name, so a sort by parent that keeps that
// order groups each key's subkeys in their order.
template <typename Keys>
void OrderSubtreeKeys(std::vector<SubtreeRow>& rows, std::int64_t root, Keys& keys) {
  std::stable_sort(rows.begin(), rows.end(), [](const SubtreeRow& a, const SubtreeRow& b) { return a.parent < b.parent; });
  keys.reserve(rows.size());
  std::vector<std::pair<std::size_t, std::uint32_t>> pending;  // rows whose subtree comes next, and their depth
  const auto push = [&](std::int64_t id, std::uint32_t level) {
    const auto below = std::equal_range(rows.begin(), rows.end(), id, ParentOrder{});
    for (auto it = below.second; it != below.first;) pending.emplace_back(static_cast<std::size_t>(--it - rows.begin()), level);
  };
  push(root, 1);
  while (!pending.empty()) {
    const auto [at, level] = pending.back();
    pending.pop_back();
    const SubtreeRow& r = rows[at];
    keys.push_back({level, r.nameAt, r.nameSize, r.firstValue, r.valueCount});
    push(r.id, level + 1);
  }
}

}  // namespace

long RegistryKey::ReadSubtree(std::size_t depth, RegistrySubtree& tree) const {
  tree = RegistrySubtree();
  if (!store_) return ERROR_INVALID_HANDLE;
  if (!(access_ & KEY_QUERY_VALUE) || !(access_ & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  depth = std::min(depth, kMaxKeyDepth);
  const long rc = store_->Run(HiveStore::Kind::Read, [&](SqliteConnection& c) -> long {
    // Several statements, one view: without this thread's transaction, a read one of their own
    // (the connection goes back to the pool, which ends it).
    if (!ActiveTxn(store_.get())) store_->Begin(c, false);
    if (!HiveStore::KeyAlive(c, id_)) return ERROR_KEY_DELETED;
    std::vector<SubtreeRow> rows = ListSubtreeKeys(c, id_, depth);
    std::vector<std::pair<std::int64_t, std::size_t>> byId;
    std::vector<std::int64_t> ids;
    SortById(rows, id_, byId, ids);
    // Room a store's settings keys rarely outgrow: growing by copies would write (and fault in)
    // about twice what the buffers end up holding. Room not used is never touched.
    tree.values_.reserve(rows.size() * kValuesPerKeyRoom);
    tree.bytes_.reserve(rows.size() * kBytesPerKeyRoom + tree.values_.capacity() * kBytesPerValueRoom);
    NameSubtreeKeys(c, id_, rows, byId, ids, tree.bytes_);
    ReadSubtreeValues(c, id_, rows, byId, ids, tree.values_, tree.bytes_);
    OrderSubtreeKeys(rows, id_, tree.keys_);
    return ERROR_SUCCESS;
  });
  if (rc != ERROR_SUCCESS) tree = RegistrySubtree();
  return rc;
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
