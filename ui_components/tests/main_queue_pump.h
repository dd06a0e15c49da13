// Pumps the platform's main-thread queue from the Qt event loop (nested dialog loops included),
// as the programs' application object does: each hand-over posts a queued call that runs
// CheckSynchronize. For tests and benchmarks that have no application object.
#pragma once

#include "platform/thread.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>

namespace quor::testing {

class MainQueuePump {
 public:
  MainQueuePump() : target_(std::make_shared<Target>()) {
    target_->object = new QObject;
    plat::SetMainThreadWakeHook([t = target_] {
      std::lock_guard<std::mutex> l(t->m);
      if (t->object)
        QMetaObject::invokeMethod(t->object, [] { plat::CheckSynchronize(0); }, Qt::QueuedConnection);
    });
    plat::CheckSynchronize(0);  // work handed over before the hook existed
  }
  ~MainQueuePump() {
    plat::SetMainThreadWakeHook(nullptr);
    std::lock_guard<std::mutex> l(target_->m);
    delete target_->object;
    target_->object = nullptr;
  }
  MainQueuePump(const MainQueuePump&) = delete;
  MainQueuePump& operator=(const MainQueuePump&) = delete;

 private:
  struct Target {
    std::mutex m;
    QObject* object = nullptr;
  };
  std::shared_ptr<Target> target_;
};

}  // namespace quor::testing
