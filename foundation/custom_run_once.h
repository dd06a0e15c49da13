// Keeps a window program from running twice: a second start finds the first, has it restore
// and raise its window, and ends.
//
// Calling order of a window program:
//   if (TGuard::ActivateUI()) return 0;      // another instance was asked to come to the front
//   TGuard::ApplicationAddAtom();            // (ActivateUI has already taken the name)
//   ... create the main window ...
//   TGuard::ApplicationSetProp([&] { window.showNormal(); window.raise(); window.activateWindow(); });
//   ... run the event loop ...
//   TGuard::ApplicationRemoveProp();
//   TGuard::ApplicationDeleteAtom();
// ActivateUI tests and takes the name in one step (platform/single_instance.h), so of two
// programs started at the same moment exactly one runs. Raise requests run on the main thread
// through its queue (platform/thread.h), which the event loop pumps; a request that arrives
// before ApplicationSetProp is kept until then. A descendant names the guard with AtomName().
#pragma once

#include <functional>
#include <string>

namespace quor {

namespace run_once_detail {
bool ActivateUI(const std::string& atom);
void ApplicationAddAtom(const std::string& atom);
void ApplicationSetProp(const std::string& atom, std::function<void()> aRestoreAndRaise);
void ApplicationRemoveProp(const std::string& atom);
void ApplicationDeleteAtom(const std::string& atom);
bool CloseUI(const std::string& atom);
bool HoldsAtom(const std::string& atom);
}  // namespace run_once_detail

// Descendants provide `static std::string AtomName()`.
template <typename Derived>
class TCustom_ApplicationRunOnce {
 public:
  // True when another instance of this user and store holds the name (it was asked to restore
  // and raise its window): the caller ends. False: this process now holds the name (or a
  // process of another user squats it, and this one runs unguarded).
  static bool ActivateUI() { return run_once_detail::ActivateUI(Derived::AtomName()); }
  // Takes the name when ActivateUI did not; an instance holding it already keeps it.
  static void ApplicationAddAtom() { run_once_detail::ApplicationAddAtom(Derived::AtomName()); }
  // The window exists: raise requests, kept ones first, call aRestoreAndRaise on the main thread.
  static void ApplicationSetProp(std::function<void()> aRestoreAndRaise) {
    run_once_detail::ApplicationSetProp(Derived::AtomName(), std::move(aRestoreAndRaise));
  }
  static void ApplicationRemoveProp() { run_once_detail::ApplicationRemoveProp(Derived::AtomName()); }
  // Gives the name up.
  static void ApplicationDeleteAtom() { run_once_detail::ApplicationDeleteAtom(Derived::AtomName()); }
  // Asks the instance holding the name to end at once; true when one holds it.
  static bool CloseUI() { return run_once_detail::CloseUI(Derived::AtomName()); }
  // Whether this process holds the name.
  static bool HoldsAtom() { return run_once_detail::HoldsAtom(Derived::AtomName()); }
};

class TQuor_Dorvane_UIRunOnce : public TCustom_ApplicationRunOnce<TQuor_Dorvane_UIRunOnce> {
 public:
  static std::string AtomName() { return "QUOR_DORVANE"; }
};

class TQuorWardmoor_UIRunOnce : public TCustom_ApplicationRunOnce<TQuorWardmoor_UIRunOnce> {
 public:
  static std::string AtomName() { return "QUOR_WARDMOOR"; }
};

class TQuorWardmoor_HelpRunOnce : public TCustom_ApplicationRunOnce<TQuorWardmoor_HelpRunOnce> {
 public:
  static std::string AtomName() { return "QUOR_WARDMOOR_HELP"; }
};

}  // namespace quor
