// The animation driver of the collapsible panels. One step routine on the GUI thread, run by a
// single-shot timer that is armed only while an animation is pending: at least 10 ms between
// steps and 15 ms before the first, like the design's animation thread, but without a thread
// (nothing to synchronise, nothing left running at exit) and without idle wake-ups. Window
// modes create it in InitUiComponents; services and command-line modes have none, and panels
// without a driver size themselves at once.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quor::ui {

class TCollapsePanel;
class TTriggerDriver;

// The sleep before the next step: max(15 - (now - last), 10) ms with now - last taken modulo
// 2^32, so a wrap of the millisecond counter still gives 10..15.
std::uint32_t NextSleepMs(std::uint32_t last, std::uint32_t now);

// One running animation of a panel's height from ValueFrom to ValueTo in Steps eased steps.
class TTriggerObject {
 public:
  // (sender, the direction flag given at creation: true = collapsing)
  using TTriggerReadyEvent = std::function<void(TTriggerObject& sender, bool direction)>;

  // Ends the panel's pending animation first (its ready handling runs), then joins the
  // driver's list. Steps are clamped to 0..50.
  static TTriggerObject* Create(TTriggerDriver& driver, TCollapsePanel* control, int from, int to, int steps,
                                bool expand, TTriggerReadyEvent readyProc);
  // Ends every pending animation of `control`, last first; their ready handling runs.
  static void RemoveOngoingProcess(TTriggerDriver& driver, TCollapsePanel* control);

  // One step; true when the object has reached its target (the driver then ends it).
  bool DoTrigger();

  TCollapsePanel* Control() const { return control_.data(); }
  int ValueFrom() const { return valueFrom_; }
  int ValueTo() const { return valueTo_; }
  int Steps() const { return steps_; }
  int IStep() const { return istep_; }
  int Step() const { return step_; }

 private:
  TTriggerObject() = default;
  friend class TTriggerDriver;

  // Tells an object apart from a later one at the same address (the step loop's snapshot may
  // outlive an object its ready handler freed).
  std::uint64_t serial_ = 0;
  bool fExpand = false;
  QPointer<TCollapsePanel> control_;
  int valueFrom_ = 0, valueTo_ = 0, steps_ = 0, istep_ = 0, step_ = 0;
  TTriggerReadyEvent readyProc_;
};

class TTriggerDriver : public QObject {
 public:
  using Clock = std::function<std::uint32_t()>;

  // Null clock: the process's monotonic milliseconds, truncated to 32 bits.
  explicit TTriggerDriver(Clock clock = {});
  ~TTriggerDriver() override;

  // The process's driver (window modes), or null.
  static TTriggerDriver* Instance();
  static void CreateInstance();
  static void FreeInstance() noexcept;

  // The step routine: every pending object, last first, over a snapshot (a ready handler may
  // start or end other animations); an object that fails is skipped. Finished objects leave
  // the list, then their ready handling runs, then they go.
  void Tick();

  bool TimerActive() const { return timer_.isActive(); }
  int TimerIntervalMs() const { return timer_.interval(); }
  const std::vector<TTriggerObject*>& Pending() const { return pending_; }
  // Timer events the driver has handled (the benchmark counts idle wake-ups with it).
  std::uint64_t Ticks() const { return ticks_; }

 private:
  friend class TTriggerObject;
  void Add(TTriggerObject* object);
  // Takes the object off the list, runs its ready handling, frees it.
  void Finish(TTriggerObject* object);
  struct Snapshot {
    TTriggerObject* object;
    std::uint64_t serial;
  };
  std::vector<Snapshot> TakeSnapshot() const;
  bool IsPending(const Snapshot& s) const;
  void Arm();

  Clock clock_;
  QTimer timer_;
  std::uint32_t last_ = 0;
  std::uint64_t ticks_ = 0;
  std::uint64_t nextSerial_ = 1;
  std::vector<TTriggerObject*> pending_;
};

}  // namespace quor::ui
