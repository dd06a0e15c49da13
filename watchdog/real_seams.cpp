#include "watchdog/real_seams.h"

#include "foundation/common_settings.h"
#include "foundation/generic_helpers.h"
#include "foundation/services_tools.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/thread.h"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

namespace quor {

namespace {

class TRegistryMonitoredList : public IQuor_Wardmoor_MonitoredList {
 public:
  std::vector<TQuor_Wardmoor_Entry> ReadEntries() override {
    const auto settings = CreateCommonSettings(true);
    auto items = settings->GetServiceItems();
    std::vector<TQuor_Wardmoor_Entry> r;
    r.reserve(static_cast<std::size_t>(items->Count()) + settings->GetSkippedEntries().size());
    for (int i = 0; i < items->Count(); ++i) {
      auto item = items->GetItem(i);
      r.push_back({plat::GUIDToString(item->GetServiceGUID()), item->GetState(), item->GetProperties()});
    }
    for (const auto& skipped : settings->GetSkippedEntries())
      for (const std::string& guid : skipped.guids) r.push_back({guid, 0, 0, true});
    return r;
  }

  std::uint64_t ChangeStamp() override { return plat::RegistryChangeCounter(plat::HKEY_LOCAL_MACHINE); }

  bool WaitForChange(std::uint64_t aStamp, int aWakeFd) override {
    plat::WaitForRegistryChange(plat::HKEY_LOCAL_MACHINE, aStamp, plat::INFINITE, aWakeFd);
    return true;
  }

  std::optional<TQuor_Wardmoor_KeeperData> FindEntry(const std::string& aGUID) override {
    auto items = CreateCommonSettings(true)->GetServiceItems();
    const int i = items->IndexOfGUID(plat::StringToGUID(aGUID));
    if (i < 0) return std::nullopt;
    auto item = items->GetItem(i);
    return TQuor_Wardmoor_KeeperData{item->GetServiceName(), item->GetProperties()};
  }
};

class TToolsServiceControl : public IQuor_Wardmoor_ServiceControl {
 public:
  explicit TToolsServiceControl(plat::IServiceObject* aLog) : FLog(aLog) {}

  bool StartService(const std::string& aServiceName) override {
    // The start opens the service and reads its configuration three times: the service
    // control layer reads the service's key once, in one view, and serves the other reads from
    // that while the registry is unchanged. ServiceStart itself leaves a service that has its
    // process (running, starting or stopping) alone.
    bool requested = false;
    std::exception_ptr failure;
    const bool started = TQuor_Services_Tools::ServiceStart(
        aServiceName, "", [&] { ReportUpdateProblem(aServiceName, TQuor_Services_Tools::CheckServiceUpdate(aServiceName)); },
        [&] { requested = true; }, &failure);
    if (started || !requested) return started;
    // It was started, or began to stop, since ServiceStart looked at it: its process is there
    // and is waited for like one found so.
    if (RefusedAsRunning(failure)) return false;
    if (failure) std::rethrow_exception(failure);
    EQuorServiceException::RaiseIt("{} start failed", aServiceName);
  }

  std::optional<plat::ProcessHandle> RunningProcess(const std::string& aServiceName) override {
    if (!HasProcess(CurrentState(aServiceName))) return std::nullopt;
    try {
      auto handle = Handle(aServiceName);
      return handle ? handle->OpenProcess() : std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void StopService(const std::string& aServiceName, bool aKillIfNecessary) override {
    if (!TQuor_Services_Tools::ServiceStop(aServiceName, "", aKillIfNecessary, {}, {}))
      EQuorServiceException::RaiseIt("{} stop failed", aServiceName);
  }

 private:
  static bool RefusedAsRunning(const std::exception_ptr& aStartFailure) {
    if (!aStartFailure) return false;
    try {
      std::rethrow_exception(aStartFailure);
    } catch (const plat::EServiceControlError& e) {
      return e.ErrorCode() == plat::ServiceErrors::AlreadyRunning;
    } catch (...) {
      return false;
    }
  }

  // The status alone, through a handle kept per service (on this platform a handle is only
  // the name, so keeping it holds nothing).
  std::optional<plat::ServiceHandle> Handle(const std::string& aServiceName) {
    {
      std::lock_guard<std::mutex> lock(FHandlesLock);
      auto it = FHandles.find(aServiceName);
      if (it != FHandles.end()) return it->second;
    }
    try {
      auto handle = plat::ServiceControlManager::Open().OpenService(aServiceName);
      std::lock_guard<std::mutex> lock(FHandlesLock);
      FHandles.emplace(aServiceName, handle);
      return handle;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The service's state; none when it cannot be read.
  std::optional<std::uint32_t> CurrentState(const std::string& aServiceName) {
    auto handle = Handle(aServiceName);
    if (!handle) return std::nullopt;
    try {
      return handle->QueryStatus().CurrentState;
    } catch (const std::exception&) {
      std::lock_guard<std::mutex> lock(FHandlesLock);
      FHandles.erase(aServiceName);
      return std::nullopt;
    }
  }

  // Running, starting or stopping: its process is there, and a start request would be refused
  // as "already running". A keeper waits for the process's end instead, also while the service
  // stops (which may take as long as its exports).
  static bool HasProcess(std::optional<std::uint32_t> aState) {
    return aState == plat::SERVICE_RUNNING || aState == plat::SERVICE_START_PENDING ||
           aState == plat::SERVICE_STOP_PENDING;
  }

  // A keeper checks every second: an entry is written when the problem differs from the last
  // one written for the service, and a check without a problem forgets that.
  void ReportUpdateProblem(const std::string& aServiceName, const std::string& aProblem) {
    {
      std::lock_guard<std::mutex> lock(FHandlesLock);
      if (!FUpdateProblems[aServiceName].ShouldWarn(aProblem, aProblem.empty())) return;
    }
    if (FLog) FLog->LogMessage(aProblem, plat::EVENTLOG_ERROR_TYPE, 0, 0);
    else std::fprintf(stderr, "%s\n", aProblem.c_str());
  }

  plat::IServiceObject* FLog;
  std::mutex FHandlesLock;
  std::map<std::string, plat::ServiceHandle> FHandles;
  // The last update problem written per service: written again only when it changes.
  std::map<std::string, TWarnedValue<std::string>> FUpdateProblems;
};

}  // namespace

std::shared_ptr<IQuor_Wardmoor_MonitoredList> MakeRegistryMonitoredList() {
  return std::make_shared<TRegistryMonitoredList>();
}

std::shared_ptr<IQuor_Wardmoor_ServiceControl> MakeToolsServiceControl(plat::IServiceObject* aLog) {
  return std::make_shared<TToolsServiceControl>(aLog);
}

}  // namespace quor
