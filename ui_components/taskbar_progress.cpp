/*
 * Sends the static taskbar calls to the backend held in an atomic pointer, or to the built-in one
 * while that is null. The recording backend appends each call to a list under a mutex and hands
 * tests a copy of it.
 */
#include "ui_components/taskbar_progress.h"

#include <atomic>

namespace quor::ui {
namespace {

TUnavailableTaskbarProgress gUnavailable;
std::atomic<ITaskbarProgress*> gBackend{nullptr};

ITaskbarProgress& Backend() {
  ITaskbarProgress* b = gBackend.load();
  return b ? *b : gUnavailable;
}

}  // namespace

bool TRecordingTaskbarProgress::SetProgressState(int state) {
  std::lock_guard<std::mutex> l(m_);
  calls_.push_back({TCall::State, static_cast<std::uint64_t>(state), 0});
  return true;
}

bool TRecordingTaskbarProgress::SetProgressValue(std::uint64_t completed, std::uint64_t total) {
  std::lock_guard<std::mutex> l(m_);
  calls_.push_back({TCall::Value, completed, total});
  return true;
}

std::vector<TRecordingTaskbarProgress::TCall> TRecordingTaskbarProgress::Calls() const {
  std::lock_guard<std::mutex> l(m_);
  return calls_;
}

void TRecordingTaskbarProgress::Clear() {
  std::lock_guard<std::mutex> l(m_);
  calls_.clear();
}

bool Tzk_TaskBar3::IsAvailable() { return Backend().IsAvailable(); }

bool Tzk_TaskBar3::SetProgressState(int state) {
  // Fetched once, so the availability check and the call reach the same object even if another
  // thread swaps the backend between them.
  ITaskbarProgress& b = Backend();
  if (!b.IsAvailable()) return false;
  // Anything outside 1 to 4 goes out as 0: 7 and -1 both do.
  return b.SetProgressState(state >= 1 && state <= 4 ? state : 0);
}

bool Tzk_TaskBar3::SetProgressValue(std::uint64_t completed, std::uint64_t total) {
  ITaskbarProgress& b = Backend();
  return b.IsAvailable() && b.SetProgressValue(completed, total);
}

void Tzk_TaskBar3::SetBackendForTesting(ITaskbarProgress* backend) { gBackend.store(backend); }

}  // namespace quor::ui
