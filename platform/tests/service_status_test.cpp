// Where a service's status files lie: the fixed buffers the monitor gets and the single record
// path a reader builds must name the same files, for every store root and service name.
#include "platform/service_status.h"

#include "platform/tests/test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace quor::plat::status {
namespace {

class RootVariable {
 public:
  explicit RootVariable(const std::string& root) {
    if (const char* v = ::getenv("QUOR_ROOT")) saved_ = v;
    ::setenv("QUOR_ROOT", root.c_str(), 1);
  }
  ~RootVariable() {
    if (saved_) ::setenv("QUOR_ROOT", saved_->c_str(), 1);
    else ::unsetenv("QUOR_ROOT");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(StatusPathsTest, TheRecordReaderAndTheMonitorNameTheSameFiles) {
  struct Case {
    std::string root, name, stem;
  };
  const Case cases[] = {
      {"/var/lib/quor", "Quor_Dorvane", "QUOR_DORVANE"},
      {"/srv/store/", "svc.1-a", "SVC.1-A"},  // a root ending in '/' gets no second one
      {"relative/store", "my svc/\xC3\xA4", "MY%20SVC%2F%C3%A4"},
      {"/s", "%", "%25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " " + c.name);
    RootVariable root(c.root);
    const std::filesystem::path dir = std::filesystem::path(c.root) / "services";
    const StatusPaths p = MakeStatusPaths(c.name);
    EXPECT_EQ(std::string(p.dir), dir.string());
    EXPECT_EQ(std::string(p.status), (dir / (c.stem + ".status")).string());
    EXPECT_EQ(std::string(p.temp), (dir / (c.stem + ".status.tmp")).string());
    EXPECT_EQ(std::string(p.lock), (dir / (c.stem + ".lock")).string());
    EXPECT_EQ(std::string(p.instance), (dir / (c.stem + ".instance")).string());
    EXPECT_EQ(StatusFilePath(c.name), std::string(p.status));

    StatusPaths unzeroed;
    std::memset(&unzeroed, 'x', sizeof unzeroed);
    MakeStatusPaths(c.name, unzeroed);
    EXPECT_STREQ(unzeroed.status, p.status);
    EXPECT_STREQ(unzeroed.dir, p.dir);
    EXPECT_STREQ(unzeroed.instance, p.instance);
  }
}

TEST(StatusPathsTest, APathTooLongForTheMonitorIsRefusedByBothAlike) {
  // The longest file is the temporary record: a root that leaves room for "<stem>.status" but
  // not for "<stem>.status.tmp" is refused by the reader too.
  for (std::size_t spare : {0u, 2u, 4u, 5u}) {
    const std::string name = "S";
    const std::size_t base = sizeof StatusPaths::temp - std::string("/services/S.status.tmp").size() - 1;
    RootVariable root("/" + std::string(base - 1 + spare, 'r'));
    SCOPED_TRACE(spare);
    const bool fits = spare == 0;
    if (fits) {
      EXPECT_NO_THROW(MakeStatusPaths(name));
      EXPECT_NO_THROW(StatusFilePath(name));
    } else {
      EXPECT_THROW(MakeStatusPaths(name), EServiceControlError);
      EXPECT_THROW(StatusFilePath(name), EServiceControlError);
    }
  }
}

TEST(StatusPathsTest, ARecordWrittenThroughThePathsIsReadByName) {
  testing::TempDir dir;
  RootVariable root(dir.Path().string());
  const StatusPaths p = MakeStatusPaths("Probe Service");
  EnsureStatusDirectory(p);
  StatusRecord rec;
  rec.state = SERVICE_STOPPED;
  rec.win32 = 1067;
  ASSERT_EQ(WriteRecordRaw(p, rec), 0);
  EXPECT_EQ(ReadRecord("probe service"), rec);
  EXPECT_TRUE(StatusRecordExists("PROBE SERVICE"));
  RemoveStatusFiles("Probe Service");
  EXPECT_FALSE(StatusRecordExists("Probe Service"));
}

}  // namespace
}  // namespace quor::plat::status
