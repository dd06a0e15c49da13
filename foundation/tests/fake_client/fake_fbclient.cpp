// A stand-in client library that claims the InterBase client version named by
// QUOR_FAKE_CLIENT_VERSION ("7.1"), for the binding's version rules. Every entry point is an
// empty function: the binding only looks them up. isc_interprete alone does its work, for the
// error texts of a client without fb_interpret. Built complete, without the savepoint calls
// (QUOR_FAKE_WITHOUT_SAVEPOINTS) and without fb_interpret (QUOR_FAKE_WITHOUT_FB_INTERPRET).
#include <cstdio>
#include <cstdlib>

// C linkage keeps the symbol name unmangled, and default visibility exports it even when the
// library is built with hidden symbols, so a lookup by name finds it. The empty signature matches
// no real prototype, so these functions may be looked up but not called through their real types.
#define QUOR_FAKE(name) \
  extern "C" __attribute__((visibility("default"))) void name() {}

QUOR_FAKE(BLOB_get) QUOR_FAKE(BLOB_put) QUOR_FAKE(isc_sqlcode) QUOR_FAKE(isc_sql_interprete)
QUOR_FAKE(isc_vax_integer) QUOR_FAKE(isc_portable_integer)
QUOR_FAKE(isc_blob_info) QUOR_FAKE(isc_open_blob2) QUOR_FAKE(isc_close_blob) QUOR_FAKE(isc_get_segment)
QUOR_FAKE(isc_put_segment) QUOR_FAKE(isc_create_blob2) QUOR_FAKE(isc_create_database) QUOR_FAKE(isc_cancel_blob)
QUOR_FAKE(isc_array_gen_sdl) QUOR_FAKE(isc_array_get_slice) QUOR_FAKE(isc_array_lookup_bounds)
QUOR_FAKE(isc_array_lookup_desc) QUOR_FAKE(isc_array_set_desc) QUOR_FAKE(isc_array_put_slice)
QUOR_FAKE(isc_blob_default_desc) QUOR_FAKE(isc_blob_gen_bpb) QUOR_FAKE(isc_blob_lookup_desc)
QUOR_FAKE(isc_blob_set_desc) QUOR_FAKE(isc_decode_date) QUOR_FAKE(isc_encode_date)
QUOR_FAKE(isc_dsql_free_statement) QUOR_FAKE(isc_dsql_execute2) QUOR_FAKE(isc_dsql_execute)
QUOR_FAKE(isc_dsql_set_cursor_name) QUOR_FAKE(isc_dsql_fetch) QUOR_FAKE(isc_dsql_sql_info)
QUOR_FAKE(isc_dsql_alloc_statement2) QUOR_FAKE(isc_dsql_prepare) QUOR_FAKE(isc_dsql_describe_bind)
QUOR_FAKE(isc_dsql_exec_immed2) QUOR_FAKE(isc_dsql_describe) QUOR_FAKE(isc_dsql_execute_immediate)
QUOR_FAKE(isc_drop_database) QUOR_FAKE(isc_detach_database) QUOR_FAKE(isc_attach_database)
QUOR_FAKE(isc_database_info) QUOR_FAKE(isc_start_multiple) QUOR_FAKE(isc_start_transaction)
QUOR_FAKE(isc_commit_transaction) QUOR_FAKE(isc_commit_retaining) QUOR_FAKE(isc_rollback_transaction)
QUOR_FAKE(isc_rollback_retaining)
QUOR_FAKE(isc_cancel_events) QUOR_FAKE(isc_que_events) QUOR_FAKE(isc_event_counts) QUOR_FAKE(isc_event_block)
QUOR_FAKE(isc_free) QUOR_FAKE(isc_add_user) QUOR_FAKE(isc_delete_user) QUOR_FAKE(isc_modify_user)
QUOR_FAKE(isc_prepare_transaction) QUOR_FAKE(isc_prepare_transaction2) QUOR_FAKE(isc_transaction_info)
QUOR_FAKE(isc_service_attach) QUOR_FAKE(isc_service_detach) QUOR_FAKE(isc_service_query)
QUOR_FAKE(isc_service_start) QUOR_FAKE(isc_decode_sql_date) QUOR_FAKE(isc_decode_sql_time)
QUOR_FAKE(isc_decode_timestamp) QUOR_FAKE(isc_encode_sql_date) QUOR_FAKE(isc_encode_sql_time)
QUOR_FAKE(isc_encode_timestamp)
#ifndef QUOR_FAKE_WITHOUT_FB_INTERPRET
QUOR_FAKE(fb_interpret)
#endif
// From 7.0, 7.1 and 8.0.
QUOR_FAKE(isc_array_gen_sdl2) QUOR_FAKE(isc_array_get_slice2) QUOR_FAKE(isc_array_lookup_bounds2)
QUOR_FAKE(isc_array_lookup_desc2) QUOR_FAKE(isc_array_set_desc2) QUOR_FAKE(isc_array_put_slice2)
QUOR_FAKE(isc_blob_default_desc2) QUOR_FAKE(isc_blob_gen_bpb2) QUOR_FAKE(isc_blob_lookup_desc2)
QUOR_FAKE(isc_blob_set_desc2)
#ifndef QUOR_FAKE_WITHOUT_SAVEPOINTS
QUOR_FAKE(isc_release_savepoint) QUOR_FAKE(isc_rollback_savepoint) QUOR_FAKE(isc_start_savepoint)
#endif
QUOR_FAKE(isc_dsql_batch_execute_immed) QUOR_FAKE(isc_dsql_batch_execute)

// One line per error code of the vector: "fake client error <code>".
extern "C" __attribute__((visibility("default"))) long isc_interprete(char* aBuffer, const long** aVector) {
  // A zero at the head ends the vector. The buffer is then left untouched, and the 0 returned
  // tells a calling loop to stop.
  if ((*aVector)[0] == 0) return 0;
  // The vector is read in pairs of tag and code, whatever the tag. For {1, 42, 0} the first call
  // writes "fake client error 42" and moves the caller's pointer to the final 0; the second call
  // returns 0.
  const long code = (*aVector)[1];
  *aVector += 2;
  // Returns the length written. No buffer size is passed in, so the caller must provide room: 18
  // characters of text, up to 20 for a 64-bit long and the terminator make 39 bytes.
  return std::sprintf(aBuffer, "fake client error %ld", code);
}

namespace {
// The variable is read again on each call, so a test can change the version within one process. If
// it is unset or has no leading number, both parts are 0; "7" alone gives 7 and 0.
int VersionPart(int aIndex) {
  int major = 0, minor = 0;
  const char* v = std::getenv("QUOR_FAKE_CLIENT_VERSION");
  if (v) std::sscanf(v, "%d.%d", &major, &minor);
  return aIndex == 0 ? major : minor;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) int isc_get_client_major_version() { return VersionPart(0); }
extern "C" __attribute__((visibility("default"))) int isc_get_client_minor_version() { return VersionPart(1); }
extern "C" __attribute__((visibility("default"))) void isc_get_client_version(char* aText) {
  std::snprintf(aText, 64, "WI-V%d.%d.0.0 fake client", VersionPart(0), VersionPart(1));
}
