// The client binding's load rules and the character-set conversion, without a server.
#include "foundation/firebird_client.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/firebird_charset.h"
#include "foundation/firebird_database.h"

namespace quor {
namespace {

// No explicit load comes first, so asking for the version has to bring the library in. The handle
// and table checks that follow rely on that.
TEST(FirebirdClient, LoadsTheClientAndReportsItsVersion) {
  TQuorServerLibrary library;
  EXPECT_EQ(library.LibraryName(), "libfbclient.so.2");
  EXPECT_DOUBLE_EQ(library.GetIBClientVersion(), 3.0);
  EXPECT_NE(library.IBLibraryHModule(), nullptr);
  EXPECT_NE(library.Api().isc_rollback_retaining, nullptr);
  // Unloading has to clear the function table together with the handle, because an address kept
  // after the unload could point into unmapped code.
  library.FreeIBLibrary();
  EXPECT_EQ(library.IBLibraryHModule(), nullptr);
  EXPECT_EQ(library.Api().isc_attach_database, nullptr);
  EXPECT_TRUE(library.TryIBLoad());  // loads again on the next use
}

// The groups follow the lowest InterBase version expected to offer them: these ten from 7.0, the
// savepoint calls from 7.1 and the batch calls from 8.0. The XML hooks are expected to be stubs in
// all versions tested here.
const char* const kFrom70[] = {"isc_array_gen_sdl2", "isc_array_get_slice2", "isc_array_lookup_bounds2",
                               "isc_array_lookup_desc2", "isc_array_set_desc2", "isc_array_put_slice2",
                               "isc_blob_default_desc2", "isc_blob_gen_bpb2", "isc_blob_lookup_desc2",
                               "isc_blob_set_desc2"};
const char* const kSavepoints[] = {"isc_release_savepoint", "isc_rollback_savepoint", "isc_start_savepoint"};
const char* const kBatch[] = {"isc_dsql_batch_execute_immed", "isc_dsql_batch_execute"};
const char* const kXmlHooks[] = {"isc_dsql_xml_fetch", "isc_dsql_xml_fetch_all", "isc_dsql_xml_buffer_fetch"};

// The client error VersionEntryPoint raises for a name, or "" when it returns an address.
std::string EntryPointError(TQuorServerLibrary& library, const char* name) {
  // A null return is turned into a text of its own, so it cannot pass for a bound function.
  // Exceptions other than EIBClientError leave the helper and fail the calling test.
  try {
    return library.VersionEntryPoint(name) ? "" : "null address";
  } catch (const EIBClientError& e) {
    return e.Message();
  }
}

// The message is compared as a whole, so its wording and spelling here must stay identical to what
// the binding raises.
std::string Ib2007(const std::string& name) {
  return name + " is an InterBase 2007 function. Please upgrade to InterBase 2007 to use this functonality";
}

void ExpectXmlHooksAreStubs(TQuorServerLibrary& library) {
  for (const char* hook : kXmlHooks)
    EXPECT_EQ(EntryPointError(library, hook),
              std::string(hook) + " is an InterBase 6.5 function. Please upgrade to InterBase 6.5 to use this functonality");
}

TEST(FirebirdClient, FirebirdClientBindsNoneOfTheInterBaseEntryPoints) {
  TQuorServerLibrary library;
  // This is an assertion that ends the test, because the messages expected below contain the
  // version as "3.0".
  ASSERT_DOUBLE_EQ(library.GetIBClientVersion(), 3.0);
  std::vector<const char*> names(std::begin(kFrom70), std::end(kFrom70));
  names.insert(names.end(), std::begin(kSavepoints), std::end(kSavepoints));
  names.insert(names.end(), std::begin(kBatch), std::end(kBatch));
  // The batch calls are in this list too: with a Firebird client they give the general refusal,
  // not the InterBase 2007 upgrade text that a 7.x client gives.
  for (const char* name : names)
    EXPECT_EQ(EntryPointError(library, name),
              std::string(name) + " is not offered by the client library libfbclient.so.2 (client version 3.0)");
  ExpectXmlHooksAreStubs(library);
}

// A client claiming InterBase versions: what it must offer grows with the version, and the
// batch calls of clients before 8.0 are stubs.
TEST(FirebirdClient, InterBaseClientVersionsBindTheirEntryPoints) {
  const std::string complete = QUOR_FAKE_CLIENT;
  const std::string noSavepoints = QUOR_FAKE_CLIENT_NO_SAVEPOINTS;
  const std::string noFbInterpret = QUOR_FAKE_CLIENT_NO_FB_INTERPRET;  // optional, not refused
  // When loads is false the other flags are not looked at. The same library without savepoints
  // loads as 7.0 but is refused as 7.1, because the savepoint calls are required only from 7.1 on.
  struct Case {
    const char* version;
    const std::string* library;
    bool loads, from70, savepoints, batch;
  } cases[] = {
      {"6.9", &complete, true, false, false, false},
      {"7.0", &complete, true, true, false, false},
      {"7.0", &noSavepoints, true, true, false, false},
      {"7.1", &complete, true, true, true, false},
      {"7.1", &noSavepoints, false, false, false, false},
      {"8.0", &complete, true, true, true, true},
      {"6.9", &noFbInterpret, true, false, false, false},
      {"7.1", &noFbInterpret, true, true, true, false},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.version) + " " + *c.library;
    ::setenv("QUOR_FAKE_CLIENT_VERSION", c.version, 1);
    // The version variable is already set when the binding is created, and a new binding per case
    // keeps handles and addresses of the previous version out of this one.
    TQuorServerLibrary library(*c.library);
    if (!c.loads) {
      try {
        library.TryIBLoad();
        ADD_FAILURE() << label;
      } catch (const plat::EOSError& e) {
        // This is the same error code that the foreign library test expects for a failed look-up.
        // The text must name the first of the savepoint calls.
        EXPECT_EQ(e.ErrorCode(), 127u) << label;
        EXPECT_NE(e.Message().find("isc_release_savepoint"), std::string::npos) << e.Message();
      }
      EXPECT_EQ(library.IBLibraryHModule(), nullptr) << label;
      // The checks below need a loaded library, so a refused case ends here.
      continue;
    }
    ASSERT_TRUE(library.TryIBLoad()) << label;
    EXPECT_DOUBLE_EQ(library.GetIBClientVersion(), std::stod(c.version)) << label;
    void* handle = library.IBLibraryHModule();
    const auto expectBound = [&](const char* name, bool bound) {
      if (bound) {
        // Comparing with the address dlsym finds in the same handle proves that the library's own
        // export is bound. A stub inside the binding would have a different address.
        EXPECT_EQ(library.VersionEntryPoint(name), ::dlsym(handle, name)) << label << " " << name;
      } else {
        EXPECT_NE(EntryPointError(library, name), "") << label << " " << name;
      }
    };
    for (const char* name : kFrom70) expectBound(name, c.from70);
    for (const char* name : kSavepoints) expectBound(name, c.savepoints);
    // The batch calls have three outcomes. For 6.9 there is an error, but not the 2007 text; for
    // 7.0 and 7.1 it is exactly that text; for 8.0 the library's own address is returned.
    for (const char* name : kBatch) {
      expectBound(name, c.batch);
      if (c.from70 && !c.batch) {
        EXPECT_EQ(EntryPointError(library, name), Ib2007(name)) << label;
      }
      if (!c.from70) {
        EXPECT_NE(EntryPointError(library, name), Ib2007(name)) << label;
      }
    }
    ExpectXmlHooksAreStubs(library);
  }
  ::unsetenv("QUOR_FAKE_CLIENT_VERSION");
}

// Without fb_interpret the error texts come from isc_interprete, line by line.
TEST(FirebirdClient, ClientWithoutFbInterpretTellsErrorsThroughIscInterprete) {
  ::setenv("QUOR_FAKE_CLIENT_VERSION", "6.3", 1);
  TQuorServerLibrary library(QUOR_FAKE_CLIENT_NO_FB_INTERPRET);
  ASSERT_TRUE(library.TryIBLoad());
  ::unsetenv("QUOR_FAKE_CLIENT_VERSION");
  EXPECT_EQ(library.Api().fb_interpret, nullptr);
  // The status vector holds pairs of isc_arg_gds and an error code, closed by isc_arg_end. Two
  // codes must give two lines joined by CR LF, with no line break after the last.
  const ISC_STATUS status[] = {isc_arg_gds, 335544344, isc_arg_gds, 335544721, isc_arg_end};
  EXPECT_EQ(library.InterpretStatus(status), "fake client error 335544344\r\nfake client error 335544721");
}

TEST(FirebirdClient, MissingLibraryIsClientErrorOneNamingIt) {
  TQuorServerLibrary library("libfbclient-missing.so.2");
  // A library that cannot be found makes TryIBLoad return false, and CheckIBLoaded turns that into
  // an exception. A library that is found but lacks required functions makes TryIBLoad itself
  // throw, as the foreign library test shows.
  EXPECT_FALSE(library.TryIBLoad());
  try {
    library.CheckIBLoaded();
    FAIL() << "no error";
  } catch (const EIBClientError& e) {
    EXPECT_EQ(e.IBErrorCode(), 1);
    EXPECT_STREQ(e.ClassName(), "EIBClientError");
    EXPECT_EQ(e.Message(),
              "InterBase library libfbclient-missing.so.2 not found in the path. Please install "
              "InterBase to use this functionality");
  }
}

TEST(FirebirdClient, ForeignLibraryLeavesNothingBound) {
  // A real library without the client's entry points: the load stops at the first look-up.
  TQuorServerLibrary library("libz.so.1");
  // The second round shows that a failed load leaves no half-loaded state. If the handle stayed
  // set, the next attempt could take the library for loaded and return without an error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      library.TryIBLoad();
      FAIL() << "no error";
    } catch (const plat::EOSError& e) {
      EXPECT_EQ(e.ErrorCode(), 127u);
      EXPECT_NE(e.Message().find("BLOB_get"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(library.IBLibraryHModule(), nullptr);
    EXPECT_EQ(library.Api().isc_attach_database, nullptr);
    EXPECT_EQ(library.Api().fb_interpret, nullptr);
  }
}

TEST(FirebirdClient, ConcurrentFirstUsesLoadOnce) {
  TQuorServerLibrary library;
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each thread writes to its own
  // element and nothing is reallocated. The index is captured by value because the loop variable
  // moves on.
  std::vector<void*> handles(16);
  for (size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&, i] {
      library.CheckIBLoaded();
      handles[i] = library.IBLibraryHModule();
      // Every thread sees a fully bound table once the load is visible.
      EXPECT_NE(library.Api().isc_dsql_fetch, nullptr);
    });
  for (auto& t : threads) t.join();
  // Sixteen null handles would also make a set of size one, hence the separate null check after
  // it.
  EXPECT_EQ(std::set<void*>(handles.begin(), handles.end()).size(), 1u);
  EXPECT_NE(handles[0], nullptr);
}

// A server that accepts and never answers: the connect ends at its time-out with the client's
// error, not after the client's own default (180 s).
TEST(FirebirdConnect, ServerThatNeverAnswersEndsTheConnectAtItsTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the database
  // name. The kernel completes TCP connections for a listening socket by itself, so the client
  // gets through although nothing has called accept yet.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(TIBDatabase::kDefaultConnectTimeout, std::chrono::seconds(20));

  TIBDatabase database;
  database.SetDatabaseName("127.0.0.1/" + std::to_string(ntohs(address.sin_port)) + ":/srv/none.fdb");
  database.Params() = {"user_name=SYSDBA", "password=x"};
  database.SetConnectTimeout(std::chrono::seconds(1));
  // The connect runs on its own thread so that the test can limit how long it waits. The future is
  // declared after the database and so destroyed before it; its destructor waits for the task,
  // which therefore cannot outlive the database it refers to.
  auto connect = std::async(std::launch::async, [&] { database.Connect(); });
  // Generous for a busy machine, far below the client's default.
  const bool ended = connect.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the connect waits beyond its time-out";
  // Taking the queued connection only now leaves the client unanswered during the whole wait, and
  // shows that it failed on the silence and not on an unreachable port.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_GE(accepted, 0) << "the client never reached the server";
  if (accepted >= 0) ::close(accepted);  // ends a connect still waiting
  // get rethrows the exception of the connect thread, but blocks until that thread is done. It
  // therefore comes after the close that releases a connect still hanging.
  EXPECT_THROW(connect.get(), EIBInterBaseError);
  EXPECT_FALSE(database.Connected());
  ::close(listener);
}

TEST(FirebirdCharset, NamesMatchWithoutCaseAndByAlias) {
  const struct {
    const char* given;
    const char* canonical;
  } cases[] = {{"iSO8859_1", "ISO8859_1"}, {"latin1", "ISO8859_1"}, {"utf-8", "UTF8"},
               {"Win1252", "WIN1252"},     {"none", "NONE"},         {"unicode_fss", "UNICODE_FSS"}};
  for (const auto& c : cases) {
    auto name = FirebirdCharsetName(c.given);
    ASSERT_TRUE(name) << c.given;
    EXPECT_EQ(*name, c.canonical) << c.given;
  }
  // An unknown name gives an empty result from the look-up, while the conversion throws for it.
  EXPECT_FALSE(FirebirdCharsetName("KLINGON"));
  EXPECT_THROW(ToFirebirdCharset("x", "KLINGON"), EIBClientError);
}

TEST(FirebirdCharset, ConvertsOrRefusesButNeverSubstitutes) {
  // The literals are split before the "e" because it would otherwise be read as another digit of
  // the hex escape. The two-byte sequences C3 BC and C3 9F become the single bytes FC and DF.
  EXPECT_EQ(ToFirebirdCharset("Gr\xC3\xBC\xC3\x9F" "e", "iso8859_1"), "Gr\xFC\xDF" "e");
  EXPECT_EQ(ToFirebirdCharset("\xE2\x82\xAC", "WIN1252"), "\x80");
  EXPECT_EQ(FromFirebirdCharset("Gr\xFC\xDF" "e", "ISO8859_1"), "Gr\xC3\xBC\xC3\x9F" "e");
  // NONE passes the bytes through unchanged, so the three bytes of the euro sign survive. WIN1252
  // above has a single byte for it, and ISO8859_1 below has none and must refuse.
  EXPECT_EQ(ToFirebirdCharset("\xE2\x82\xAC", "NONE"), "\xE2\x82\xAC");
  try {
    ToFirebirdCharset("secret\xE2\x82\xAC", "ISO8859_1");
    FAIL() << "no error";
  } catch (const EIBClientError& e) {
    EXPECT_NE(e.Message().find("ISO8859_1"), std::string::npos);
    EXPECT_EQ(e.Message().find("secret"), std::string::npos);
  }
  // C3 starts a two-byte sequence that never ends here. UTF8 as the target still checks its input,
  // unlike NONE.
  EXPECT_THROW(ToFirebirdCharset("bad \xC3", "UTF8"), EIBClientError);
}

}  // namespace
}  // namespace quor
