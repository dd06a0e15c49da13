// Where the export service gets its supervising thread: one factory, so the thread class can
// be swapped (tests put a stand-in there) without touching the service.
//
// The contract the service relies on: the thread is created suspended, once per process; the
// service starts it, terminates it through its own Terminate (which clears its State bit and
// terminates every worker in the calling thread) and never frees it.
#pragma once

#include "export_service/custom_thread.h"
#include "platform/thread_service.h"

#include <functional>

namespace quor {

using TDorvaneSupervisorFactory =
    std::function<TQuor_Dorvane_CustomThread*(plat::IServiceObject* aService)>;

// A new, suspended supervising thread working for aService (by default the supervisor of
// TQuor_Dorvane_DidavaExportThread workers). The caller owns it and never frees it.
TQuor_Dorvane_CustomThread* CreateDorvaneSupervisor(plat::IServiceObject* aService);

// Replaces the factory (empty: the default again).
void SetDorvaneSupervisorFactory(TDorvaneSupervisorFactory aFactory);

}  // namespace quor
