#include "foundation/version_info.h"
#include "platform/tests/test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quor;

namespace {

// A runnable executable of the build that carries a record (helpers do; tests do not).
fs::path AnyHelper() {
  for (const auto& e : fs::directory_iterator(QUOR_BIN_DIR)) {
    const std::string n = e.path().filename().string();
    if (n.ends_with("_test") || n.ends_with("_itest") || n.ends_with("_fbtest")) continue;
    try {
      if (plat::ReadVersionResource(e.path())) return e.path();
    } catch (const std::exception&) {
    }
  }
  return {};
}

// A copy of a helper carrying exactly these items.
fs::path WithItems(const fs::path& dir, const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& items) {
  const fs::path helper = AnyHelper();
  const fs::path copy = dir / name;
  fs::copy_file(helper, copy, fs::copy_options::overwrite_existing);
  plat::ReplaceVersionResource(copy, plat::BuildVersionRecord({}, items));
  return copy;
}

struct Label : IVersionInfoLabel {
  int updates = 0;
  TVerInfo* destroyed = nullptr;
  void UpdateVersionLabel() override { ++updates; }
  void VerInfoDestroyed(TVerInfo* v) override { destroyed = v; }
};

}  // namespace

TEST(FileVersion, PartsAreReadLeniently) {
  struct Case {
    const char* text;
    std::int32_t parts[4];
  } cases[] = {
      {"1.2.3.4", {1, 2, 3, 4}},       {"2.5", {2, 5, 0, 0}},         {"1.2.3.4.5", {1, 2, 3, 4}},
      {"", {0, 0, 0, 0}},              {"1.x.3", {1, 0, 3, 0}},       {" 7. -2.+3.4b", {7, -2, 3, 4}},
      {"..9", {0, 0, 9, 0}},           {"-", {0, 0, 0, 0}},           {"99999999999.1", {0, 1, 0, 0}},
      {"2147483647.-2147483648", {2147483647, -2147483648, 0, 0}},
  };
  for (const auto& c : cases) {
    auto v = CreateFileVersion(c.text);
    EXPECT_EQ(v->GetMajor(), c.parts[0]) << c.text;
    EXPECT_EQ(v->GetMinor(), c.parts[1]) << c.text;
    EXPECT_EQ(v->GetRelease(), c.parts[2]) << c.text;
    EXPECT_EQ(v->GetBuild(), c.parts[3]) << c.text;
  }
}

TEST(FileVersion, CompareSaysWhichIsNewer) {
  struct Case {
    const char* mine;
    const char* other;
    int result;
  } cases[] = {
      {"1.2.3.4", "1.2.10.0", 2}, {"1.2.3.4", "1.2.3.4", 1}, {"1.2.3.4", "1.1.9.9", 0},
      {"1.0.0.0", "1", 1},        {"2.0", "10.0", 2},        {"0.0.0.1", "0.0.0.-1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CreateFileVersion(c.mine)->Compare(*CreateFileVersion(c.other)), c.result) << c.mine << " vs " << c.other;
}

TEST(VersionInfo, ReadsItemsUpperCasedAndKeepsEarlierOnes) {
  quor::testing::TempDir dir("quor-verinfo");
  const auto a = WithItems(dir.Path(), "a", {{"FileVersion", "2.0.0.1"}, {"Comments", "first"}, {"Blank", "  "}});
  const auto b = WithItems(dir.Path(), "b", {{"FileVersion", "3.0.0.0"}, {"CompanyName", "Quor Software"}});
  TVersionInfo info(a);
  EXPECT_EQ(info.GetByIndex(3), "2.0.0.1");
  EXPECT_EQ(info.GetByIndex(10), "first");
  EXPECT_EQ(info.GetByIndex(0), "");
  EXPECT_EQ(info.GetByIndex(11), "");
  EXPECT_EQ(info.VersionInfoItemByName("  fileversion "), "2.0.0.1");
  EXPECT_THROW(info.VersionInfoItemByName("BLANK"), EListError);  // blank values are skipped
  EXPECT_THROW(info.VersionInfoItemByName("nothing"), EListError);

  info.SetLibraryName(b);
  EXPECT_EQ(info.GetByIndex(3), "3.0.0.0");
  EXPECT_EQ(info.GetByIndex(1), "Quor Software");
  EXPECT_EQ(info.GetByIndex(10), "first");  // b lacks COMMENTS: kept from a

  // An ELF file without a record adds nothing and takes nothing away.
  info.SetLibraryName(plat::OwnExecutablePath());
  EXPECT_EQ(info.GetByIndex(3), "3.0.0.0");

  // A damaged record or a missing file raises and leaves the items as they were.
  const auto bad = WithItems(dir.Path(), "bad", {{"FileVersion", "4.0.0.0"}});
  std::string record = plat::BuildVersionRecord({}, {{"FileVersion", "4.0.0.0"}});
  record[plat::verinfo::kFirstStringOffset] = 5;  // an entry shorter than its header
  record[plat::verinfo::kFirstStringOffset + 1] = 0;
  plat::ReplaceVersionResource(bad, record);
  try {
    info.SetLibraryName(bad);
    ADD_FAILURE() << "no error";
  } catch (const plat::EVersionResourceError& e) {
    EXPECT_NE(std::string(e.what()).find(bad.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(info.GetByIndex(3), "3.0.0.0");
  EXPECT_THROW(info.SetLibraryName(dir.Path() / "missing"), plat::EVersionResourceError);
  EXPECT_EQ(info.GetByIndex(3), "3.0.0.0");
}

TEST(VersionInfo, OwnProgramAndXmlEscapesValues) {
  quor::testing::TempDir dir("quor-verinfo");
  const auto f = WithItems(dir.Path(), "x&y", {{"Comments", "a<b & \"c\" 'd'"}, {"Odd Name<1>", "v"}});
  TVersionInfo info(f);
  const std::string xml = info.GetAsXML();
  EXPECT_EQ(xml, "<MODUL>\r\n\t<MODUL_FILE>" + (dir.Path() / "x&amp;y").string() +
                     "</MODUL_FILE>\r\n\t<VERSIONINFO>"
                     "\r\n\t\t<COMMENTS>a&lt;b &amp; &quot;c&quot; &apos;d&apos;</COMMENTS>"
                     "\r\n\t\t<ODD_NAME_1_>v</ODD_NAME_1_>"
                     "\r\n\t</VERSIONINFO>\r\n</MODUL>");
  TVersionInfo empty(plat::OwnExecutablePath());  // no record
  EXPECT_EQ(empty.GetAsXML(), "<MODUL>\r\n\t<MODUL_FILE>" + plat::OwnExecutablePath().string() +
                                  "</MODUL_FILE>\r\n\t<VERSIONINFO/>\r\n</MODUL>");
}

TEST(VerInfo, LibraryTypeReadsTheNamedFileAndUpdatesLabels) {
  quor::testing::TempDir dir("quor-verinfo");
  const auto lib = WithItems(dir.Path(), "lib", {{"FileDescription", "Library"}, {"ProductName", "Quor"}});
  TVerInfo vi;  // the test program itself carries no record
  EXPECT_EQ(vi.FileDescription(), "");
  Label label;
  vi.AddLabel(&label);
  vi.AddLabel(&label);  // once only
  vi.SetLibraryName(lib);  // application type: the name is only stored
  EXPECT_EQ(vi.FileDescription(), "");
  EXPECT_EQ(label.updates, 1);
  vi.SetVerInfoType(TVerInfoType::itLibraryVerInfo);
  EXPECT_EQ(vi.FileDescription(), "Library");
  EXPECT_EQ(vi.ProductName(), "Quor");
  EXPECT_EQ(vi.VersionInfoItemByName("productname"), "Quor");
  EXPECT_EQ(label.updates, 2);
  // A file that cannot be read is swallowed: the items stay, the labels are updated.
  vi.SetLibraryName(dir.Path() / "missing");
  EXPECT_EQ(vi.FileDescription(), "Library");
  EXPECT_EQ(label.updates, 3);

  Label other;
  {
    TVerInfo gone;
    gone.AddLabel(&other);
    gone.RemoveLabel(&other);
    gone.AddLabel(&other);
  }
  EXPECT_NE(other.destroyed, nullptr);
  vi.RemoveLabel(&label);
  vi.UpdateLabels();
  EXPECT_EQ(label.updates, 3);
}

TEST(VerInfo, ProgramWithRecordShowsItsOwnItems) {
  // The version of a helper of the build, read as the program's own file would be.
  TVersionInfo info(AnyHelper());
  EXPECT_EQ(info.GetByIndex(1), "Quor Software");
  EXPECT_EQ(CreateFileVersion(info.GetByIndex(3))->Compare(*CreateFileVersion(info.GetByIndex(9))), 1);
}
