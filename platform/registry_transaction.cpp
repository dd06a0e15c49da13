// Registry transactions: one hive's operations seen and committed together (nested ones join
// the outer one of the same hive and thread), and several hives committed all or nothing.
//
// Several hives: SQLite commits one file at a time (its commit over attached files is atomic
// only outside WAL mode), so the last hive's commit is the pair's commit point. Each hive but
// the last commits, with its changes, an intent: the commit point's hive (its file within the
// store, so that a copy, a moved store or a restored backup settles against itself) and what
// undoes its changes. The last commits a mark of the same id with its changes. Once all have committed,
// the intents go, then the mark. Whoever finds an intent (SettlePairs: the first opening of the
// hive in a process, every transaction's beginning) takes the hive's and then the commit point's
// write lock, so a writer still alive finishes first, and completes the pair (drops the intent)
// when the mark is there, else rolls the hive's part back. Intents always lie in hives before
// their commit point in the fixed order of hives, so settling takes locks in that order as well.
#include "platform/registry.h"

#include "platform/registry_hive.h"

// The session extension records a transaction's changes, so that a committed hive can be put back.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include "platform/guid.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quor::plat {

using namespace registry_detail;

RegistryTransaction::RegistryTransaction(Hive hive, Mode mode) : mode_(mode) {
  long err;
  auto store = HiveStore::Get(hive, err);
  if (!store) ERegistryException::RaiseException(LastRegistryProblem());
  if (auto* existing = ActiveTxn(store.get())) {
    if (mode == Mode::Write && !existing->requestedWrite)
      ERegistryException::RaiseException(
          "a write transaction cannot be nested in a read transaction of the same hive");
    for (auto* t : tlsTxns)
      if (t == existing) state_ = std::shared_ptr<State>(std::shared_ptr<State>{}, existing);
    outer_ = this;  // any non-null mark: this one only joins
    return;
  }
  auto st = std::make_shared<State>();
  st->store = store;
  st->requestedWrite = mode == Mode::Write;
  st->writable = mode == Mode::Write && !store->ReadOnly();
  st->thread = std::this_thread::get_id();
  try {
    if (!st->writable) st->counterAtBegin = store->ChangeCounter();
    st->conn = st->writable ? store->Acquire() : store->AcquireForReading();
    store->Begin(*st->conn, st->writable);  // a read one takes its snapshot now, not at its first read
  } catch (const SqliteError& e) {
    store->Fail(e);
    if (st->conn) store->Release(std::move(st->conn));
    ERegistryException::RaiseException(LastRegistryProblem());
  }
  state_ = st;
  tlsTxns.push_back(st.get());
}

bool RegistryTransaction::IsWritable() const { return state_ && state_->writable; }

void RegistryTransaction::Commit() {
  if (committed_) return;
  committed_ = true;
  if (outer_) return;
  auto& st = *state_;
  std::erase(tlsTxns, &st);
  auto store = st.store;
  if (st.doomed) {
    store->Release(std::move(st.conn));
    ERegistryException::RaiseException(
        "registry transaction rolled back: a nested write transaction did not complete");
  }
  try {
    store->Commit(*st.conn, st.writable && st.wrote);
  } catch (const SqliteError& e) {
    store->Fail(e);
    store->Release(std::move(st.conn));
    ERegistryException::RaiseException(LastRegistryProblem());
  }
  store->Release(std::move(st.conn));
  if (st.writable) NotifyRegistryCommitted(store->file());
}

RegistryTransaction::~RegistryTransaction() {
  if (!state_) return;
  if (outer_) {
    if (!committed_ && mode_ == Mode::Write) state_->doomed = true;
    return;
  }
  if (committed_) return;
  std::erase(tlsTxns, state_.get());
  if (state_->conn) state_->store->Release(std::move(state_->conn));  // rolls back
}

// ---------------------------------------------------------------------------------------------
// RegistryMultiTransaction, and settling what a dead process left of one.

namespace {

struct SessionDelete {
  void operator()(sqlite3_session* s) const { sqlite3session_delete(s); }
};
using Session = std::unique_ptr<sqlite3_session, SessionDelete>;

constexpr const char* kAnyIntent =
    "SELECT 1 FROM quor_registry WHERE name >= 'pair-intent:' AND name < 'pair-intent;' LIMIT 1";
constexpr const char* kIntents =
    "SELECT name, value FROM quor_registry WHERE name >= 'pair-intent:' AND name < 'pair-intent;'";
constexpr const char* kPut = "INSERT INTO quor_registry(name, value) VALUES(?, ?)";
constexpr const char* kFind = "SELECT 1 FROM quor_registry WHERE name=?";
constexpr const char* kDrop = "DELETE FROM quor_registry WHERE name=?";
constexpr std::string_view kIntentPrefix = "pair-intent:";
constexpr std::string_view kMarkPrefix = "pair-done:";

// What undoes the session's changes so far; the change counter is left out (an undo advances it).
std::vector<std::uint8_t> InvertedChanges(sqlite3_session* session) {
  int n = 0, inverseSize = 0;
  void *changes = nullptr, *inverse = nullptr;
  int rc = sqlite3session_changeset(session, &n, &changes);
  if (rc == SQLITE_OK) rc = sqlite3changeset_invert(n, changes, &inverseSize, &inverse);
  sqlite3_free(changes);
  std::vector<std::uint8_t> out;
  if (rc == SQLITE_OK && inverse) {
    auto* p = static_cast<const std::uint8_t*>(inverse);
    out.assign(p, p + inverseSize);
  }
  sqlite3_free(inverse);
  if (rc != SQLITE_OK) throw SqliteError{rc, "the transaction's changes cannot be recorded"};
  return out;
}

// An intent's value: the commit point's file within the store, a NUL, then the changeset that
// undoes the hive's part.
std::vector<std::uint8_t> IntentValue(const std::string& commitPoint, const std::vector<std::uint8_t>& undo) {
  std::vector<std::uint8_t> v(commitPoint.begin(), commitPoint.end());
  v.push_back(0);
  v.insert(v.end(), undo.begin(), undo.end());
  return v;
}

void PutRecord(SqliteConnection& c, const std::string& name, std::span<const std::uint8_t> value) {
  SqliteStatement(c, kPut).Bind(1, name).BindBlob(2, value).Step();
}

void DropRecord(SqliteConnection& c, const std::string& name) {
  SqliteStatement(c, kDrop).Bind(1, name).Step();
}

// Reverts a hive's part of a pair. Nobody can have written the same rows since (every write
// settles the intent first), so a row found otherwise is put back as the undo says.
void ApplyUndo(SqliteConnection& c, std::span<const std::uint8_t> undo) {
  if (undo.empty()) return;
  auto onConflict = [](void*, int kind, sqlite3_changeset_iter*) {
    return kind == SQLITE_CHANGESET_DATA || kind == SQLITE_CHANGESET_CONFLICT ? SQLITE_CHANGESET_REPLACE
                                                                              : SQLITE_CHANGESET_OMIT;
  };
  const int rc = sqlite3changeset_apply(c.db(), static_cast<int>(undo.size()), const_cast<std::uint8_t*>(undo.data()),
                                        nullptr, onConflict, nullptr);
  if (rc != SQLITE_OK) throw SqliteError{rc, c.Describe(rc)};
}

// The file of the commit point an intent names, in this process's stores. Earlier builds named
// it by absolute path, which is never opened as such (it may be another store's, the one this
// was copied or moved from): its last two parts say which hive it is, as the new form does.
std::filesystem::path CommitPointFile(const std::string& recorded, const std::string& intent) {
  const std::filesystem::path p(recorded);
  std::filesystem::path inStore = p;
  if (p.is_absolute() && p.has_parent_path()) inStore = p.parent_path().filename() / p.filename();
  for (Hive hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
    if (inStore == HiveFileInStore(hive)) return HiveFilePath(hive);
  throw SqliteError{SQLITE_CORRUPT, fmt::format("the record {} names an unknown partner hive {}", intent, recorded)};
}

// A test's stand-in for a process killed at step `step` of a commit over several hives (after
// the n-th hive's commit, then after the intents went): QUOR_TEST_REGISTRY_DIE_AT_PAIR_STEP=n.
void DieHereForTesting(int step) {
  static const int at = [] {
    const char* v = std::getenv("QUOR_TEST_REGISTRY_DIE_AT_PAIR_STEP");
    return v ? std::atoi(v) : 0;
  }();
  if (at == step) ::kill(::getpid(), SIGKILL);
}

// A connection of a pooled store given back however its use ends.
struct Pooled {
  HiveStore& store;
  std::unique_ptr<SqliteConnection> c;
  explicit Pooled(HiveStore& s) : store(s), c(s.Acquire()) {}
  ~Pooled() { store.Release(std::move(c)); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;
};

}  // namespace

bool registry_detail::HoldsPairIntent(SqliteConnection& c) { return SqliteStatement(c, kAnyIntent).Step(); }

void HiveStore::SettlePairs() {
  Pooled hive(*this);
  if (!HoldsPairIntent(*hive.c)) return;
  hive.c->Exec("BEGIN IMMEDIATE");
  struct Intent {
    std::string name;
    std::string commitPoint;
    std::vector<std::uint8_t> undo;
  };
  std::vector<Intent> intents;
  {
    SqliteStatement s(*hive.c, kIntents);
    while (s.Step()) {
      Intent in{s.Text(0), {}, {}};
      auto v = s.BlobView(1);
      auto nul = std::find(v.begin(), v.end(), std::uint8_t{0});
      if (nul == v.end()) throw SqliteError{SQLITE_CORRUPT, fmt::format("the record {} is damaged", in.name)};
      in.commitPoint = CommitPointFile(std::string(v.begin(), nul), in.name).string();
      in.undo.assign(nul + 1, v.end());
      intents.push_back(std::move(in));
    }
  }
  // The commit points, write-locked until this hive's outcome is committed: a mark must not go
  // while its intent is still there.
  std::map<std::string, std::unique_ptr<SqliteConnection>> points;
  std::vector<std::pair<SqliteConnection*, std::string>> marks;
  bool undone = false;
  for (const auto& in : intents) {
    const std::string mark = std::string(kMarkPrefix) + in.name.substr(kIntentPrefix.size());
    auto& point = points[in.commitPoint];
    bool done = false;
    if (!point && ::access(in.commitPoint.c_str(), F_OK) != 0 && errno == ENOENT) {
      done = false;  // the commit point's hive is gone, and its part with it
    } else {
      if (!point) {
        try {
          point = SqliteConnection::Open(in.commitPoint, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, kBusyTimeoutMs);
          point->Exec("BEGIN IMMEDIATE");
        } catch (const SqliteError& e) {
          throw SqliteError{e.rc, fmt::format("its partner hive {}: {}", in.commitPoint, e.message)};
        }
      }
      done = SqliteStatement(*point, kFind).Bind(1, mark).Step();
    }
    if (done) {
      marks.emplace_back(point.get(), mark);
    } else {
      ApplyUndo(*hive.c, in.undo);
      undone = true;
    }
    DropRecord(*hive.c, in.name);
  }
  Commit(*hive.c, undone);
  if (undone) NotifyRegistryCommitted(file_);
  // A mark left behind is never asked for again.
  for (const auto& [point, mark] : marks) SqliteStatement(*point, kDrop).Bind(1, mark).TryStep();
  for (auto& [file, point] : points)
    if (point) point->TryExec("COMMIT");
}

struct RegistryMultiTransaction::Part {
  std::unique_ptr<RegistryTransaction> txn;
  Session session;  // declared after txn: deleted before the connection goes back to the pool
};

RegistryMultiTransaction::RegistryMultiTransaction(std::vector<Hive> hives) {
  std::sort(hives.begin(), hives.end());
  hives.erase(std::unique(hives.begin(), hives.end()), hives.end());
  for (Hive hive : hives) {
    long err;
    auto store = HiveStore::Get(hive, err);
    if (!store) ERegistryException::RaiseException(LastRegistryProblem());
    if (ActiveTxn(store.get()))
      ERegistryException::RaiseException("a transaction on several hives cannot join one of this thread");
    auto part = std::make_unique<Part>();
    part->txn = std::make_unique<RegistryTransaction>(hive, RegistryTransaction::Mode::Write);
    if (part->txn->IsWritable()) {
      sqlite3* db = part->txn->state_->conn->db();
      sqlite3_session* session = nullptr;
      int rc = sqlite3session_create(db, "main", &session);
      part->session.reset(session);
      if (rc == SQLITE_OK) rc = sqlite3session_attach(session, "keys");
      if (rc == SQLITE_OK) rc = sqlite3session_attach(session, "vals");
      if (rc != SQLITE_OK) {
        store->Fail(SqliteError{rc, sqlite3_errstr(rc)});
        ERegistryException::RaiseException(LastRegistryProblem());
      }
    }
    parts_.push_back(std::move(part));
  }
}

RegistryMultiTransaction::~RegistryMultiTransaction() = default;

void RegistryMultiTransaction::Commit() {
  if (committed_) return;
  committed_ = true;
  std::vector<Part*> written;
  for (auto& part : parts_)
    if (part->session) written.push_back(part.get());
  const bool paired = written.size() >= 2;
  const std::string id = paired ? GUIDToString(CreateGUID()) : std::string();
  if (paired) {
    const std::string commitPoint = HiveFileInStore(written.back()->txn->state_->store->hive()).string();
    for (Part* part : written) {
      auto& st = *part->txn->state_;
      try {
        if (part == written.back()) {
          const std::uint8_t one = 1;
          PutRecord(*st.conn, std::string(kMarkPrefix) + id, std::span(&one, 1));
        } else {
          PutRecord(*st.conn, std::string(kIntentPrefix) + id,
                    IntentValue(commitPoint, InvertedChanges(part->session.get())));
        }
      } catch (const SqliteError& e) {
        st.store->Fail(e);
        ERegistryException::RaiseException(LastRegistryProblem());
      }
    }
  }
  for (auto& part : parts_) part->session.reset();

  int step = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    try {
      parts_[i]->txn->Commit();
    } catch (const ERegistryException& e) {
      std::string text = e.Message();
      while (parts_.size() > i + 1) parts_.pop_back();  // rolls back
      if (!paired) ERegistryException::RaiseException(text);
      // The commit point holds no mark now: settling rolls the hives committed so far back.
      for (std::size_t j = 0; j < i; ++j) {
        if (!parts_[j]->txn->IsWritable()) continue;
        auto& store = *parts_[j]->txn->state_->store;
        try {
          store.SettlePairs();
        } catch (const SqliteError& se) {
          store.Fail(se);
          text += fmt::format("; the changes to registry hive {} were committed and are undone when the "
                              "hive is next opened ({})",
                              store.file().string(), LastRegistryProblem());
        }
      }
      ERegistryException::RaiseException(text);
    }
    if (parts_[i]->txn->IsWritable()) DieHereForTesting(++step);
  }
  if (!paired) return;
  // Complete: the intents first, then the mark. A failure here is settled by the next opener.
  for (Part* part : written) {
    auto& store = *part->txn->state_->store;
    const bool last = part == written.back();
    if (last) DieHereForTesting(++step);
    try {
      Pooled hive(store);
      hive.c->Exec("BEGIN IMMEDIATE");
      DropRecord(*hive.c, std::string(last ? kMarkPrefix : kIntentPrefix) + id);
      store.Commit(*hive.c, false);
    } catch (const SqliteError&) {
      if (!last) return;  // the mark stays while an intent may
    }
  }
}

}  // namespace quor::plat
