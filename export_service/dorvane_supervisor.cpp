/*
 * Makes the supervising thread through a replaceable process-wide factory, guarded by one mutex,
 * or builds the default supervisor while none is set.
 */
#include "export_service/dorvane_supervisor.h"

#include "export_service/main_thread.h"
#include "export_service/worker.h"

#include <mutex>

namespace quor {

namespace {
std::mutex g_factoryMutex;
TDorvaneSupervisorFactory g_factory;
}  // namespace

TQuor_Dorvane_CustomThread* CreateDorvaneSupervisor(plat::IServiceObject* aService) {
  TDorvaneSupervisorFactory factory;
  {
    // Only the copy is made under the lock, so a running factory may itself call
    // SetDorvaneSupervisorFactory without deadlocking.
    std::lock_guard lock(g_factoryMutex);
    factory = g_factory;
  }
  if (factory) return factory(aService);
  return new TQuor_Dorvane_MainThread<TQuor_Dorvane_DidavaExportThread>(aService);
}

void SetDorvaneSupervisorFactory(TDorvaneSupervisorFactory aFactory) {
  std::lock_guard lock(g_factoryMutex);
  g_factory = std::move(aFactory);
}

}  // namespace quor
