#include "export_service/task_execute.h"

#include "export_service/dorvane_exception.h"
#include "platform/os_error.h"
#include "platform/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace quor {

// ---------------------------------------------------------------------------------------------
// TActionStop

TActionStop::TActionStop(std::chrono::milliseconds aGrace, std::chrono::milliseconds aKillGrace)
    : FGrace(aGrace), FKillGrace(aKillGrace), FEventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FEventFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

TActionStop::~TActionStop() {
  try {
    EndKeptGroups("its export worker stops");
  } catch (...) {
    // Nothing to tell anyone at this point; the groups got what could be sent.
  }
  ::close(FEventFd);
}

void TActionStop::Request(const std::string& aReason) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FRequestedAt) return;
    FRequestedAt = std::chrono::steady_clock::now();
    FReason = aReason;
    SignalKeptGroups(SIGTERM);
  }
  const std::uint64_t one = 1;
  while (::write(FEventFd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool TActionStop::Requested() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FRequestedAt.has_value();
}

std::optional<std::chrono::steady_clock::time_point> TActionStop::Deadline() const {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FRequestedAt) return std::nullopt;
  return *FRequestedAt + FGrace;
}

std::string TActionStop::Reason() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FReason;
}

namespace {

// A refusal (another user's program in the group) must not keep the stop from going on.
void SignalGroupOf(plat::ChildProcess& aLeader, int aSignal) noexcept {
  try {
    aLeader.SignalGroup(aSignal);
  } catch (const std::system_error&) {
  }
}

}  // namespace

void TActionStop::SignalKeptGroups(int aSignal) noexcept {
  for (plat::ChildProcess& leader : FKeptGroups) SignalGroupOf(leader, aSignal);
}

void TActionStop::ReleaseEmptyGroups() {
  std::erase_if(FKeptGroups, [](plat::ChildProcess& leader) {
    if (leader.GroupRunning()) return false;
    leader.Wait();
    return true;
  });
}

void TActionStop::KeepGroup(plat::ChildProcess aLeader) {
  std::lock_guard<std::mutex> lock(FLock);
  ReleaseEmptyGroups();
  if (FRequestedAt) SignalGroupOf(aLeader, SIGTERM);
  FKeptGroups.push_back(std::move(aLeader));
}

void TActionStop::LetGoEmptyGroups() {
  std::lock_guard<std::mutex> lock(FLock);
  ReleaseEmptyGroups();
}

void TActionStop::EndKeptGroups(const std::string& aReason) {
  using namespace std::chrono;
  Request(aReason);
  const steady_clock::time_point deadline = *Deadline() - FGrace + FKillGrace;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      ReleaseEmptyGroups();
      if (FKeptGroups.empty()) return;
      if (steady_clock::now() >= deadline) {
        SignalKeptGroups(SIGKILL);
        for (plat::ChildProcess& leader : FKeptGroups) leader.Wait();
        FKeptGroups.clear();
        return;
      }
    }
    std::this_thread::sleep_for(std::min(ceil<milliseconds>(deadline - steady_clock::now()), milliseconds(10)));
  }
}

// ---------------------------------------------------------------------------------------------
// TTaskItem

template <typename V>
void TTaskItem::StoreValue(V& field, const V& value) {
  if (field == value) return;
  field = value;
  if (FLoadingCnt == 0) Changed();
}

void TTaskItem::SetFileName(const std::string& value) { StoreValue(FFileName, value); }
void TTaskItem::SetArguments(const std::string& value) { StoreValue(FArguments, value); }
void TTaskItem::SetDirectory(const std::string& value) { StoreValue(FDirectory, value); }
void TTaskItem::SetVerb(const std::string& value) { StoreValue(FVerb, value); }
void TTaskItem::SetEventID(std::int32_t value) { StoreValue(FEventID, value); }
void TTaskItem::SetEventCategory(std::int32_t value) { StoreValue(FEventCategory, value); }

void TTaskItem::Assign(const ITaskItem& source) {
  SetFileName(source.GetFileName());
  SetArguments(source.GetArguments());
  SetDirectory(source.GetDirectory());
  SetVerb(source.GetVerb());
}

void TTaskItem::BeginUpdate() { ++FLoadingCnt; }

void TTaskItem::EndUpdate() {
  if (FLoadingCnt > 0) --FLoadingCnt;
}

namespace {

// The shell resolves a bare program name in the working folder first, then in the search path.
bool FoundInFolder(const std::string& program, const std::string& folder) {
  if (folder.empty() || program.find('/') != std::string::npos) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(folder) / program, ec);
}

}  // namespace

namespace {

std::string Seconds(std::chrono::milliseconds aTime) { return fmt::format("{:g}", aTime.count() / 1000.0); }

// Waits for the child; once the stop is requested, at most until its deadline. True when the
// child ended by itself (what it left running in its group is handed to the stop); otherwise its
// process group is ended (SIGTERM, then SIGKILL to what is left after the kill grace), so that
// what a script started does not outlive the stop.
bool WaitUntilStopped(plat::ChildProcess& aChild, TActionStop& aStop) {
  using namespace std::chrono;
  // The pidfd polls readable when the child ends; without one the child is looked at often.
  const std::optional<plat::ProcessHandle> handle = plat::ProcessHandle::Open(aChild.Pid(), aChild.StartTime());
  const int processFd = handle ? handle->Fd() : -1;
  for (;;) {
    if (aChild.Ended()) {
      if (aChild.GroupRunning()) {
        aStop.KeepGroup(std::move(aChild));
      } else {
        aChild.Wait();
        aStop.LetGoEmptyGroups();
      }
      return true;
    }
    const auto deadline = aStop.Deadline();
    int timeout = -1;
    if (deadline) {
      const auto left = ceil<milliseconds>(*deadline - steady_clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
    }
    if (processFd < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
    // The stop's descriptor stays readable once requested: watched only until then.
    pollfd fds[2] = {{processFd, POLLIN, 0}, {deadline ? -1 : aStop.Fd(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
      throw std::system_error(errno, std::generic_category(), "poll");
  }
  aChild.EndGroup(aStop.KillGrace());
  return false;
}

}  // namespace

bool TTaskItem::Execute(bool aRaiseOnError) { return Run(aRaiseOnError, nullptr); }

bool TTaskItem::Execute(bool aRaiseOnError, TActionStop& aStop) { return Run(aRaiseOnError, &aStop); }

bool TTaskItem::Run(bool aRaiseOnError, TActionStop* aStop) {
  if (FFileName.empty()) return true;
  if (aStop) {
    const auto deadline = aStop->Deadline();
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (!aRaiseOnError) return false;
      EQuorDorvaneException::RaiseException("Action not started because " + aStop->Reason() + ": " +
                                            FFileName);
    }
  }
  plat::SpawnOptions options;
  const bool inFolder = FoundInFolder(FFileName, FDirectory);
  options.argv.push_back(inFolder ? "./" + FFileName : FFileName);
  for (auto& argument : plat::SplitArguments(FArguments)) options.argv.push_back(std::move(argument));
  options.search_path = !inFolder;
  options.working_directory = FDirectory;
  options.own_process_group = true;
  // FVerb has no meaning here: a program is started, never a document handed to another one.
  plat::ChildProcess child;
  try {
    child = plat::StartProcess(options);
  } catch (const plat::EProcessStartError& e) {
    if (!aRaiseOnError) return false;
    plat::EOSError::RaiseOSError(static_cast<std::uint32_t>(e.Code()), e.what());
  }
  if (!aStop) {
    child.Wait();  // the exit code is not examined
    return true;
  }
  if (WaitUntilStopped(child, *aStop)) return true;
  if (!aRaiseOnError) return false;
  EQuorDorvaneException::RaiseException(fmt::format(
      "Action ended because {}: {} still ran {} seconds after the stop request", aStop->Reason(),
      FFileName, Seconds(aStop->Grace())));
}

}  // namespace quor
