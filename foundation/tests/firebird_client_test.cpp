// The client binding's load rules and the character-set conversion, without a server.
#include "foundation/firebird_client.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "foundation/firebird_charset.h"

namespace quor {
namespace {

TEST(FirebirdClient, LoadsTheClientAndReportsItsVersion) {
  TQuorServerLibrary library;
  EXPECT_EQ(library.LibraryName(), "libfbclient.so.2");
  EXPECT_DOUBLE_EQ(library.GetIBClientVersion(), 3.0);
  EXPECT_NE(library.IBLibraryHModule(), nullptr);
  EXPECT_NE(library.Api().isc_rollback_retaining, nullptr);
  library.FreeIBLibrary();
  EXPECT_EQ(library.IBLibraryHModule(), nullptr);
  EXPECT_EQ(library.Api().isc_attach_database, nullptr);
  EXPECT_TRUE(library.TryIBLoad());  // loads again on the next use
}

TEST(FirebirdClient, MissingLibraryIsClientErrorOneNamingIt) {
  TQuorServerLibrary library("libfbclient-missing.so.2");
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
  std::vector<void*> handles(16);
  for (size_t i = 0; i < handles.size(); ++i)
    threads.emplace_back([&, i] {
      library.CheckIBLoaded();
      handles[i] = library.IBLibraryHModule();
      // Every thread sees a fully bound table once the load is visible.
      EXPECT_NE(library.Api().isc_dsql_fetch, nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<void*>(handles.begin(), handles.end()).size(), 1u);
  EXPECT_NE(handles[0], nullptr);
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
  EXPECT_FALSE(FirebirdCharsetName("KLINGON"));
  EXPECT_THROW(ToFirebirdCharset("x", "KLINGON"), EIBClientError);
}

TEST(FirebirdCharset, ConvertsOrRefusesButNeverSubstitutes) {
  EXPECT_EQ(ToFirebirdCharset("Gr\xC3\xBC\xC3\x9F" "e", "iso8859_1"), "Gr\xFC\xDF" "e");
  EXPECT_EQ(ToFirebirdCharset("\xE2\x82\xAC", "WIN1252"), "\x80");
  EXPECT_EQ(FromFirebirdCharset("Gr\xFC\xDF" "e", "ISO8859_1"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(ToFirebirdCharset("\xE2\x82\xAC", "NONE"), "\xE2\x82\xAC");
  try {
    ToFirebirdCharset("secret\xE2\x82\xAC", "ISO8859_1");
    FAIL() << "no error";
  } catch (const EIBClientError& e) {
    EXPECT_NE(e.Message().find("ISO8859_1"), std::string::npos);
    EXPECT_EQ(e.Message().find("secret"), std::string::npos);
  }
  EXPECT_THROW(ToFirebirdCharset("bad \xC3", "UTF8"), EIBClientError);
}

}  // namespace
}  // namespace quor
