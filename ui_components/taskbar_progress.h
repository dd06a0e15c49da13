// Progress on the taskbar button of the main window. Linux desktops have no portable interface
// for it, so the built-in backend reports itself unavailable and refuses every call; tests
// install the recording backend to see what the chart would have shown.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace quor::ui {

// States as the callers number them: 1 indeterminate, 2 normal, 3 error, 4 paused, anything
// else no progress.
class ITaskbarProgress {
 public:
  virtual ~ITaskbarProgress() = default;
  virtual bool IsAvailable() const = 0;
  virtual bool SetProgressState(int state) = 0;
  virtual bool SetProgressValue(std::uint64_t completed, std::uint64_t total) = 0;
};

class TUnavailableTaskbarProgress final : public ITaskbarProgress {
 public:
  bool IsAvailable() const override { return false; }
  bool SetProgressState(int) override { return false; }
  bool SetProgressValue(std::uint64_t, std::uint64_t) override { return false; }
};

// Keeps every call; available, every call succeeds.
class TRecordingTaskbarProgress final : public ITaskbarProgress {
 public:
  struct TCall {
    enum Kind { State, Value } kind;
    std::uint64_t a = 0, b = 0;  // state, or completed and total
    bool operator==(const TCall&) const = default;
  };
  bool IsAvailable() const override { return true; }
  bool SetProgressState(int state) override;
  bool SetProgressValue(std::uint64_t completed, std::uint64_t total) override;
  std::vector<TCall> Calls() const;
  void Clear();

 private:
  mutable std::mutex m_;
  std::vector<TCall> calls_;
};

// The process-wide taskbar (class operations, as callers reach it).
class Tzk_TaskBar3 {
 public:
  static bool IsAvailable();
  static bool SetProgressState(int state);
  static bool SetProgressValue(std::uint64_t completed, std::uint64_t total);
  // Seam: another backend (not owned; null restores the built-in one).
  static void SetBackendForTesting(ITaskbarProgress* backend);
};

}  // namespace quor::ui
