/*
 * Animates panel heights from a single-shot timer on the Qt event loop. Create hands a new object
 * to the driver's pending list, and the timer is armed if it was idle. Each timeout steps the
 * objects from newest to oldest, finishes those at their target and arms the timer again while
 * others remain. The driver owns pending objects and deletes them on finishing. Ready handlers may
 * change the list during a pass, so passes walk a snapshot and check each entry against the live
 * list.
 */
#include "ui_components/trigger_driver.h"

#include "ui_components/collapse_panel.h"
#include "ui_components/ui_numbers.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quor::ui {
namespace {

std::unique_ptr<TTriggerDriver> gDriver;

}  // namespace

std::uint32_t NextSleepMs(std::uint32_t last, std::uint32_t now) {
  const std::uint32_t elapsed = now - last;  // unsigned: a wrap of the counter still counts right
  // With last 100 and now 103, 3 ms have passed and the sleep is 12. From 5 ms on the result stays
  // at 10, which also keeps the unsigned subtraction from going below zero.
  return elapsed >= 5 ? 10 : 15 - elapsed;
}

// ---- TTriggerObject ----

TTriggerObject* TTriggerObject::Create(TTriggerDriver& driver, TCollapsePanel* control, int from, int to, int steps,
                                       bool expand, TTriggerReadyEvent readyProc) {
  // Must come before the panel is marked as sizing below, because the old animation's ready
  // handler runs here.
  if (control) RemoveOngoingProcess(driver, control);
  auto* o = new TTriggerObject();
  o->fExpand = expand;
  o->control_ = control;
  o->valueFrom_ = from;
  o->valueTo_ = to;
  o->steps_ = std::clamp(steps, 0, 50);
  o->step_ = from;
  o->readyProc_ = std::move(readyProc);
  if (control) {
    control->SetSizing(true);
    control->SetExpandProgress(expand ? 1.0f : 0.0f);  // the state being left
  }
  driver.Add(o);
  return o;
}

void TTriggerObject::RemoveOngoingProcess(TTriggerDriver& driver, TCollapsePanel* control) {
  const auto snapshot = driver.TakeSnapshot();
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    // Finishing one object runs its handler, which may have ended others in the snapshot, so each
    // is checked before it is read.
    if (!driver.IsPending(*it) || it->object->Control() != control) continue;
    try {
      driver.Finish(it->object);
    } catch (...) {
    }
  }
}

bool TTriggerObject::DoTrigger() {
  TCollapsePanel* panel = control_.data();
  // A zero-distance animation ends at its first tick instead of staying pending for ever.
  if (step_ != valueTo_) {
    if (steps_ == 0) {
      step_ = valueTo_;
    } else {
      ++istep_;
      const double t = static_cast<double>(istep_) / steps_;
      // Fast at first, then slowing: from 0 to 100 in 10 steps, step 1 gives 40, step 5 gives 84
      // and step 10 gives 100. Over short distances rounding can reach the target early: from 0 to
      // 10 in 10 steps, step 8 already gives 10.
      const double eased = std::sqrt(std::sin(t * std::numbers::pi / 2));
      step_ = valueFrom_ + static_cast<int>(RoundHalfEven((valueTo_ - valueFrom_) * eased));
      if (valueTo_ >= valueFrom_ ? step_ > valueTo_ : step_ < valueTo_) step_ = valueTo_;
    }
  }
  if (panel) {
    if (step_ == valueTo_) {
      panel->SetSizing(false);
    } else {
      // No division by zero here: with 0 steps the height has already jumped to the target and the
      // other branch runs.
      const double t = static_cast<double>(istep_) / steps_;
      panel->SetExpandProgress(static_cast<float>(
          fExpand ? std::sin((1 - t) * std::numbers::pi / 2) : std::sin(t * std::numbers::pi / 2)));
    }
    if (step_ != panel->Height()) {
      panel->SetPanelHeight(step_);
      if (panel->AutoScrollInView()) panel->ScrollInView();
    }
  }
  return step_ == valueTo_;
}

// ---- TTriggerDriver ----

TTriggerDriver::TTriggerDriver(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    clock_ = [started] { return static_cast<std::uint32_t>(started->elapsed()); };
  }
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Counts timer events only; a direct call of Tick leaves the counter alone.
    ++ticks_;
    Tick();
  });
}

TTriggerDriver::~TTriggerDriver() {
  timer_.stop();
  // Pending animations end without their ready handling: the panels go with the windows.
  for (auto* o : pending_) delete o;
  pending_.clear();
}

TTriggerDriver* TTriggerDriver::Instance() { return gDriver.get(); }
void TTriggerDriver::CreateInstance() {
  if (!gDriver) gDriver = std::make_unique<TTriggerDriver>();
}
void TTriggerDriver::FreeInstance() noexcept { gDriver.reset(); }

std::vector<TTriggerDriver::Snapshot> TTriggerDriver::TakeSnapshot() const {
  std::vector<Snapshot> r;
  r.reserve(pending_.size());
  for (TTriggerObject* o : pending_) r.push_back({o, o->serial_});
  return r;
}

bool TTriggerDriver::IsPending(const Snapshot& s) const {
  // Reads serials only from objects on the live list and never follows the snapshot's pointer,
  // which may be freed.
  for (const TTriggerObject* o : pending_)
    if (o == s.object && o->serial_ == s.serial) return true;
  return false;
}

void TTriggerDriver::Add(TTriggerObject* object) {
  object->serial_ = nextSerial_++;
  pending_.push_back(object);
  if (!timer_.isActive()) {
    // Resetting the time here gives the first sleep its full 15 ms. If the timer is already
    // running, the new object joins the next step.
    last_ = clock_();
    Arm();
  }
}

void TTriggerDriver::Arm() {
  const std::uint32_t now = clock_();
  const std::uint32_t ms = NextSleepMs(last_, now);
  // The next elapsed time therefore includes this sleep, so steps after the first normally wait 10
  // ms.
  last_ = now;
  timer_.start(static_cast<int>(ms));
}

void TTriggerDriver::Finish(TTriggerObject* object) {
  // Off the list before the handler runs, so a handler that starts a new animation on the same
  // panel cannot finish this object a second time.
  pending_.erase(std::remove(pending_.begin(), pending_.end(), object), pending_.end());
  std::unique_ptr<TTriggerObject> owned(object);
  if (owned->readyProc_) {
    try {
      owned->readyProc_(*owned, owned->fExpand);
    } catch (...) {
      // A failing ready handler must not stop the other animations.
    }
  }
}

void TTriggerDriver::Tick() {
  const auto snapshot = TakeSnapshot();
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
    if (!IsPending(*it)) continue;  // ended by an earlier object's ready handler
    try {
      // Checked again after the step, because Finish deletes the object and must not get one that
      // has already left the list.
      if (it->object->DoTrigger() && IsPending(*it)) Finish(it->object);
    } catch (...) {
      // One object that fails is skipped; the others still step.
    }
  }
  // A ready handler that added an animation may have armed the timer already; arming it again
  // would restart the wait.
  if (pending_.empty())
    timer_.stop();
  else if (!timer_.isActive())
    Arm();
}

}  // namespace quor::ui
