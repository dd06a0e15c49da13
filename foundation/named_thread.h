// The named thread base of the window library's and the terminal client's worker threads.
//
// A Tzk_Thread is a platform thread that records when it was made, carries a name, and is
// entered in one process-wide list of live named threads from its construction to its
// destruction, whether its owner frees it or it frees itself at the end of Execute.
//
// C++ has no run-time class names, so each descendant hands its designed class name to the
// base ("TWaitingThread"); the thread is named after it without the first letter
// ("WaitingThread"), cut to 2000 characters. SetThreadName after the base constructor replaces
// the name. The list is never destroyed, so a thread freed during the process's end still finds
// it. Readers go through ForEachListedThread, which holds the list's lock for the visit: the
// visitor must not block, and must not keep the pointer, since a listed thread may free itself
// at any moment after the visit.
#pragma once

#include "platform/thread.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quor {

class Tzk_Thread : public plat::TThread {
 public:
  static constexpr std::size_t kMaxThreadNameLength = 2000;

  // Suspended until Start, like every platform thread. aClassName: the descendant's designed
  // class name.
  explicit Tzk_Thread(std::string_view aClassName);
  ~Tzk_Thread() override;

  std::chrono::system_clock::time_point CreationTime() const { return FCreationTime; }

  // The name a class name gives: without its first character, at most 2000 characters
  // (counted in UTF-16 code units, a surrogate pair never split).
  static std::string NameFromClassName(std::string_view aClassName);

  // Visits every listed thread under the list's lock.
  static void ForEachListedThread(const std::function<void(const Tzk_Thread&)>& aVisit);
  static std::size_t ListedThreadCount();

 private:
  std::chrono::system_clock::time_point FCreationTime;
};

}  // namespace quor
