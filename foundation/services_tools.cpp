#include "foundation/services_tools.h"

#include "foundation/interfaced_collections.h"
#include "foundation/password_tools.h"
#include "foundation/version_info.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/program_module.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ios>
#include <mutex>
#include <optional>
#include <thread>

namespace quor {

namespace {

using namespace std::chrono_literals;

// ---- Command line ----

std::mutex g_cmdMutex;
std::optional<std::vector<std::string>> g_cmdLine;

std::vector<std::string> ReadOwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (!first) out.push_back(arg);
    first = false;
  }
  return out;
}

// ---- Stop timings ----

std::mutex g_timingsMutex;
TServiceStopTimings g_timings;

void Pause(const TServiceStopTimings& t, std::chrono::milliseconds ms) {
  if (t.Sleep) t.Sleep(ms);
  else std::this_thread::sleep_for(ms);
}

// Waits `interval` in short steps, ending early once `stillSo` no longer holds.
void WaitWhile(const TServiceStopTimings& t, std::chrono::milliseconds interval,
               const std::function<bool()>& stillSo) {
  const std::chrono::milliseconds step = std::min<std::chrono::milliseconds>(interval, 50ms);
  std::chrono::milliseconds waited{0};
  while (waited < interval) {
    Pause(t, step);
    waited += step;
    if (!stillSo()) return;
  }
}

// ---- Service control ----

plat::ServiceControlManager OpenManager(const std::string& aMachine) {
  try {
    return plat::ServiceControlManager::Open(aMachine);
  } catch (const std::exception&) {
    EQuorServiceException::RaiseIt("ServiceManager not available");
  }
}

plat::ServiceHandle OpenService(const plat::ServiceControlManager& scm, const std::string& aServiceName) {
  try {
    return scm.OpenService(aServiceName);
  } catch (const std::exception&) {
    EQuorServiceException::RaiseIt(aServiceName + " not available");
  }
}

std::optional<std::uint32_t> QueryState(const plat::ServiceHandle& svc) {
  try {
    return svc.QueryStatus().CurrentState;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process that goes while its /proc entry is read is no longer running.
bool StillRunning(const plat::ProcessHandle& process) {
  try {
    return process.IsRunning();
  } catch (const std::ios_base::failure&) {
    return false;
  }
}

void Call(const TServiceProc& proc) {
  if (proc) proc();
}

// ---- Update install ----

void ReportUpdateProblem(plat::IServiceObject* aLog, const std::string& text) {
  if (aLog) aLog->LogMessage(text, plat::EVENTLOG_ERROR_TYPE, 0, 0);
  else std::fprintf(stderr, "%s\n", text.c_str());
}

// Who may bring an update of `target`: root, and the owner of the file it replaces (of
// `fallback` while the target does not exist yet: a program's first window module; of nobody
// more when neither exists).
struct UpdateOwners {
  uid_t replaced = 0;
  UpdateOwners(const std::filesystem::path& target, const std::filesystem::path& fallback) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 || ::stat(fallback.c_str(), &st) == 0) replaced = st.st_uid;
  }
  bool Allow(uid_t uid) const { return uid == 0 || uid == replaced; }
};

// Why an update file must not be installed; empty when it may.
std::string UnsafeUpdateReason(const std::filesystem::path& upd, const struct stat& st,
                               const UpdateOwners& owners) {
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  // It is run as the service's user: another user's file would run with rights not its own.
  if (!owners.Allow(st.st_uid))
    return fmt::format("it belongs to user {}, neither root nor the owner of the file it replaces", st.st_uid);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "it is writable by others than its owner";
  struct stat dir {};
  std::filesystem::path folder = upd.has_parent_path() ? upd.parent_path() : ".";
  if (::stat(folder.c_str(), &dir) != 0) return "its folder cannot be examined";
  if (dir.st_mode & (S_IWGRP | S_IWOTH)) return "its folder is writable by others";
  return {};
}

using plat::UniqueFd;

// Puts a copy of the update in the executable's place (atomic_file.h, synced), with the
// executable's mode and the update's times. Returns an errno (0 on success); the executable is
// untouched on a failure before the rename.
int InstallUpdate(const std::filesystem::path& exe, const std::filesystem::path& upd,
                  const UpdateOwners& owners, std::string& unsafe) {
  UniqueFd in(::open(upd.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) {
    if (errno == ELOOP) unsafe = "it is a symbolic link";
    return errno;
  }
  struct stat ust {};
  if (::fstat(in.get(), &ust) != 0) return errno;
  // Checked again on what was opened: the name may have been swapped since.
  if (std::string why = UnsafeUpdateReason(upd, ust, owners); !why.empty()) {
    unsafe = why;
    return EPERM;
  }
  // A file installed for the first time (a program's new window module) takes the update's
  // mode without anyone's write permission but the owner's.
  struct stat est {};
  if (::stat(exe.c_str(), &est) != 0) {
    if (errno != ENOENT) return errno;
    est.st_mode = ust.st_mode & 0755;
  }

  try {
    plat::AtomicFileWriter out(exe);
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(in.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return errno;
      if (r == 0) break;
      out.Write(buf, static_cast<std::size_t>(r));
    }
    out.SetMode(est.st_mode);
    out.SetTimes(ust.st_atim, ust.st_mtim);
    out.Commit();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

std::shared_ptr<IFileVersion> FileVersionOf(const std::string& file) {
  TVersionInfo info{std::filesystem::path(file)};
  try {
    return CreateFileVersion(info.VersionInfoItemByName("FILEVERSION"));
  } catch (const EListError&) {
    return CreateFileVersion("0.0.0.0");
  }
}

// Modification time; the oldest possible when it cannot be read.
struct timespec ModificationTime(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {INT64_MIN, 0};
  return st.st_mtim;
}

// ---- Client lock ----

std::recursive_mutex g_clientLock;
std::mutex g_clientOwnerMutex;
std::thread::id g_clientOwner;
int g_clientDepth = 0;

const plat::TGUID& ClientLockName() {
  static const plat::TGUID name = plat::CreateGUID();
  return name;
}

}  // namespace

// ---- Switches ----

void TQuor_Services_Tools::SetCommandLine(std::vector<std::string> aParams) {
  std::lock_guard lock(g_cmdMutex);
  g_cmdLine = std::move(aParams);
}

std::vector<std::string> TQuor_Services_Tools::CommandLine() {
  std::lock_guard lock(g_cmdMutex);
  if (!g_cmdLine) g_cmdLine = ReadOwnCommandLine();
  return *g_cmdLine;
}

bool TQuor_Services_Tools::FindSwitch(const std::string& aName) {
  for (const std::string& p : CommandLine()) {
    if (p.empty() || (p[0] != '-' && p[0] != '/' && p[0] != '\\')) continue;
    if (plat::CompareRegistryNames(std::string_view(p).substr(1), aName) == 0) return true;
  }
  return false;
}

bool TQuor_Services_Tools::ConfigMode() {
  return FindSwitch("CONFIGSERVER") || FindSwitch("CONFIGSERVICE");
}
bool TQuor_Services_Tools::QuorRegisterMode() { return FindSwitch("QUORREG"); }
bool TQuor_Services_Tools::QuorUnregisterMode() { return FindSwitch("QUORUNREG"); }

// ---- Services ----

bool TQuor_Services_Tools::ServiceStart(const std::string& aServiceName, const std::string& aMachine,
                                        const TServiceProc& aBeforeStartProc,
                                        const TServiceProc& aAfterStartProc,
                                        std::exception_ptr* aStartFailure) {
  plat::ServiceControlManager scm = OpenManager(aMachine);
  plat::ServiceHandle svc = OpenService(scm, aServiceName);
  auto state = QueryState(svc);
  if (state && (*state == plat::SERVICE_RUNNING || *state == plat::SERVICE_START_PENDING))
    return false;
  Call(aBeforeStartProc);
  bool started = false;
  try {
    svc.Start();
    started = true;
  } catch (...) {
    if (aStartFailure) *aStartFailure = std::current_exception();
  }
  Call(aAfterStartProc);
  return started;
}

void TQuor_Services_Tools::SetStopTimings(const TServiceStopTimings& aTimings) {
  std::lock_guard lock(g_timingsMutex);
  g_timings = aTimings;
}

TServiceStopTimings TQuor_Services_Tools::StopTimings() {
  std::lock_guard lock(g_timingsMutex);
  return g_timings;
}

bool TQuor_Services_Tools::ServiceStop(const std::string& aServiceName, const std::string& aMachine,
                                       bool aKillIfNecessary, const TServiceProc& aBeforeStopProc,
                                       const TServiceProc& aAfterStopProc) {
  return ServiceStop(aServiceName, aMachine, aKillIfNecessary, aBeforeStopProc, aAfterStopProc,
                     StopTimings());
}

bool TQuor_Services_Tools::ServiceStop(const std::string& aServiceName, const std::string& aMachine,
                                       bool aKillIfNecessary, const TServiceProc& aBeforeStopProc,
                                       const TServiceProc& aAfterStopProc,
                                       const TServiceStopTimings& aTimings) {
  // Step 1: the process as it is now, held by pidfd and start time.
  std::optional<plat::ProcessHandle> process;
  {
    plat::ServiceControlManager local = OpenManager("");
    process = OpenService(local, aServiceName).OpenProcess();
  }
  plat::ServiceControlManager scm = OpenManager(aMachine);
  plat::ServiceHandle svc = OpenService(scm, aServiceName);
  Call(aBeforeStopProc);

  auto is = [&](std::uint32_t s) {
    auto state = QueryState(svc);
    return state && *state == s;
  };
  for (int sent = 0; is(plat::SERVICE_RUNNING) && sent < aTimings.MaxStopRequests; ++sent) {
    try {
      svc.Control(plat::SERVICE_CONTROL_STOP);
    } catch (const std::exception&) {
    }
    // The full interval unless the service has stopped: one that refuses the request reports
    // running again and gets the next request only after the interval, as designed.
    WaitWhile(aTimings, aTimings.StopRequestInterval, [&] { return !is(plat::SERVICE_STOPPED); });
  }
  for (int left = aTimings.WaitCount; is(plat::SERVICE_STOP_PENDING) && left > 0; --left)
    WaitWhile(aTimings, aTimings.WaitInterval, [&] { return is(plat::SERVICE_STOP_PENDING); });

  bool killed = false;
  if (aKillIfNecessary && process && StillRunning(*process)) {
    if (!aMachine.empty()) EQuorServiceException::RaiseIt(aServiceName + " stop failed");
    try {
      killed = process->Signal(SIGKILL);
    } catch (const std::ios_base::failure&) {
      killed = false;  // it went while being looked at
    } catch (const std::system_error& e) {
      plat::EOSError::RaiseOSError(static_cast<std::uint32_t>(e.code().value()),
                                   std::strerror(e.code().value()));
    }
    if (killed) process->WaitForExit(std::chrono::seconds(10));
  }
  Call(aAfterStopProc);
  if (killed && !StillRunning(*process)) return true;
  return is(plat::SERVICE_STOPPED);
}

std::uint32_t TQuor_Services_Tools::ServiceProcessID(const std::string& aServiceName,
                                                     const std::string& aMachine) {
  plat::ServiceControlManager scm = OpenManager(aMachine);
  plat::ServiceHandle svc = OpenService(scm, aServiceName);
  try {
    return svc.QueryStatus().ProcessId;
  } catch (const std::exception&) {
    return 0;
  }
}

bool TQuor_Services_Tools::ServiceProcessRunning(const std::string& aServiceName) {
  std::uint32_t pid = ServiceProcessID(aServiceName, "");
  return pid != 0 && ServiceProcessRunning(pid);
}

bool TQuor_Services_Tools::ServiceProcessRunning(std::uint32_t aServiceProcessID) {
  if (aServiceProcessID == 0 || aServiceProcessID > INT32_MAX) return false;
  return plat::IsProcessRunning(static_cast<pid_t>(aServiceProcessID));
}

void TQuor_Services_Tools::CheckServiceUpdate(const std::string& aServiceName,
                                              plat::IServiceObject* aLog, std::string* aLastProblem) {
  plat::ServiceControlManager scm = OpenManager("");
  plat::ServiceHandle svc = OpenService(scm, aServiceName);
  plat::ServiceConfig config;
  try {
    config = svc.QueryConfig();
  } catch (const std::exception&) {
    return;
  }
  std::filesystem::path exe = DequotedString(config.BinaryPathName, '"');
  std::filesystem::path upd = exe;
  upd.replace_extension(".upd");
  // Whatever ends the check without an entry clears the caller's memory of the last one.
  std::string problem;
  struct Remember {
    std::string& problem;
    std::string* last;
    ~Remember() {
      if (last) *last = problem;
    }
  } remember{problem, aLastProblem};
  const auto refuseFile = [&](const std::filesystem::path& file, const std::string& why) {
    problem = fmt::format("Update file {} of {} not installed: {}", file.string(), aServiceName, why);
    if (!aLastProblem || *aLastProblem != problem) ReportUpdateProblem(aLog, problem);
  };
  const auto copyFailed = [](const std::filesystem::path& target, int error) {
    return fmt::format("it cannot be copied to {}: {}", target.string(), std::generic_category().message(error));
  };
  const auto refuse = [&](const std::string& why) { refuseFile(upd, why); };

  struct stat st {};
  if (::lstat(upd.c_str(), &st) != 0) return;
  const UpdateOwners exeOwners(exe, exe);
  if (std::string why = UnsafeUpdateReason(upd, st, exeOwners); !why.empty()) return refuse(why);
  // An update that cannot be read is refused like an unsafe one, and so is one beside an
  // installed executable that cannot be read: the service starts with what is installed. A
  // missing executable is installed from a readable update.
  std::string reading = upd.string();
  try {
    FileVersionOf(reading);
    struct stat exeStat {};
    const bool missing = ::stat(exe.c_str(), &exeStat) != 0 && errno == ENOENT;
    reading = exe.string();
    if (!missing && CompareFilesByVersionAndFileDate(exe.string(), upd.string()) >= 0) return;
  } catch (const std::exception& e) {
    return refuse(fmt::format("{} cannot be read: {}", reading, e.what()));
  }

  // The window module binds to the executable's own symbols and is only loaded with the
  // executable it was built with: the pair is replaced together, the module first, so that a
  // failure leaves the old executable and the next call tries both again. Update files stay
  // after their install, so a module update beside the program may be last time's: only the
  // one built with this executable update belongs to it.
  const std::filesystem::path module = exe.string() + "-windows.so";
  std::filesystem::path moduleUpd = module;
  moduleUpd.replace_extension(".upd");
  struct stat mst {};
  const bool moduleUpdate = ::lstat(moduleUpd.c_str(), &mst) == 0;
  struct stat installed {};
  if (!moduleUpdate && ::lstat(module.c_str(), &installed) == 0)
    return refuse(fmt::format("the window module {} has no update file {}", module.string(), moduleUpd.string()));
  std::string unsafe;
  if (moduleUpdate) {
    const UpdateOwners moduleOwners(module, exe);
    const auto refuseModule = [&](const std::string& why) { refuseFile(moduleUpd, why); };
    if (std::string why = UnsafeUpdateReason(moduleUpd, mst, moduleOwners); !why.empty()) return refuseModule(why);
    std::string expected, found;
    try {
      expected = plat::RecordedModuleBuild(upd);
      found = plat::ModuleBuildId(moduleUpd);
    } catch (const std::exception& e) {
      return refuseModule(e.what());
    }
    if (expected.empty())
      return refuse(fmt::format("the window module's update {} was not built with it (the update records no window module)",
                                moduleUpd.string()));
    if (found != expected)
      return refuse(fmt::format("the window module's update {} was not built with it (build {}, expected {})",
                                moduleUpd.string(), found.empty() ? "unknown" : found, expected));
    if (const int e = InstallUpdate(module, moduleUpd, moduleOwners, unsafe); e != 0)
      return refuseModule(unsafe.empty() ? copyFailed(module, e) : unsafe);
  }
  // A failed copy is tried again at the next call.
  if (const int e = InstallUpdate(exe, upd, exeOwners, unsafe); e != 0)
    refuse(unsafe.empty() ? copyFailed(exe, e) : unsafe);
}

// ---- Texts ----

bool TQuor_Services_Tools::IsGUID(const std::string& aValue) { return plat::IsGUIDText(aValue); }

std::string TQuor_Services_Tools::EncryptString(const std::string& aSource, const std::string& aKeyString) {
  TRijndaelEncoder encoder(aKeyString, std::make_shared<TSHA256HashClassProducer>());
  return encoder.Encode(aSource);
}

std::string TQuor_Services_Tools::DecryptString(const std::string& aSource, const std::string& aKeyString) {
  TRijndaelEncoder encoder(aKeyString, std::make_shared<TSHA256HashClassProducer>());
  return encoder.Decode(aSource);
}

std::string TQuor_Services_Tools::DequotedString(const std::string& aText, char aQuote) {
  if (aText.size() < 2 || aText.front() != aQuote || aText.back() != aQuote) return aText;
  std::string out;
  const std::string inner = aText.substr(1, aText.size() - 2);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != aQuote) {
      out += inner[i];
    } else if (i + 1 < inner.size() && inner[i + 1] == aQuote) {
      out += aQuote;
      ++i;
    }
  }
  return out;
}

int TQuor_Services_Tools::CompareFilesByVersionAndFileDate(const std::string& aFileName1,
                                                           const std::string& aFileName2) {
  auto v1 = FileVersionOf(aFileName1);
  auto v2 = FileVersionOf(aFileName2);
  int byVersion = v2->Compare(*v1) - 1;  // 0: the first is smaller, 2: larger, 1: equal
  if (byVersion != 0) return byVersion;
  struct timespec t1 = ModificationTime(aFileName1), t2 = ModificationTime(aFileName2);
  if (t1.tv_sec != t2.tv_sec) return t1.tv_sec < t2.tv_sec ? -1 : 1;
  if (t1.tv_nsec != t2.tv_nsec) return t1.tv_nsec < t2.tv_nsec ? -1 : 1;
  return 0;
}

// ---- Client lock ----

bool TQuor_Services_Tools::LockClient() {
  g_clientLock.lock();
  std::lock_guard lock(g_clientOwnerMutex);
  g_clientOwner = std::this_thread::get_id();
  ++g_clientDepth;
  return true;
}

plat::TGUID TQuor_Services_Tools::LockMutexName() { return ClientLockName(); }

void TQuor_Services_Tools::UnLockClient() {
  {
    std::lock_guard lock(g_clientOwnerMutex);
    if (g_clientDepth == 0 || g_clientOwner != std::this_thread::get_id()) return;
    if (--g_clientDepth == 0) g_clientOwner = {};
  }
  g_clientLock.unlock();
}

}  // namespace quor
