// The Firebird client binding: libfbclient.so.2 loaded at run time and its classic isc_ entry
// points bound, one binding per process shared by every export worker.
//
// Guarantees: the first load is serialised against concurrent first uses; a load that fails
// half-way (a required entry point missing) unloads the library again and leaves every entry
// point empty, so the binding is either fully bound or not loaded at all. Required are the
// classic entry points alone; fb_interpret and the shutdown callback are used where the client
// has them, so the version rules decide about every client that has the classic set. Error texts
// come from fb_interpret (isc_interprete on clients without it) into bounded buffers. Once
// loaded, the entry points are only read and may be called from any thread, each thread on its
// own handles. A loaded client does not end the process's attachments on SIGTERM or SIGINT: the
// program's own stop decides what ends. FreeIBLibrary must not race with callers that still use
// the library; nothing in the programs calls it.
#pragma once

#include <ibase.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/exception.h"
#include "platform/os_error.h"

namespace quor {

// Root of the database layer's errors. SQLCode and IBErrorCode are those of the status vector
// (0 where the error did not come from the server or client library).
class EIBError : public Exception {
 public:
  explicit EIBError(const std::string& message, long sqlCode = 0, long ibErrorCode = 0)
      : Exception(message), FSQLCode(sqlCode), FIBErrorCode(ibErrorCode) {}
  const char* ClassName() const noexcept override { return "EIBError"; }
  long SQLCode() const noexcept { return FSQLCode; }
  long IBErrorCode() const noexcept { return FIBErrorCode; }

 private:
  long FSQLCode;
  long FIBErrorCode;
};

// Errors of the client side: library missing (code 1 in IBErrorCode), misuse of the layer.
QUOR_EXCEPTION_CLASS(EIBClientError, EIBError);
// Errors reported by the client library or the server through a status vector.
QUOR_EXCEPTION_CLASS(EIBInterBaseError, EIBError);

// Typed entry points that the database layer calls; the remaining required ones are only
// checked at load.
struct TFbEntryPoints {
  decltype(&::isc_attach_database) isc_attach_database = nullptr;
  decltype(&::isc_detach_database) isc_detach_database = nullptr;
  decltype(&::isc_start_transaction) isc_start_transaction = nullptr;
  decltype(&::isc_commit_transaction) isc_commit_transaction = nullptr;
  decltype(&::isc_commit_retaining) isc_commit_retaining = nullptr;
  decltype(&::isc_rollback_transaction) isc_rollback_transaction = nullptr;
  decltype(&::isc_rollback_retaining) isc_rollback_retaining = nullptr;  // optional
  decltype(&::isc_dsql_alloc_statement2) isc_dsql_alloc_statement2 = nullptr;
  decltype(&::isc_dsql_prepare) isc_dsql_prepare = nullptr;
  decltype(&::isc_dsql_describe) isc_dsql_describe = nullptr;
  decltype(&::isc_dsql_describe_bind) isc_dsql_describe_bind = nullptr;
  decltype(&::isc_dsql_execute) isc_dsql_execute = nullptr;
  decltype(&::isc_dsql_execute2) isc_dsql_execute2 = nullptr;
  decltype(&::isc_dsql_fetch) isc_dsql_fetch = nullptr;
  decltype(&::isc_dsql_free_statement) isc_dsql_free_statement = nullptr;
  decltype(&::isc_dsql_sql_info) isc_dsql_sql_info = nullptr;
  decltype(&::isc_sqlcode) isc_sqlcode = nullptr;
  decltype(&::isc_vax_integer) isc_vax_integer = nullptr;
  decltype(&::fb_interpret) fb_interpret = nullptr;  // optional: isc_interprete where missing
  // Declared by hand: the header marks it deprecated, which it is only where fb_interpret exists.
  ISC_LONG (*isc_interprete)(ISC_SCHAR*, ISC_STATUS**) = nullptr;
  decltype(&::isc_get_client_major_version) isc_get_client_major_version = nullptr;
  decltype(&::isc_get_client_minor_version) isc_get_client_minor_version = nullptr;
  decltype(&::isc_get_client_version) isc_get_client_version = nullptr;  // optional
};

class TQuorServerLibrary {
 public:
  static constexpr const char* kDefaultLibraryName = "libfbclient.so.2";

  // aLibraryName is a seam for tests (a missing or a wrong library); the programs use the default.
  explicit TQuorServerLibrary(std::string aLibraryName = kDefaultLibraryName);
  ~TQuorServerLibrary();
  TQuorServerLibrary(const TQuorServerLibrary&) = delete;
  TQuorServerLibrary& operator=(const TQuorServerLibrary&) = delete;

  const std::string& LibraryName() const noexcept { return FLibraryName; }

  // Loads and binds when not loaded. A library that cannot be opened leaves the binding unloaded
  // without error; a missing required entry point raises plat::EOSError 127 (nothing stays bound).
  void LoadIBLibrary();
  void FreeIBLibrary();
  // LoadIBLibrary when not loaded; whether the library is now loaded.
  bool TryIBLoad();
  // TryIBLoad; raises EIBClientError code 1 naming the library when it is not loaded.
  void CheckIBLoaded();
  // Client version as major + minor / 10 (3.0 for a Firebird 3.0 client).
  double GetIBClientVersion();
  void* IBLibraryHModule() const noexcept;

  // The bound entry points; CheckIBLoaded first.
  const TFbEntryPoints& Api() const noexcept { return FApi; }

  // The entry points of InterBase clients from 7.0 on and the XML fetch hooks, by name; loads
  // the library first. Clients from 7.0 must offer the ten array and blob descriptor calls
  // ("isc_array_gen_sdl2" ...), from 7.1 the three savepoint calls, from 8.0 the two batch
  // calls; no Firebird client reaches 7.0, so below it none is bound. Returns the bound
  // address. Raises EIBClientError: for the batch calls of a client from 7.0 but below 8.0
  // "<name> is an InterBase 2007 function. Please upgrade to InterBase 2007 to use this
  // functonality"; for an XML fetch hook (isc_dsql_xml_fetch, isc_dsql_xml_fetch_all,
  // isc_dsql_xml_buffer_fetch), whatever the version, "<name> is an InterBase 6.5 function.
  // Please upgrade to InterBase 6.5 to use this functonality"; for any other name the client
  // does not offer, "<name> is not offered by the client library <library> (client version 3.0)".
  void* VersionEntryPoint(std::string_view aName);

  // Status vector to text: the client's lines joined by "\r\n", bounded in length and lines.
  std::string InterpretStatus(const ISC_STATUS* status) const;
  // Raises EIBInterBaseError from a failed status vector.
  [[noreturn]] void RaiseStatus(const ISC_STATUS* status) const;

 private:
  std::string FLibraryName;
  std::mutex FLoadLock;                    // serialises load and free
  std::atomic<void*> FIBLibrary{nullptr};  // published only once everything is bound
  TFbEntryPoints FApi;
  double FIBClientVersion = 0.0;
  std::map<std::string, void*, std::less<>> FVersionEntryPoints;  // bound by the version rules
};

// The process's binding, created on first use and never destroyed: unloading the client
// library while exit handlers or stray threads may still be in it is not worth the risk.
TQuorServerLibrary& GetQuorServerLibrary();

}  // namespace quor
