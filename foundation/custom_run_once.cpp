/*
 * Keeps one instance guard per name and steers it for the calls of the header's template. Each
 * function that looks a guard up does so under g_mutex, and the guard stays in the map after its
 * name is released, so a later call finds the same object. Handlers given to a guard do no work
 * themselves: they queue it for the main thread.
 */
#include "foundation/custom_run_once.h"

#include "platform/single_instance.h"
#include "platform/thread.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace quor::run_once_detail {
namespace {

// One guard per name and process, in place of the kept atom.
std::mutex g_mutex;

std::map<std::string, std::unique_ptr<plat::SingleInstanceGuard>>& Guards() {
  static auto* guards = new std::map<std::string, std::unique_ptr<plat::SingleInstanceGuard>>();
  return *guards;  // never destroyed: listener threads may outlive static destruction
}

// Call with g_mutex held, since the lookup may insert. The guard sits behind a unique_ptr, so its
// address survives later insertions.
plat::SingleInstanceGuard& GuardOf(const std::string& atom) {
  auto& g = Guards()[atom];
  if (!g) {
    g = std::make_unique<plat::SingleInstanceGuard>(atom);
    // A close request ends the program at once, on the main thread.
    g->SetCloseHandler([] { plat::Queue([] { std::_Exit(0); }); });
  }
  return *g;
}

}  // namespace

bool ActivateUI(const std::string& atom) {
  std::lock_guard lock(g_mutex);
  // A holder that stays silent still counts as running, so the caller ends either way.
  switch (GuardOf(atom).AcquireOrAsk(plat::InstanceRequest::Raise)) {
    case plat::SingleInstanceGuard::Result::Acquired:
    case plat::SingleInstanceGuard::Result::Foreign:
      return false;
    case plat::SingleInstanceGuard::Result::OtherInstanceAsked:
    case plat::SingleInstanceGuard::Result::OtherInstanceSilent:
      return true;
  }
  return false;
}

void ApplicationAddAtom(const std::string& atom) {
  std::lock_guard lock(g_mutex);
  GuardOf(atom).AcquireOrAsk(plat::InstanceRequest::None);
}

void ApplicationSetProp(const std::string& atom, std::function<void()> aRestoreAndRaise) {
  std::lock_guard lock(g_mutex);
  if (!aRestoreAndRaise) {
    GuardOf(atom).SetRaiseHandler(nullptr);
    return;
  }
  // Shared, so that a queued call keeps the callback alive after the handler is replaced.
  auto fn = std::make_shared<std::function<void()>>(std::move(aRestoreAndRaise));
  GuardOf(atom).SetRaiseHandler([fn] { plat::Queue([fn] { (*fn)(); }); });
}

void ApplicationRemoveProp(const std::string& atom) {
  std::lock_guard lock(g_mutex);
  GuardOf(atom).SetRaiseHandler(nullptr);
}

void ApplicationDeleteAtom(const std::string& atom) {
  std::lock_guard lock(g_mutex);
  GuardOf(atom).Release();
}

// Needs no guard of its own, hence no lock and no map entry.
bool CloseUI(const std::string& atom) { return plat::SingleInstanceGuard::Ask(atom, plat::InstanceRequest::Close); }

bool HoldsAtom(const std::string& atom) {
  std::lock_guard lock(g_mutex);
  return GuardOf(atom).Owned();
}

}  // namespace quor::run_once_detail
