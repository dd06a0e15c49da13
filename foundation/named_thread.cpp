/*
 * Keeps the process-wide list of live named threads behind one mutex. The constructor enters the
 * object and then names it, the destructor takes it out, and visits and counts read the list under
 * the same lock.
 */
#include "foundation/named_thread.h"

#include "foundation/toolbox.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace quor {

namespace {

struct ThreadList {
  std::mutex lock;
  std::vector<const Tzk_Thread*> threads;
};

// Never destroyed: a thread may be freed after static destructors have run.
ThreadList& List() {
  static auto* list = new ThreadList();
  return *list;
}

void AddThread(const Tzk_Thread* t) {
  auto& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  if (std::find(l.threads.begin(), l.threads.end(), t) == l.threads.end()) l.threads.push_back(t);
}

void RemoveThread(const Tzk_Thread* t) noexcept {
  auto& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  std::erase(l.threads, t);
}

// Byte length of the UTF-8 sequence that starts the text (an invalid lead byte counts alone).
std::size_t FirstSequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // The lead byte's high bits give the length, and the result is capped at the text's size, so a
  // truncated sequence cannot make substr throw.
  std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  return std::min(n, s.size());
}

}  // namespace

std::string Tzk_Thread::NameFromClassName(std::string_view aClassName) {
  std::string rest(aClassName.substr(FirstSequenceLength(aClassName)));
  return TToolbox::TrimText(rest, static_cast<std::int32_t>(kMaxThreadNameLength), "");
}

Tzk_Thread::Tzk_Thread(std::string_view aClassName)
    : FCreationTime(std::chrono::system_clock::now()) {
  AddThread(this);
  try {
    SetThreadName(NameFromClassName(aClassName));
  } catch (...) {
    // A constructor that throws gets no destructor call, so the entry must be removed here or the
    // list would keep a dangling pointer.
    RemoveThread(this);
    throw;
  }
}

Tzk_Thread::~Tzk_Thread() { RemoveThread(this); }

void Tzk_Thread::ForEachListedThread(const std::function<void(const Tzk_Thread&)>& aVisit) {
  auto& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  // The mutex is not recursive: a visitor that creates or destroys a Tzk_Thread, or asks for the
  // count, would deadlock.
  for (const Tzk_Thread* t : l.threads) aVisit(*t);
}

std::size_t Tzk_Thread::ListedThreadCount() {
  auto& l = List();
  std::lock_guard<std::mutex> g(l.lock);
  return l.threads.size();
}

}  // namespace quor
