// The service control manager: services' configuration in the registry and the operations on
// a service handle. The status record they read and write is in service_status, the start of a
// service's process under its monitor in service_spawn.
#include "platform/service_control.h"

#include "platform/service_spawn.h"
#include "platform/service_status.h"
#include "platform/service_transition.h"
#include "platform/registry.h"
#include "platform/store.h"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <ios>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace quor::plat {

std::string ServiceErrorText(std::uint32_t code) {
  switch (code) {
    case ServiceErrors::FileNotFound: return "The system cannot find the file specified.";
    case ServiceErrors::AccessDenied: return "Access is denied.";
    case ServiceErrors::InvalidParameter: return "The parameter is incorrect.";
    case ServiceErrors::DiskFull: return "There is not enough space on the disk.";
    case ServiceErrors::InvalidName:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ServiceErrors::BadExeFormat:
      return "The file cannot be run as a program: it is neither a program of this system nor a script "
             "beginning with \"#!\".";
    case ServiceErrors::InvalidServiceControl:
      return "The requested control is not valid for this service.";
    case ServiceErrors::RequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ServiceErrors::AlreadyRunning: return "An instance of the service is already running.";
    case ServiceErrors::ServiceDisabled:
      return "The service cannot be started, either because it is disabled or because it has no "
             "enabled devices associated with it.";
    case ServiceErrors::DoesNotExist:
      return "The specified service does not exist as an installed service.";
    case ServiceErrors::CannotAcceptControl:
      return "The service cannot accept control messages at this time.";
    case ServiceErrors::NotActive: return "The service has not been started.";
    case ServiceErrors::ServiceSpecificError:
      return "The service has returned a service-specific error code.";
    case ServiceErrors::ProcessAborted: return "The process terminated unexpectedly.";
    case ServiceErrors::MarkedForDelete:
      return "The specified service has been marked for deletion.";
    case ServiceErrors::Exists: return "The specified service already exists.";
    case ServiceErrors::FileCorrupt: return "The file or directory is corrupted and unreadable.";
    case ServiceErrors::ServerUnavailable: return "The RPC server is unavailable.";
    default: return fmt::format("Unknown error {}.", code);
  }
}

namespace {

using namespace status;

}  // namespace

// ---- Configuration in the registry ----

namespace {

constexpr const char* kServicesPath = "SYSTEM\\CurrentControlSet\\Services";

std::uint32_t RegCodeToService(long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND: return ServiceErrors::DoesNotExist;
    case ERROR_ACCESS_DENIED: return ServiceErrors::AccessDenied;
    default: return static_cast<std::uint32_t>(code);
  }
}

[[noreturn]] void ThrowRegistry(long code) {
  std::uint32_t c = RegCodeToService(code);
  std::string text = ServiceErrorText(c);
  if (c == static_cast<std::uint32_t>(code) && code != ERROR_ACCESS_DENIED) {
    text = RegistryErrorText(code);
    std::string problem = LastRegistryProblem();
    if (!problem.empty()) text += " (" + problem + ")";
  }
  throw EServiceControlError(c, text);
}

bool ValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (char c : name)
    if (c == '\\' || c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

bool HasValue(const RegistryKey& key, std::string_view name) {
  std::uint32_t type = 0, size = 0;
  return key.QueryValue(name, &type, nullptr, &size) == ERROR_SUCCESS;
}

// A value's text; empty when it is missing or of another type.
std::string TextOf(const RegistryValue* v) {
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return {};
  return DecodeRegString(v->data);
}

// A value's number; `def` when it is missing or of another type or size.
std::uint32_t DwordOf(const RegistryValue* v, std::uint32_t def) {
  if (!v || v->type != REG_DWORD || v->data.size() != 4) return def;
  return static_cast<std::uint32_t>(v->data[0]) | static_cast<std::uint32_t>(v->data[1]) << 8 |
         static_cast<std::uint32_t>(v->data[2]) << 16 | static_cast<std::uint32_t>(v->data[3]) << 24;
}

std::string ReadText(const RegistryKey& key, std::string_view name) {
  RegistryValue v;
  return TextOf(key.GetValue(name, v) == ERROR_SUCCESS ? &v : nullptr);
}

std::uint32_t ReadDword(const RegistryKey& key, std::string_view name, std::uint32_t def) {
  RegistryValue v;
  return DwordOf(key.GetValue(name, v) == ERROR_SUCCESS ? &v : nullptr, def);
}

bool IsServiceKey(const RegistryKey& key) {
  return HasValue(key, "ImagePath") && HasValue(key, "Type");
}

// Opens the configuration key of a service; the name found is the key's own (stored case).
long OpenServiceKey(const std::string& name, std::uint32_t access, RegistryKey& key,
                    std::string* storedName = nullptr) {
  if (!ValidServiceName(name)) return ERROR_FILE_NOT_FOUND;
  long rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), access, key);
  if (rc != ERROR_SUCCESS) return rc;
  if (!IsServiceKey(key)) {
    key.Close();
    return ERROR_FILE_NOT_FOUND;
  }
  if (storedName) {
    std::string path;
    if (key.QueryPath(path) == ERROR_SUCCESS) {
      auto pos = path.find_last_of('\\');
      *storedName = pos == std::string::npos ? path : path.substr(pos + 1);
    } else {
      *storedName = name;
    }
  }
  return ERROR_SUCCESS;
}

// A service marked for deletion goes once its process has ended. True when it went (or was
// not marked); false while its process still runs.
bool SettleDeletion(const std::string& name, const RegistryKey& key) {
  if (ReadDword(key, "DeleteFlag", 0) == 0) return true;
  try {
    if (RecordIsLive(ReadRecord(name))) return false;
  } catch (const EServiceControlError&) {
    return false;  // a damaged record may belong to a running process
  }
  RegistryKey services;
  if (RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_ALL_ACCESS, services) ==
      ERROR_SUCCESS)
    services.DeleteSubKeyTree(name);
  RemoveStatusFiles(name);
  return true;
}

// ---- A service's key read whole ----

// What the calls on a service read of its key: its own name, its deletion mark and its
// configuration (DisplayName as stored, empty when none). A start reads it three times (the
// service's opening, the update check's configuration, the start's own), so a read is kept and
// serves again while the hive's change counter stands where it stood when the read began: any
// committed change to the hive, in any process, makes the next call read anew.
struct ServiceKeyRead {
  std::string stored;
  std::uint32_t deleteFlag = 0;
  ServiceConfig config;
};

class ServiceKeyReads {
 public:
  std::shared_ptr<const ServiceKeyRead> Find(const std::string& name, std::uint64_t stamp) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(name);
    return it != kept_.end() && it->second.stamp == stamp ? it->second.read : nullptr;
  }
  void Keep(const std::string& name, std::uint64_t stamp, std::shared_ptr<const ServiceKeyRead> read) {
    std::lock_guard<std::mutex> lock(mu_);
    // One per name the process asks for; a process that asks for many names starts over.
    if (kept_.size() >= kMaxKept && !kept_.contains(name)) kept_.clear();
    kept_[name] = {stamp, std::move(read)};
  }

 private:
  static constexpr std::size_t kMaxKept = 64;
  struct Kept {
    std::uint64_t stamp;
    std::shared_ptr<const ServiceKeyRead> read;
  };
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

// Never destroyed: threads may still start services while static destructors run at exit.
ServiceKeyReads& gKeyReads = *new ServiceKeyReads;

const RegistryValue* FindValue(const std::vector<RegistryValue>& values, std::string_view name) {
  for (const auto& v : values)
    if (CompareRegistryNames(v.name, name) == 0) return &v;
  return nullptr;
}

// Reads the key of service `name` whole, in one view of the hive, or takes the read kept under
// the hive's present change counter; the code as OpenServiceKey's.
long ReadServiceKey(const std::string& name, std::shared_ptr<const ServiceKeyRead>& out) {
  if (!ValidServiceName(name)) return ERROR_FILE_NOT_FOUND;
  const auto now = RegistryReadStamp(HKEY_LOCAL_MACHINE);
  if (now && (out = gKeyReads.Find(name, *now))) return ERROR_SUCCESS;
  std::optional<RegistryTransaction> view;
  bool keep = false;
  std::uint64_t stamp = 0;
  if (now) {
    try {
      view.emplace(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Read);
      const auto own = RegistryReadStamp(HKEY_LOCAL_MACHINE);  // the view's
      keep = own.has_value();
      stamp = own.value_or(0);
    } catch (const ERegistryException&) {
      // The reads below meet the same fault and answer with its code; nothing is kept.
    }
  }
  auto read = std::make_shared<ServiceKeyRead>();
  RegistryKey key;
  long rc = OpenServiceKey(name, KEY_READ, key, &read->stored);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<RegistryValue> values;
  // A key whose values cannot be listed reads as one without them, as each value's read would
  // give its default; such a read is not kept.
  if (key.GetValues(values) != ERROR_SUCCESS) keep = false;
  auto& c = read->config;
  read->deleteFlag = DwordOf(FindValue(values, "DeleteFlag"), 0);
  c.ServiceType = DwordOf(FindValue(values, "Type"), SERVICE_WIN32_OWN_PROCESS);
  c.StartType = DwordOf(FindValue(values, "Start"), SERVICE_DEMAND_START);
  c.ErrorControl = DwordOf(FindValue(values, "ErrorControl"), SERVICE_ERROR_NORMAL);
  c.BinaryPathName = TextOf(FindValue(values, "ImagePath"));
  c.LoadOrderGroup = TextOf(FindValue(values, "Group"));
  c.TagId = DwordOf(FindValue(values, "Tag"), 0);
  std::string start = TextOf(FindValue(values, "ObjectName"));
  c.ServiceStartName = start.empty() ? "LocalSystem" : start;
  c.DisplayName = TextOf(FindValue(values, "DisplayName"));
  if (keep) gKeyReads.Keep(name, stamp, read);
  out = std::move(read);
  return ERROR_SUCCESS;
}

}  // namespace

std::string ServiceKeyPath(const std::string& name) {
  return std::string(kServicesPath) + "\\" + name;
}

// ---- ServiceControlManager ----

ServiceControlManager ServiceControlManager::Open(const std::string& machine) {
  if (!machine.empty()) {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string m = machine;
    while (!m.empty() && m[0] == '\\') m.erase(0, 1);
    if (CompareRegistryNames(m, host) != 0 && CompareRegistryNames(m, "localhost") != 0 &&
        m != "." && m != "127.0.0.1")
      throw EServiceControlError(ServiceErrors::ServerUnavailable);
  }
  return ServiceControlManager();
}

ServiceHandle ServiceControlManager::OpenService(const std::string& name) const {
  std::shared_ptr<const ServiceKeyRead> read;
  long rc = ReadServiceKey(name, read);
  // Only the registry's "no such key" is an answer. When the hive cannot be read, a service
  // with a status record can still be queried and stopped; what needs its configuration
  // fails later with the registry's error.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && StatusRecordExists(name))
    return ServiceHandle(name);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  const std::string& stored = read->stored;
  if (read->deleteFlag != 0) {
    RegistryKey again;
    if (OpenServiceKey(stored, KEY_READ, again) == ERROR_SUCCESS && SettleDeletion(stored, again))
      throw EServiceControlError(ServiceErrors::DoesNotExist);
    throw EServiceControlError(ServiceErrors::MarkedForDelete);
  }
  return ServiceHandle(stored);
}

ServiceHandle ServiceControlManager::CreateService(const std::string& name,
                                                   const std::string& displayName,
                                                   const std::string& binaryPath,
                                                   std::uint32_t startType) const {
  if (!ValidServiceName(name)) throw EServiceControlError(ServiceErrors::InvalidName);
  if (binaryPath.empty() || startType > SERVICE_DISABLED)
    throw EServiceControlError(ServiceErrors::InvalidParameter);
  {
    RegistryKey existing;
    std::string stored;
    if (OpenServiceKey(name, KEY_READ, existing, &stored) == ERROR_SUCCESS) {
      if (ReadDword(existing, "DeleteFlag", 0) == 0)
        throw EServiceControlError(ServiceErrors::Exists);
      if (!SettleDeletion(stored, existing))
        throw EServiceControlError(ServiceErrors::MarkedForDelete);
    }
  }
  RegistryTransaction tx(HKEY_LOCAL_MACHINE, RegistryTransaction::Mode::Write);
  RegistryKey key;
  bool created = false;
  long rc = RegistryKey::OpenRoot(HKEY_LOCAL_MACHINE, KEY_ALL_ACCESS, key);
  RegistryKey svc;
  if (rc == ERROR_SUCCESS) rc = key.CreateSubKey(ServiceKeyPath(name), KEY_ALL_ACCESS, svc, &created);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  if (IsServiceKey(svc)) throw EServiceControlError(ServiceErrors::Exists);
  auto setText = [&](const char* n, const std::string& v) {
    auto bytes = EncodeRegString(v);
    return svc.SetValue(n, REG_SZ, bytes);
  };
  auto setDword = [&](const char* n, std::uint32_t v) {
    auto bytes = EncodeRegDword(v);
    return svc.SetValue(n, REG_DWORD, bytes);
  };
  for (long r : {setDword("Type", SERVICE_WIN32_OWN_PROCESS), setDword("Start", startType),
                 setDword("ErrorControl", SERVICE_ERROR_NORMAL),
                 setText("ImagePath", binaryPath),
                 setText("DisplayName", displayName.empty() ? name : displayName),
                 setText("ObjectName", "LocalSystem")})
    if (r != ERROR_SUCCESS) ThrowRegistry(r);
  try {
    tx.Commit();
  } catch (const ERegistryException& e) {
    throw EServiceControlError(ServiceErrors::AccessDenied, e.what());
  }
  {
    StatusLock lock(name);
    RemoveStatusFiles(name);
  }
  return ServiceHandle(name);
}

std::vector<std::string> ServiceControlManager::ServiceNames() const {
  std::vector<std::string> out;
  RegistryKey services;
  long rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_READ, services);
  if (rc == ERROR_FILE_NOT_FOUND) return out;
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  std::vector<std::string> names;
  rc = services.GetSubKeyNames(names);
  if (rc == ERROR_KEY_DELETED) return out;
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  for (const auto& n : names) {
    RegistryKey key;
    rc = services.OpenSubKey(n, KEY_READ, key);
    if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED) continue;  // went while listing
    if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
    if (!IsServiceKey(key)) continue;
    if (ReadDword(key, "DeleteFlag", 0) != 0) {
      key.Close();
      RegistryKey again;
      if (services.OpenSubKey(n, KEY_READ, again) == ERROR_SUCCESS && SettleDeletion(n, again))
        continue;
    }
    out.push_back(n);
  }
  return out;
}

// ---- ServiceHandle ----

ServiceStatus ServiceHandle::QueryStatus() const { return ToStatus(ReadRecord(name_)); }

ServiceConfig ServiceHandle::QueryConfig() const {
  std::shared_ptr<const ServiceKeyRead> read;
  long rc = ReadServiceKey(name_, read);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  ServiceConfig c = read->config;
  if (c.DisplayName.empty()) c.DisplayName = name_;
  return c;
}

std::string ServiceHandle::QueryDescription() const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_READ, key);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  return ReadText(key, "Description");
}

void ServiceHandle::SetDescription(const std::string& description) const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_READ | KEY_WRITE, key);
  if (rc == ERROR_SUCCESS) {
    auto bytes = EncodeRegString(description);
    rc = key.SetValue("Description", REG_SZ, bytes);
  }
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
}

ServiceStatus ServiceHandle::Start() const {
  ServiceConfig config = QueryConfig();
  if (config.StartType == SERVICE_DISABLED)
    throw EServiceControlError(ServiceErrors::ServiceDisabled);
  std::vector<std::string> args = SplitArguments(config.BinaryPathName);
  // Once the start is recorded or refused (a refusal, too, uses up the ready monitor).
  ServiceStatus started;
  try {
    started = SpawnService(name_, args);
  } catch (...) {
    PrepareServiceMonitor();
    throw;
  }
  PrepareServiceMonitor();
  return started;
}

ServiceStatus ServiceHandle::Control(std::uint32_t control) const {
  StatusLock lock(name_);
  bool sound = true;
  StatusRecord rec = lock.Read(sound);
  std::optional<ProcessHandle> found;
  if (!sound) {
    // A stop still reaches the process its holders name; the record is written anew for it.
    if (control == SERVICE_CONTROL_STOP) found = FindServiceProcess(lock.Paths());
    if (!found) throw DamagedRecord(lock.Paths());
    rec = StatusRecord{};
    rec.state = SERVICE_RUNNING;
    rec.controls = SERVICE_ACCEPT_STOP;
    rec.pid = static_cast<std::uint64_t>(found->Pid());
    rec.starttime = found->StartTime();
  }
  const StatusTransition t = NextStatus(rec, StatusEvent::Control(control, RecordIsLive(rec)));
  if (t.error) throw EServiceControlError(t.error);
  auto process = found ? std::move(found) : OpenRecordedProcess(rec);
  if (!process) throw EServiceControlError(ServiceErrors::NotActive);
  bool sent = false;
  try {
    if (!t.writeAfterSignal) lock.Write(t.record);
    sent = process->Signal(t.signal == StatusSignal::Stop ? SIGTERM : SIGUSR1);
    if (sent && t.writeAfterSignal) lock.Write(t.record);
  } catch (const std::system_error&) {
    throw EServiceControlError(ServiceErrors::AccessDenied);
  }
  if (!sent) throw EServiceControlError(ServiceErrors::NotActive);
  return ToStatus(t.record);
}

void ServiceHandle::Delete() const {
  RegistryKey key;
  long rc = OpenServiceKey(name_, KEY_ALL_ACCESS, key);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  if (ReadDword(key, "DeleteFlag", 0) != 0)
    throw EServiceControlError(ServiceErrors::MarkedForDelete);
  StatusLock lock(name_);
  if (RecordIsLive(lock.Read())) {
    auto bytes = EncodeRegDword(1);
    rc = key.SetValue("DeleteFlag", REG_DWORD, bytes);
    if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
    return;
  }
  key.Close();
  RegistryKey services;
  rc = RegistryKey::Open(HKEY_LOCAL_MACHINE, kServicesPath, KEY_ALL_ACCESS, services);
  if (rc == ERROR_SUCCESS) rc = services.DeleteSubKeyTree(name_);
  if (rc != ERROR_SUCCESS) ThrowRegistry(rc);
  RemoveStatusFiles(name_);
}

std::optional<ProcessHandle> ServiceHandle::OpenProcess() const {
  const std::string file = StatusFilePath(name_);
  StatusRecord rec;
  if (!ReadRecordRaw(file.c_str(), rec)) {
    const auto paths = std::make_unique_for_overwrite<StatusPaths>();  // 20 kB: not on the stack
    MakeStatusPaths(name_, *paths);
    return FindServiceProcess(*paths);
  }
  if (rec.state == SERVICE_STOPPED) return std::nullopt;
  return OpenRecordedProcess(rec);
}

// ---- ServiceStatusReporter ----

void ServiceStatusReporter::Claim() {
  StatusLock lock(name_);
  const StatusRecord rec = lock.Read();
  const pid_t self = ::getpid();
  const StatusTransition t = NextStatus(
      rec, StatusEvent::Claim(static_cast<std::uint64_t>(self), StartTimeOfAnyState(self), RecordIsLive(rec)));
  if (t.error) throw EServiceControlError(t.error);
  lock.Write(t.record);
  HoldInstanceAsService(lock.Paths());
}

bool ServiceStatusReporter::Report(const ServiceStatus& status) {
  StatusLock lock(name_);
  const auto self = static_cast<std::uint64_t>(::getpid());
  bool sound = true;  // a damaged record is nobody's: nothing is reported into it
  const StatusTransition t = NextStatus(lock.Read(sound), StatusEvent::Report(self, status));
  if (t.write) lock.Write(t.record);
  return t.write;
}

std::uint32_t ServiceStatusReporter::TakeControl() {
  StatusLock lock(name_);
  const auto self = static_cast<std::uint64_t>(::getpid());
  bool sound = true;
  const StatusTransition t = NextStatus(lock.Read(sound), StatusEvent::TakeControl(self));
  if (t.write) lock.Write(t.record);
  return t.control;
}

}  // namespace quor::plat
