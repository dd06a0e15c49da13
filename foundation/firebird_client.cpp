#include "foundation/firebird_client.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace quor {

namespace {

// Bounds of an error text: a status vector is short, but a server message is not ours to trust.
constexpr size_t kMaxErrorLines = 32;
constexpr size_t kMaxErrorChars = 4000;

// The entry points a complete client offers, in binding order. The layer calls only those in
// TFbEntryPoints; the others are checked so that a foreign library named like the client is
// refused at load rather than failing later at a call.
constexpr std::initializer_list<const char*> kRequiredBase = {
    "BLOB_get", "BLOB_put", "isc_sqlcode", "isc_sql_interprete", "isc_interprete",
    "isc_vax_integer", "isc_portable_integer",
    "isc_blob_info", "isc_open_blob2", "isc_close_blob", "isc_get_segment", "isc_put_segment",
    "isc_create_blob2", "isc_create_database", "isc_cancel_blob",
    "isc_array_gen_sdl", "isc_array_get_slice", "isc_array_lookup_bounds", "isc_array_lookup_desc",
    "isc_array_set_desc", "isc_array_put_slice", "isc_blob_default_desc", "isc_blob_gen_bpb",
    "isc_blob_lookup_desc", "isc_blob_set_desc",
    "isc_decode_date", "isc_encode_date",
    "isc_dsql_free_statement", "isc_dsql_execute2", "isc_dsql_execute", "isc_dsql_set_cursor_name",
    "isc_dsql_fetch", "isc_dsql_sql_info", "isc_dsql_alloc_statement2", "isc_dsql_prepare",
    "isc_dsql_describe_bind", "isc_dsql_exec_immed2", "isc_dsql_describe",
    "isc_dsql_execute_immediate",
    "isc_drop_database", "isc_detach_database", "isc_attach_database", "isc_database_info",
    "isc_start_multiple", "isc_start_transaction", "isc_commit_transaction",
    "isc_commit_retaining", "isc_rollback_transaction",
    "isc_cancel_events", "isc_que_events", "isc_event_counts", "isc_event_block", "isc_free",
    "isc_add_user", "isc_delete_user", "isc_modify_user",
    "isc_prepare_transaction", "isc_prepare_transaction2", "isc_transaction_info"};

constexpr std::initializer_list<const char*> kRequiredServicesAndDates = {
    "isc_service_attach", "isc_service_detach", "isc_service_query", "isc_service_start",
    "isc_decode_sql_date", "isc_decode_sql_time", "isc_decode_timestamp",
    "isc_encode_sql_date", "isc_encode_sql_time", "isc_encode_timestamp"};

// The entry points of InterBase clients, bound by client version; Firebird clients have none.
constexpr std::initializer_list<const char*> kRequiredFrom70 = {
    "isc_array_gen_sdl2", "isc_array_get_slice2", "isc_array_lookup_bounds2", "isc_array_lookup_desc2",
    "isc_array_set_desc2", "isc_array_put_slice2", "isc_blob_default_desc2", "isc_blob_gen_bpb2",
    "isc_blob_lookup_desc2", "isc_blob_set_desc2"};
constexpr std::initializer_list<const char*> kRequiredFrom71 = {"isc_release_savepoint", "isc_rollback_savepoint",
                                                                "isc_start_savepoint"};
constexpr std::initializer_list<const char*> kBatchFrom80 = {"isc_dsql_batch_execute_immed", "isc_dsql_batch_execute"};
// IBX's XML fetch hooks: never a client's, always the stubs.
constexpr std::initializer_list<const char*> kXmlFetchHooks = {"isc_dsql_xml_fetch", "isc_dsql_xml_fetch_all",
                                                               "isc_dsql_xml_buffer_fetch"};

bool IsOneOf(std::string_view aName, std::initializer_list<const char*> aNames) {
  return std::any_of(aNames.begin(), aNames.end(), [&](const char* n) { return aName == n; });
}

// dlclose on every path out of a load that has not been handed over.
struct LibraryHandle {
  void* handle = nullptr;
  ~LibraryHandle() {
    if (handle) dlclose(handle);
  }
  void* Release() {
    void* h = handle;
    handle = nullptr;
    return h;
  }
};

void* LookUp(void* library, const char* name, bool required) {
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol && required) {
    const char* error = dlerror();
    // 127: the Windows code of a procedure that was not found, as the exception block shows it.
    plat::EOSError::RaiseOSError(
        127, fmt::format("The specified procedure could not be found: {} ({})", name,
                         error ? error : "no such symbol"));
  }
  return symbol;
}

template <typename Fn>
void Bind(void* library, const char* name, Fn& slot, bool required = true) {
  slot = reinterpret_cast<Fn>(LookUp(library, name, required));
}

// Firebird clients answer the major and minor calls with the InterBase level they emulate
// (6.3 for Firebird 3.0); their own version stands at the end of the version text
// ("LI-V6.3.11.33637 Firebird 3.0"), which is preferred when present.
double ClientVersion(const TFbEntryPoints& api) {
  double version = api.isc_get_client_major_version() + api.isc_get_client_minor_version() / 10.0;
  if (api.isc_get_client_version) {
    char text[256] = {};
    api.isc_get_client_version(text);
    text[sizeof text - 1] = '\0';
    const char* product = std::strstr(text, "Firebird ");
    int major = 0, minor = 0;
    if (product && std::sscanf(product, "Firebird %d.%d", &major, &minor) == 2)
      version = major + minor / 10.0;
  }
  return std::round(version * 10000.0) / 10000.0;
}

// The client ends every attachment of the process when it sees SIGTERM or SIGINT, which is how
// every stop arrives; the service's own stop waits for the running export instead. The client
// asks its callbacks before such a shutdown: this one refuses it (0 agrees).
int RefuseShutdownOnSignal(const int aReason, const int, void*) {
  return aReason == fb_shutrsn_signal ? 1 : 0;
}

}  // namespace

TQuorServerLibrary::TQuorServerLibrary(std::string aLibraryName)
    : FLibraryName(std::move(aLibraryName)) {}

TQuorServerLibrary::~TQuorServerLibrary() { FreeIBLibrary(); }

void TQuorServerLibrary::LoadIBLibrary() {
  std::lock_guard<std::mutex> guard(FLoadLock);
  if (FIBLibrary.load(std::memory_order_acquire)) return;

  LibraryHandle library{dlopen(FLibraryName.c_str(), RTLD_NOW | RTLD_LOCAL)};
  if (!library.handle) return;

  TFbEntryPoints api;
  for (const char* name : kRequiredBase) LookUp(library.handle, name, true);
  Bind(library.handle, "isc_rollback_retaining", api.isc_rollback_retaining, false);
  for (const char* name : kRequiredServicesAndDates) LookUp(library.handle, name, true);
  Bind(library.handle, "isc_get_client_version", api.isc_get_client_version, false);
  Bind(library.handle, "isc_get_client_major_version", api.isc_get_client_major_version);
  Bind(library.handle, "isc_get_client_minor_version", api.isc_get_client_minor_version);
  // Error texts: the bounded fb_interpret where the client has it, isc_interprete otherwise.
  Bind(library.handle, "fb_interpret", api.fb_interpret, false);
  Bind(library.handle, "isc_interprete", api.isc_interprete);

  Bind(library.handle, "isc_attach_database", api.isc_attach_database);
  Bind(library.handle, "isc_detach_database", api.isc_detach_database);
  Bind(library.handle, "isc_start_transaction", api.isc_start_transaction);
  Bind(library.handle, "isc_commit_transaction", api.isc_commit_transaction);
  Bind(library.handle, "isc_commit_retaining", api.isc_commit_retaining);
  Bind(library.handle, "isc_rollback_transaction", api.isc_rollback_transaction);
  Bind(library.handle, "isc_dsql_alloc_statement2", api.isc_dsql_alloc_statement2);
  Bind(library.handle, "isc_dsql_prepare", api.isc_dsql_prepare);
  Bind(library.handle, "isc_dsql_describe", api.isc_dsql_describe);
  Bind(library.handle, "isc_dsql_describe_bind", api.isc_dsql_describe_bind);
  Bind(library.handle, "isc_dsql_execute", api.isc_dsql_execute);
  Bind(library.handle, "isc_dsql_execute2", api.isc_dsql_execute2);
  Bind(library.handle, "isc_dsql_fetch", api.isc_dsql_fetch);
  Bind(library.handle, "isc_dsql_free_statement", api.isc_dsql_free_statement);
  Bind(library.handle, "isc_dsql_sql_info", api.isc_dsql_sql_info);
  Bind(library.handle, "isc_sqlcode", api.isc_sqlcode);
  Bind(library.handle, "isc_vax_integer", api.isc_vax_integer);

  const double version = ClientVersion(api);
  const long tenths = std::lround(version * 10);
  std::map<std::string, void*, std::less<>> versioned;
  if (tenths >= 70) {
    for (const char* name : kRequiredFrom70) versioned[name] = LookUp(library.handle, name, true);
    if (tenths >= 71)
      for (const char* name : kRequiredFrom71) versioned[name] = LookUp(library.handle, name, true);
    if (tenths >= 80)
      for (const char* name : kBatchFrom80) versioned[name] = LookUp(library.handle, name, true);
  }

  // Clients before 2.5 have neither the callback nor a shutdown of their own on signals.
  decltype(&::fb_shutdown_callback) shutdownCallback = nullptr;
  Bind(library.handle, "fb_shutdown_callback", shutdownCallback, false);
  if (shutdownCallback) {
    ISC_STATUS_ARRAY status{};
    shutdownCallback(status, RefuseShutdownOnSignal, fb_shut_confirmation, nullptr);
  }

  FIBClientVersion = version;
  FVersionEntryPoints = std::move(versioned);
  FApi = api;
  FIBLibrary.store(library.Release(), std::memory_order_release);
}

void TQuorServerLibrary::FreeIBLibrary() {
  std::lock_guard<std::mutex> guard(FLoadLock);
  void* library = FIBLibrary.exchange(nullptr, std::memory_order_acq_rel);
  if (!library) return;
  FApi = TFbEntryPoints{};
  FVersionEntryPoints.clear();
  FIBClientVersion = 0.0;
  dlclose(library);
}

bool TQuorServerLibrary::TryIBLoad() {
  if (!FIBLibrary.load(std::memory_order_acquire)) LoadIBLibrary();
  return FIBLibrary.load(std::memory_order_acquire) != nullptr;
}

void TQuorServerLibrary::CheckIBLoaded() {
  if (TryIBLoad()) return;
  throw EIBClientError(
      fmt::format("InterBase library {} not found in the path. Please install InterBase to use "
                  "this functionality",
                  FLibraryName),
      0, 1);
}

double TQuorServerLibrary::GetIBClientVersion() {
  CheckIBLoaded();
  return FIBClientVersion;
}

void* TQuorServerLibrary::VersionEntryPoint(std::string_view aName) {
  CheckIBLoaded();
  if (IsOneOf(aName, kXmlFetchHooks))
    throw EIBClientError(fmt::format(
        "{} is an InterBase 6.5 function. Please upgrade to InterBase 6.5 to use this functonality", aName));
  if (const auto bound = FVersionEntryPoints.find(aName); bound != FVersionEntryPoints.end()) return bound->second;
  const long tenths = std::lround(FIBClientVersion * 10);
  if (tenths >= 70 && IsOneOf(aName, kBatchFrom80))
    throw EIBClientError(fmt::format(
        "{} is an InterBase 2007 function. Please upgrade to InterBase 2007 to use this functonality", aName));
  throw EIBClientError(
      fmt::format("{} is not offered by the client library {} (client version {:.1f})", aName, FLibraryName,
                  FIBClientVersion));
}

void* TQuorServerLibrary::IBLibraryHModule() const noexcept {
  return FIBLibrary.load(std::memory_order_acquire);
}

std::string TQuorServerLibrary::InterpretStatus(const ISC_STATUS* status) const {
  std::string text;
  if (!FApi.fb_interpret && !FApi.isc_interprete) return "Firebird client library not loaded";
  const ISC_STATUS* cursor = status;
  // isc_interprete takes no size: clients without fb_interpret document 512 bytes as enough
  // for one line, and the buffer holds four times that.
  char line[2048];
  for (size_t n = 0; n < kMaxErrorLines; ++n) {
    ISC_LONG length;
    if (FApi.fb_interpret) {
      length = FApi.fb_interpret(line, sizeof line, &cursor);
    } else {
      line[0] = '\0';
      ISC_STATUS* next = const_cast<ISC_STATUS*>(cursor);  // only moved along, never written
      length = FApi.isc_interprete(line, &next) ? static_cast<ISC_LONG>(::strnlen(line, sizeof line - 1)) : 0;
      cursor = next;
    }
    if (length <= 0) break;
    if (!text.empty()) text += "\r\n";
    text.append(line, std::min<size_t>(static_cast<size_t>(length), sizeof line - 1));
    if (text.size() >= kMaxErrorChars) {
      size_t cut = kMaxErrorChars;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      text.resize(cut);
      text += "...";
      break;
    }
  }
  if (text.empty()) text = fmt::format("Firebird error {}", status[1]);
  return text;
}

void TQuorServerLibrary::RaiseStatus(const ISC_STATUS* status) const {
  const long sqlCode = FApi.isc_sqlcode ? FApi.isc_sqlcode(status) : 0;
  throw EIBInterBaseError(InterpretStatus(status), sqlCode, static_cast<long>(status[1]));
}

TQuorServerLibrary& GetQuorServerLibrary() {
  static TQuorServerLibrary* const library = new TQuorServerLibrary();
  return *library;
}

}  // namespace quor
