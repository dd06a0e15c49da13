// Version labels on a real TVerInfo reading copies of a helper of the build that carry chosen
// items, and the helper itself showing its own record.
#include "ui_components/version_info_label.h"

#include "platform/process.h"
#include "platform/tests/test_support.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <QVBoxLayout>
#include <QWidget>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace quor::ui {
namespace {

const fs::path kProbe = fs::path(QUOR_BIN_DIR) / "version_label_probe";

// Writes the chosen items into a copy, so the helper itself keeps the record that the last test
// compares against.
fs::path CopyWithItems(const fs::path& dir, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& items) {
  const fs::path copy = dir / name;
  fs::copy_file(kProbe, copy, fs::copy_options::overwrite_existing);
  plat::ReplaceVersionResource(copy, plat::BuildVersionRecord({}, items));
  return copy;
}

// What a program prints on its standard output.
std::string RunForOutput(const fs::path& program, const fs::path& dir) {
  const std::string outPath = (dir / "out").string();
  // Truncation matters because one directory serves several runs: a shorter second output would
  // otherwise keep the tail of the first.
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  plat::SpawnOptions o;
  o.argv = {program.string()};
  o.set_environment["QT_QPA_PLATFORM"] = "offscreen";
  o.stdout_fd = out;
  plat::ChildProcess child = plat::StartProcess(o);
  ::close(out);
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(plat::ExitCodeOfStatus(child.Wait()), 0);
  std::ifstream f(outPath);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string Caption(const QLabel& l) { return l.text().toStdString(); }

class VersionLabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record has neither Comments nor ProductName, and later tests rely on both being missing.
    lib = CopyWithItems(dir.Path(), "lib",
                        {{"CompanyName", "Quor Software"},
                         {"FileVersion", "3.1.4.1"},
                         {"FileDescription", "Quor-Dorvane Einstellungen"},
                         {"LegalCopyright", "Quor Software"}});
    verInfo = std::make_unique<TVerInfo>();
    // Makes the component read the file named in the next call instead of the running test
    // program.
    verInfo->SetVerInfoType(TVerInfoType::itLibraryVerInfo);
    verInfo->SetLibraryName(lib);
  }
  // Members are destroyed in reverse order, so the component goes before the directory that holds
  // its file.
  quor::testing::TempDir dir{"quor-verlabel"};
  fs::path lib;
  std::unique_ptr<TVerInfo> verInfo;
};

TEST_F(VersionLabelTest, DisplayFormatTakesTheItemAsItsOneTextOrStandsAside) {
  // A format that works with the item as its single argument is applied; one that does not fit
  // leaves the bare item. The name has 13 characters, so %15s adds two blanks on the left, %-15s
  // adds two on the right, %6s changes nothing and %.4s cuts it to "Quor". "%s %s" and "%1:s" ask
  // for a second argument and fall back. "%%s" is valid without using the item and gives "%s".
  // Empty and blank formats show the item.
  struct Case {
    const char* format;
    const char* caption;
  } cases[] = {
      {"© %s", "© Quor Software"},
      {"[%15s]", "[  Quor Software]"},
      {"[%-15s]", "[Quor Software  ]"},
      {"[%6s]", "[Quor Software]"},
      {"%.4s", "Quor"},
      {"%0:s", "Quor Software"},
      {"%d", "Quor Software"},
      {"%s %s", "Quor Software"},
      {"%1:s", "Quor Software"},
      {"%", "Quor Software"},
      {"%*s", "Quor Software"},
      {"%s%", "Quor Software"},
      {"%%s", "%s"},
      {"", "Quor Software"},
      {"  ", "Quor Software"},
      {"<b>%s</b>", "<b>Quor Software</b>"},
  };
  TVersionInfoLabel label;
  label.SetLabelType(ltCompanyName);
  label.SetVerInfo(verInfo.get());
  for (const auto& c : cases) {
    label.SetDisplayFormat(c.format);
    EXPECT_EQ(Caption(label), c.caption) << "format \"" << c.format << "\"";
  }
  // Keeps the <b> of the last case visible as characters.
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

TEST_F(VersionLabelTest, LabelTypesPickTheirItem) {
  TVersionInfoLabel label;
  EXPECT_EQ(label.GetLabelType(), ltFileVersion);
  EXPECT_EQ(Caption(label), "");  // no TVerInfo
  label.SetVerInfo(verInfo.get());
  EXPECT_EQ(Caption(label), "3.1.4.1");
  label.SetLabelType(ltFileDescription);
  EXPECT_EQ(Caption(label), "Quor-Dorvane Einstellungen");
  label.SetLabelType(ltComments);
  EXPECT_EQ(Caption(label), "");  // not in the record
  // This text is the path set on the component, not an item of the record.
  label.SetLabelType(ltLibraryName);
  EXPECT_EQ(Caption(label), lib.string());
  // Lower case and a trailing blank still find FileVersion. The name goes in before the type, so
  // the switch to ltUserItem already has an item to look for.
  label.SetUserItemName("fileversion ");
  label.SetLabelType(ltUserItem);
  EXPECT_EQ(Caption(label), "3.1.4.1");
}

TEST_F(VersionLabelTest, FollowsItsComponentAndForgetsItWhenItGoes) {
  TVersionInfoLabel a, b;
  a.SetVerInfo(verInfo.get());
  b.SetVerInfo(verInfo.get());
  // The first file has no ProductName, so this label gets its first text from the second file.
  b.SetLabelType(ltProductName);
  const fs::path other = CopyWithItems(dir.Path(), "other", {{"FileVersion", "9.9.9.9"}, {"ProductName", "Dorvane"}});
  // One change on the component refreshes both attached labels, with no call on the labels
  // themselves.
  verInfo->SetLibraryName(other);
  EXPECT_EQ(Caption(a), "9.9.9.9");
  EXPECT_EQ(Caption(b), "Dorvane");

  // Moving a label to another component detaches it from the first.
  TVerInfo second;
  a.SetVerInfo(&second);
  EXPECT_EQ(Caption(a), "");  // the test program carries no record
  // Updates the labels still attached; the moved one staying empty shows that it was detached.
  verInfo->SetLibraryName(lib);
  EXPECT_EQ(Caption(a), "");
  EXPECT_EQ(Caption(b), "Dorvane");  // lib lacks PRODUCTNAME: the item read before stays

  // Destroying the component clears the label's text and its pointer, so the label may outlive it.
  verInfo.reset();
  EXPECT_EQ(Caption(b), "");
  EXPECT_EQ(b.GetVerInfo(), nullptr);
  {
    // A label that goes first detaches: the component's later updates do not reach it.
    TVersionInfoLabel gone;
    gone.SetVerInfo(&second);
  }
  // Would reach the destroyed label if its destructor had not detached it. At the end of the test
  // this component is destroyed before the label still attached to it, so that order is exercised
  // as well.
  second.UpdateLabels();
}

TEST_F(VersionLabelTest, MissingUserItemRaisesFromTheSetterButNotFromTheComponent) {
  TVersionInfoLabel missing, fine;
  missing.SetVerInfo(verInfo.get());
  missing.SetUserItemName("CompanyName");
  missing.SetLabelType(ltUserItem);
  EXPECT_EQ(Caption(missing), "Quor Software");
  // The setter reports the missing item to its caller, and the old text is gone afterwards instead
  // of staying as a wrong value.
  EXPECT_THROW(missing.SetUserItemName("NoSuchItem"), EListError);
  EXPECT_EQ(Caption(missing), "");
  // If the failure of the first label escaped the component's update, this one would never get to
  // show 5.0.0.0.
  fine.SetVerInfo(verInfo.get());  // updated after the failing label
  const fs::path other = CopyWithItems(dir.Path(), "other", {{"FileVersion", "5.0.0.0"}});
  EXPECT_NO_THROW(verInfo->SetLibraryName(other));
  EXPECT_EQ(Caption(fine), "5.0.0.0");
  EXPECT_EQ(Caption(missing), "");
}

TEST_F(VersionLabelTest, ShadowKeepsItsValues) {
  TVersionInfoLabel label;
  EXPECT_TRUE(label.GetShadow().Enabled);
  EXPECT_EQ(label.GetShadow().Color, QColor(Qt::black));
  EXPECT_EQ(label.GetShadow().ShadowSpaceX, 1);
  EXPECT_EQ(label.GetShadow().ShadowSpaceY, 1);
  // Each value differs from its default checked above, so a setter that dropped one field would be
  // noticed.
  TShadow s;
  s.Enabled = false;
  s.Color = Qt::red;
  s.ShadowSpaceX = 2;
  s.ShadowSpaceY = 3;
  label.SetShadow(s);
  EXPECT_FALSE(label.GetShadow().Enabled);
  EXPECT_EQ(label.GetShadow().Color, QColor(Qt::red));
  EXPECT_EQ(label.GetShadow().ShadowSpaceX, 2);
  EXPECT_EQ(label.GetShadow().ShadowSpaceY, 3);
}

TEST_F(VersionLabelTest, ThreeLabelsAsAWindowPlacesThem) {
  QWidget w;
  auto* box = new QVBoxLayout(&w);
  auto* description = new TVersionInfoLabel;
  // Keeps the default type, which is the file version.
  auto* version = new TVersionInfoLabel;
  auto* copyright = new TVersionInfoLabel;
  description->SetLabelType(ltFileDescription);
  description->setEnabled(false);
  copyright->SetLabelType(ltLegalCopyRight);
  copyright->SetDisplayFormat("© %s");
  for (auto* l : {description, version, copyright}) {
    l->SetVerInfo(verInfo.get());
    // Adding a label to the layout makes it a child of the window, which then deletes it.
    box->addWidget(l);
  }
  w.resize(260, 90);
  w.show();
  quor::testing::SaveShot(w, "version_labels");
  EXPECT_EQ(Caption(*copyright), "© Quor Software");
  // The labels are the window's children: the component goes first, as a form member would.
  verInfo.reset();
  EXPECT_EQ(Caption(*version), "");
}

TEST(VersionLabelProgramTest, ShowsTheRunningProgramsOwnRecord) {
  quor::testing::TempDir dir("quor-verlabel");
  // The build's own record, as embedded.
  TVersionInfo own(kProbe);
  EXPECT_EQ(RunForOutput(kProbe, dir.Path()),
            own.GetByIndex(2) + "\n" + own.GetByIndex(3) + "\n© " + own.GetByIndex(5) + "\n");
  // Guards against an empty record, where blank output would match blank expectations.
  EXPECT_FALSE(own.GetByIndex(3).empty());
  // A copy carrying other items shows those: the label reads the file that runs.
  const fs::path copy = CopyWithItems(dir.Path(), "probe",
                                      {{"FileDescription", "Quor-Dorvane Einstellungen"},
                                       {"FileVersion", "2.7.1.828"},
                                       {"LegalCopyright", "Quor Software"}});
  EXPECT_EQ(RunForOutput(copy, dir.Path()), "Quor-Dorvane Einstellungen\n2.7.1.828\n© Quor Software\n");
}

}  // namespace
}  // namespace quor::ui
