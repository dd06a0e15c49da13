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

// ---- Versions ----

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

// ---- Update install ----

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

std::filesystem::path WithExtension(std::filesystem::path file, const char* extension) {
  file.replace_extension(extension);
  return file;
}

// An installed file, its pending update and who may bring that.
struct UpdateFile {
  std::filesystem::path target;
  std::filesystem::path update;
  UpdateOwners owners;
};

// Why an update is not installed: the update file concerned and the reason.
struct Refusal {
  std::filesystem::path file;
  std::string why;
};
using Refused = std::optional<Refusal>;

std::string UpdateProblem(const std::string& aServiceName, const Refused& refused) {
  if (!refused) return {};
  return fmt::format("Update file {} of {} not installed: {}", refused->file.string(), aServiceName, refused->why);
}

std::string CopyFailed(const std::filesystem::path& target, int error) {
  return fmt::format("it cannot be copied to {}: {}", target.string(), std::generic_category().message(error));
}

// What the check of a program's update found: whether it is to be installed, or why not.
struct UpdateCheck {
  bool due = false;
  Refused refused;
};

// Due when the update is newer than the installed executable, or the executable is missing.
UpdateCheck CheckProgramUpdate(const UpdateFile& program) {
  struct stat st {};
  if (::lstat(program.update.c_str(), &st) != 0) return {};
  const auto refuse = [&](std::string why) { return UpdateCheck{false, Refusal{program.update, std::move(why)}}; };
  if (std::string why = UnsafeUpdateReason(program.update, st, program.owners); !why.empty()) return refuse(why);
  // An update that cannot be read is refused like an unsafe one, and so is one beside an
  // installed executable that cannot be read: the service starts with what is installed. A
  // missing executable is installed from a readable update.
  std::string reading = program.update.string();
  try {
    FileVersionOf(reading);
    struct stat exeStat {};
    const bool missing = ::stat(program.target.c_str(), &exeStat) != 0 && errno == ENOENT;
    reading = program.target.string();
    return {missing || TQuor_Services_Tools::CompareFilesByVersionAndFileDate(program.target.string(),
                                                                              program.update.string()) < 0,
            std::nullopt};
  } catch (const std::exception& e) {
    return refuse(fmt::format("{} cannot be read: {}", reading, e.what()));
  }
}

// The window module binds to the executable's own symbols and is only loaded with the
// executable it was built with, so a program with a window module beside it (or a pending
// module update) is updated as a pair. Update files stay after their install, so a module
// update beside the program may be last time's: only the one built with this executable update
// belongs to it. Without a module at all, `module` stays empty.
struct ModuleCheck {
  std::optional<UpdateFile> module;
  Refused refused;
};

ModuleCheck CheckModuleUpdate(const UpdateFile& program) {
  const std::filesystem::path module = program.target.string() + "-windows.so";
  UpdateFile paired{module, WithExtension(module, ".upd"), UpdateOwners(module, program.target)};
  const auto refuse = [](const std::filesystem::path& file, std::string why) {
    return ModuleCheck{std::nullopt, Refusal{file, std::move(why)}};
  };
  struct stat st {};
  if (::lstat(paired.update.c_str(), &st) != 0) {
    if (::lstat(module.c_str(), &st) != 0) return {};
    return refuse(program.update, fmt::format("the window module {} has no update file {}", module.string(),
                                              paired.update.string()));
  }
  if (std::string why = UnsafeUpdateReason(paired.update, st, paired.owners); !why.empty())
    return refuse(paired.update, why);
  std::string expected, found;
  try {
    expected = plat::RecordedModuleBuild(program.update);
    found = plat::ModuleBuildId(paired.update);
  } catch (const std::exception& e) {
    return refuse(paired.update, e.what());
  }
  if (expected.empty())
    return refuse(program.update,
                  fmt::format("the window module's update {} was not built with it (the update records no window module)",
                              paired.update.string()));
  if (found != expected)
    return refuse(program.update, fmt::format("the window module's update {} was not built with it (build {}, expected {})",
                                              paired.update.string(), found.empty() ? "unknown" : found, expected));
  return {std::move(paired), std::nullopt};
}

// Copies the update beside its target (atomic_file.h) with the target's mode (a file installed
// for the first time, a program's new window module, takes the update's without anyone's write
// permission but the owner's) and the update's times, synced and closed, not yet in place. On
// a refusal nothing of the copy is left.
Refused CopyBeside(const UpdateFile& file, std::unique_ptr<plat::AtomicFileWriter>& copy) {
  const auto refuse = [&](std::string why) { return Refusal{file.update, std::move(why)}; };
  UniqueFd in(::open(file.update.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.get() < 0) return refuse(errno == ELOOP ? "it is a symbolic link" : CopyFailed(file.target, errno));
  struct stat ust {};
  if (::fstat(in.get(), &ust) != 0) return refuse(CopyFailed(file.target, errno));
  // Checked again on what was opened: the name may have been swapped since.
  if (std::string why = UnsafeUpdateReason(file.update, ust, file.owners); !why.empty()) return refuse(why);
  struct stat est {};
  if (::stat(file.target.c_str(), &est) != 0) {
    if (errno != ENOENT) return refuse(CopyFailed(file.target, errno));
    est.st_mode = ust.st_mode & 0755;
  }
  try {
    // Unnamed until placed: an install killed meanwhile leaves nothing behind.
    copy = std::make_unique<plat::AtomicFileWriter>(file.target, plat::Durability::Durable, plat::Naming::Unnamed);
    char buf[65536];
    for (;;) {
      const ssize_t r = ::read(in.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw std::system_error(errno, std::generic_category());
      if (r == 0) break;
      copy->Write(buf, static_cast<std::size_t>(r));
    }
    copy->SetMode(est.st_mode);
    copy->SetTimes(ust.st_atim, ust.st_mtim);
    copy->Prepare();
  } catch (const std::system_error& e) {
    copy.reset();
    return refuse(CopyFailed(file.target, e.code().value()));
  }
  return std::nullopt;
}

// The copies an install killed before placing them left beside the targets (on a file system
// without unnamed files, or from an earlier build): regular files named exactly as the copies of
// these targets are, nothing else.
void RemoveLeftCopies(const std::vector<UpdateFile>& files) {
  for (const UpdateFile& file : files) {
    const std::filesystem::path folder = file.target.has_parent_path() ? file.target.parent_path() : ".";
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code ec;
    if (dir.get() < 0) continue;
    const std::string target = file.target.filename().string();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      struct stat st {};
      if (plat::IsLeftNewFileName(name, target) &&
          ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
}

// One install at a time in this process: its copies are no leftovers for another.
std::mutex g_installMutex;

// Installs the files in their order, all or none: each is copied beside its target first, and
// only once every copy is whole are they renamed over their targets. A failed copy leaves every
// target as it was; a process that ends between two renames leaves the earlier files new and
// the later ones old, which the next install completes (the program is placed last, so its
// update is still newer than what is installed).
Refused InstallTogether(const std::vector<UpdateFile>& files) {
  std::lock_guard lock(g_installMutex);
  RemoveLeftCopies(files);
  std::vector<std::unique_ptr<plat::AtomicFileWriter>> copies(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    if (Refused refused = CopyBeside(files[i], copies[i])) return refused;
  Refused first;
  for (std::size_t i = 0; i < files.size(); ++i) {
    try {
      copies[i]->Commit();
    } catch (const std::system_error& e) {
      if (!first) first = Refusal{files[i].update, CopyFailed(files[i].target, e.code().value())};
      // One renamed whose folder was not synced is in place: the rest follow it.
      if (!copies[i]->Placed()) return first;
    }
  }
  return first;
}

// The service's executable as configured; none when its configuration cannot be read.
std::optional<std::filesystem::path> ServiceExecutable(const std::string& aServiceName) {
  plat::ServiceControlManager scm = OpenManager("");
  plat::ServiceHandle svc = OpenService(scm, aServiceName);
  try {
    return std::filesystem::path(TQuor_Services_Tools::DequotedString(svc.QueryConfig().BinaryPathName, '"'));
  } catch (const std::exception&) {
    return std::nullopt;
  }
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
  // A stopping service still has its process (which may hold the executable an update would
  // replace): its start would be refused, and it is started only once it has stopped.
  const auto state = QueryState(svc);
  if (state == plat::SERVICE_RUNNING || state == plat::SERVICE_START_PENDING ||
      state == plat::SERVICE_STOP_PENDING)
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

  auto is = [&](std::uint32_t s) { return QueryState(svc) == s; };
  const auto requestStop = [&] {
    try {
      svc.Control(plat::SERVICE_CONTROL_STOP);
    } catch (const std::exception&) {
      // Refused (a starting service accepts no control) or gone: the next look decides.
    }
  };
  // A starting service counts as running: it refuses the request until it runs, and is asked
  // again then, not left to run on behind the stop.
  for (int sent = 0; sent < aTimings.MaxStopRequests; ++sent) {
    const auto state = QueryState(svc);
    if (state != plat::SERVICE_RUNNING && state != plat::SERVICE_START_PENDING) break;
    requestStop();
    // The full interval unless the service has stopped: one that refuses the request reports
    // running again and gets the next request only after the interval, as designed. A starting
    // one gets it as soon as it runs.
    WaitWhile(aTimings, aTimings.StopRequestInterval, [&] {
      const auto now = QueryState(svc);
      return now != plat::SERVICE_STOPPED && !(state == plat::SERVICE_START_PENDING && now != state);
    });
  }
  // Waits while it stops, or while it still starts once the requests are spent: it is asked to
  // stop the moment it runs.
  int left = aTimings.WaitCount;
  for (; left > 0; --left) {
    const auto state = QueryState(svc);
    if (state != plat::SERVICE_STOP_PENDING && state != plat::SERVICE_START_PENDING) break;
    WaitWhile(aTimings, aTimings.WaitInterval, [&] { return QueryState(svc) == state; });
    if (state == plat::SERVICE_START_PENDING && is(plat::SERVICE_RUNNING)) requestStop();
  }
  // A service reports stopped just before its process ends: the process is waited for too
  // (within the waits left), so that nothing of the service outlives its stop.
  if (process && is(plat::SERVICE_STOPPED) && StillRunning(*process))
    WaitWhile(aTimings, aTimings.WaitInterval * left, [&] { return StillRunning(*process); });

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

std::string TQuor_Services_Tools::CheckServiceUpdate(const std::string& aServiceName) {
  const auto exe = ServiceExecutable(aServiceName);
  if (!exe) return {};
  const UpdateFile program{*exe, WithExtension(*exe, ".upd"), UpdateOwners(*exe, *exe)};
  const UpdateCheck check = CheckProgramUpdate(program);
  if (check.refused || !check.due) return UpdateProblem(aServiceName, check.refused);
  ModuleCheck paired = CheckModuleUpdate(program);
  if (paired.refused) return UpdateProblem(aServiceName, paired.refused);
  std::vector<UpdateFile> files;
  if (paired.module) files.push_back(std::move(*paired.module));  // first: see InstallTogether
  files.push_back(program);
  return UpdateProblem(aServiceName, InstallTogether(files));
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
