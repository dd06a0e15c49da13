// Registry transactions: one hive's operations seen and committed together (nested ones join
// the outer one of the same hive and thread), and several hives committed all or nothing, the
// hives committed first put back from their recorded changes when a later one fails.
#include "platform/registry.h"

#include "platform/registry_hive.h"

// The session extension records a transaction's changes, so that a committed hive can be put back.
#define SQLITE_ENABLE_SESSION 1
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#include <sqlite3.h>

#include <algorithm>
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
    st->conn = store->Acquire();
    if (st->writable) {
      st->conn->Exec("BEGIN IMMEDIATE");
    } else {
      st->conn->Exec("BEGIN");
      // Take the snapshot now rather than at the first read.
      SqliteStatement s(*st->conn, "SELECT value FROM quor_registry WHERE name='changes'");
      s.Step();
    }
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
// RegistryMultiTransaction.

namespace {
struct SessionDelete {
  void operator()(sqlite3_session* s) const { sqlite3session_delete(s); }
};
using Session = std::unique_ptr<sqlite3_session, SessionDelete>;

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
}  // namespace

struct RegistryMultiTransaction::Part {
  std::unique_ptr<RegistryTransaction> txn;
  Session session;  // declared after txn: deleted before the connection goes back to the pool
  std::vector<std::uint8_t> undo;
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

namespace {
// Reverts a committed hive's changes; a change by another process to the same row since then
// stops it rather than being overwritten. Returns "" or what went wrong.
std::string UndoChanges(Hive hive, const std::vector<std::uint8_t>& undo) {
  long err;
  auto store = HiveStore::Get(hive, err);
  if (!store) return LastRegistryProblem();
  std::unique_ptr<SqliteConnection> c;
  try {
    c = store->Acquire();
    c->Exec("BEGIN IMMEDIATE");
    auto stop = [](void*, int, sqlite3_changeset_iter*) { return SQLITE_CHANGESET_ABORT; };
    int rc = sqlite3changeset_apply(c->db(), static_cast<int>(undo.size()), const_cast<std::uint8_t*>(undo.data()),
                                    nullptr, stop, nullptr);
    if ((rc & 0xFF) == SQLITE_ABORT)
      throw SqliteError{SQLITE_ABORT, "another process changed the same keys in the meantime"};
    if (rc != SQLITE_OK) throw SqliteError{rc, sqlite3_errmsg(c->db())};
    store->Commit(*c, true);
    NotifyRegistryCommitted(store->file());
  } catch (const SqliteError& e) {
    if (c) store->Release(std::move(c));
    if ((e.rc & 0xFF) == SQLITE_ABORT) return fmt::format("registry hive {}: {}", store->file().string(), e.message);
    store->Fail(e);
    return LastRegistryProblem();
  }
  store->Release(std::move(c));
  return "";
}
}  // namespace

void RegistryMultiTransaction::Commit() {
  if (committed_) return;
  committed_ = true;
  // Record what would undo each hive before any of them commits; the last one never needs it.
  for (std::size_t i = 0; i + 1 < parts_.size(); ++i) {
    if (!parts_[i]->session) continue;
    try {
      parts_[i]->undo = InvertedChanges(parts_[i]->session.get());
    } catch (const SqliteError& e) {
      parts_[i]->txn->state_->store->Fail(e);
      ERegistryException::RaiseException(LastRegistryProblem());
    }
  }
  for (auto& part : parts_) part->session.reset();

  for (std::size_t i = 0; i < parts_.size(); ++i) {
    try {
      parts_[i]->txn->Commit();
    } catch (const ERegistryException& e) {
      std::string text = e.Message();
      while (parts_.size() > i + 1) parts_.pop_back();  // rolls back
      for (std::size_t j = i; j-- > 0;) {
        if (parts_[j]->undo.empty()) continue;
        std::string undone = UndoChanges(parts_[j]->txn->state_->store->hive(), parts_[j]->undo);
        if (!undone.empty())
          text += fmt::format("; the changes to registry hive {} were committed and could not be undone ({})",
                              parts_[j]->txn->state_->store->file().string(), undone);
      }
      ERegistryException::RaiseException(text);
    }
  }
}

}  // namespace quor::plat
