// The overview window offscreen on a real list in a private machine store: its rows, the check
// boxes under plain and Ctrl clicks, the description, and "Einstellungen..." starting a probe.
#include "watchdog/ui/overview_form.h"

#include "foundation/common_settings.h"
#include "foundation/service_helper.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/tests/service_test_support.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <memory>

namespace quor::wardmoor {
namespace {

namespace fs = std::filesystem;
using Form = TQuor_Wardmoor_OverviewForm;

// Lies under HKEY_LOCAL_MACHINE. Tests go straight to it to delete an entry or plant a malformed
// one, past the classes that normally write the list.
const std::string kList = "Software\\Quor Software\\QuorWardmoor\\MonitoredServices";

// GUIDs in list order (the list reads its keys in name order).
std::string Guid(int i) { return "{" + std::to_string(i) + "0000000-0000-0000-0000-00000000000" + std::to_string(i) + "}"; }

// Fetches the list anew on each call instead of asking the form, so a test sees what was really
// saved. The result is -1 when the list holds no such GUID, a value no test here stores as a
// state.
std::int32_t StoredState(int i) {
  auto items = CreateCommonSettings(true)->GetServiceItems();
  const int at = items->IndexOfGUID(plat::StringToGUID(Guid(i)));
  return at < 0 ? -1 : items->GetItem(at)->GetState();
}

// Entries have to be added before Open(), because the form fills its rows once in its constructor.
// Entry numbers start at 1 and rows at 0, so entry i + 1 is expected in row i.
class OverviewTest : public ::testing::Test {
 protected:
  // One installed service per entry: "Svc<i>" at `path`, with a description.
  void AddService(int i, std::int32_t state, std::int32_t properties, const std::string& path = "/bin/true") {
    // For i = 2 this gives "Svc2" with the GUID {20000000-0000-0000-0000-000000000002}. Only a
    // single digit keeps the GUID well formed.
    const std::string name = "Svc" + std::to_string(i);
    auto svc = plat::ServiceControlManager::Open().CreateService(name, name, path);
    svc.SetDescription("Beschreibung von " + name);
    TQuor_Services_ServiceHelper::RegisterMonitoredService(name, Guid(i), state, properties);
  }
  std::unique_ptr<Form> Open() {
    auto f = std::make_unique<Form>();
    f->show();
    // EXPECT and not ASSERT, since ASSERT needs a function returning void. The wait matters
    // because the helpers below take their click points from the laid-out rows.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(f.get()));
    return f;
  }
  static QTreeWidgetItem* Row(Form& f, int i) { return f.lv_MonitoredServices->topLevelItem(i); }
  static bool Checked(Form& f, int i) { return Row(f, i)->checkState(Form::kColCheck) == Qt::Checked; }
  // Asks the style where it draws the box instead of assuming an offset, so the click hits under
  // whatever style is in use. visualItemRect covers the whole row, so the width is cut to the
  // check column first; without HasCheckIndicator the style would reserve no room for a box.
  static QPoint Indicator(Form& f, int i) {
    QTreeWidget* v = f.lv_MonitoredServices;
    QStyleOptionViewItem opt;
    opt.initFrom(v);
    opt.rect = v->visualItemRect(Row(f, i));
    opt.rect.setWidth(v->header()->sectionSize(Form::kColCheck));
    opt.features = QStyleOptionViewItem::HasCheckIndicator;
    return v->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, v).center();
  }
  static void Click(Form& f, int i, Qt::KeyboardModifiers mods = {}) {
    // The event goes to the viewport because that is the widget an item view takes its mouse input
    // from, and the item rectangles are in its coordinates.
    QTest::mouseClick(f.lv_MonitoredServices->viewport(), Qt::LeftButton, mods, Indicator(f, i));
  }
  static void Select(Form& f, int i) {
    QTreeWidget* v = f.lv_MonitoredServices;
    // The middle of the row lies well right of the 25 px check column, so this selects without
    // touching the box.
    QTest::mouseClick(v->viewport(), Qt::LeftButton, {}, v->visualItemRect(Row(f, i)).center());
  }
  static bool ConfigEnabled(Form& f) {
    // The action's state is brought up to date only when the menu is about to open, so the handler
    // is called by hand before asking.
    f.pm_ServicePopup();
    return f.act_CallConfig->isEnabled();
  }

  // Both settings outlive a test: a failed ASSERT would leave the hive read-only for the next one,
  // or a hook holding references to locals that are gone.
  void TearDown() override {
    plat::SetRegistryHiveReadOnlyForTesting(plat::HKEY_LOCAL_MACHINE, false);
    ui::Tzk_Dialogs::SetShownHookForTesting(nullptr);
  }

  // As a member it is there before the first AddService and goes only after TearDown, so no test
  // sees the entries of another.
  quor::testing::TempStoreRoot root_{"quor-overview"};
};

TEST_F(OverviewTest, RowsShowTheEntriesInListOrderWithBit0AsTheBox) {
  // State 3 has bit 0 set (3 & 1 = 1) and must show as checked like state 1. The last row is
  // checked but has properties 0, which shows that the settings action follows the properties and
  // not the box.
  const struct {
    std::int32_t state, properties;
    bool checked, config;
  } rows[] = {{0, 0, false, false}, {1, 2, true, true}, {3, 2, true, true}, {1, 0, true, false}};
  for (int i = 0; i < 4; ++i) AddService(i + 1, rows[i].state, rows[i].properties);
  auto f = Open();
  quor::testing::SaveShot(*f, "overview_rows");
  ASSERT_EQ(f->lv_MonitoredServices->topLevelItemCount(), 4);
  EXPECT_FALSE(ConfigEnabled(*f)) << "no row selected";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    QTreeWidgetItem* row = Row(*f, i);
    EXPECT_EQ(row->text(Form::kColCheck), "");
    EXPECT_EQ(row->text(Form::kColName).toStdString(), "Svc" + std::to_string(i + 1));
    EXPECT_EQ(row->text(Form::kColVersion), "N/A");  // /bin/true carries no version record
    EXPECT_EQ(row->text(Form::kColExecutable), "/bin/true");
    EXPECT_EQ(Checked(*f, i), rows[i].checked);
    Select(*f, i);
    EXPECT_EQ(ConfigEnabled(*f), rows[i].config);
  }
  const QHeaderView* h = f->lv_MonitoredServices->header();
  EXPECT_EQ(h->sectionSize(Form::kColCheck), 25);
  EXPECT_EQ(h->sectionSize(Form::kColVersion), 80);
  // The name and executable columns depend on the font and the space left, so they get lower
  // bounds where the other two are exact.
  EXPECT_GE(h->sectionSize(Form::kColName), 80);
  EXPECT_GE(h->sectionSize(Form::kColExecutable), 200);
  EXPECT_EQ(f->size(), QSize(558, 399));
}

TEST_F(OverviewTest, PlainClickOrSpaceFlipsBackAndWritesNothing) {
  // One box starts set and the other clear, so the flip back is tried in both directions.
  AddService(1, 1, 2);
  AddService(2, 0, 2);
  auto f = Open();
  // Each change is seen twice: the click's, then the one putting it back.
  QSignalSpy changes(f->lv_MonitoredServices, &QTreeWidget::itemChanged);
  Click(*f, 0);
  Click(*f, 1);
  // Two clicks with two changes each make 4; the space key below adds two more for 6. A box that
  // ignored the click altogether would pass the checks on its state but fail this count.
  EXPECT_EQ(changes.count(), 4);
  EXPECT_TRUE(Checked(*f, 0));
  EXPECT_FALSE(Checked(*f, 1));
  Select(*f, 1);
  QTest::keyClick(f->lv_MonitoredServices, Qt::Key_Space);
  EXPECT_EQ(changes.count(), 6);
  EXPECT_FALSE(Checked(*f, 1));
  EXPECT_EQ(StoredState(1), 1);
  EXPECT_EQ(StoredState(2), 0);
}

TEST_F(OverviewTest, CtrlClickFlipsBit0AloneAndKeepsTheSelection) {
  // States with bit 1 set show that only bit 0 is touched: 3 becomes 2 here, and 2 becomes 3 for
  // the other entry.
  AddService(1, 3, 2);
  AddService(2, 2, 0);
  auto f = Open();
  Select(*f, 0);
  Click(*f, 0, Qt::ControlModifier);
  EXPECT_FALSE(Checked(*f, 0));
  EXPECT_EQ(StoredState(1), 2);
  // value(0) gives a null pointer for an empty selection, so a lost selection fails the comparison
  // instead of reading past the list.
  EXPECT_EQ(f->lv_MonitoredServices->selectedItems().value(0), Row(*f, 0)) << "Ctrl+click toggled the selection";
  Click(*f, 1, Qt::ControlModifier);
  EXPECT_TRUE(Checked(*f, 1));
  EXPECT_EQ(StoredState(2), 3);
  EXPECT_EQ(StoredState(1), 2);
  // The click on the second row's box must not move the selection there either.
  EXPECT_EQ(f->lv_MonitoredServices->selectedItems().value(0), Row(*f, 0));
  // Ctrl+Space on the selected row, under the same rule.
  Select(*f, 1);
  QTest::keyClick(f->lv_MonitoredServices, Qt::Key_Space, Qt::ControlModifier);
  EXPECT_FALSE(Checked(*f, 1));
  EXPECT_EQ(StoredState(2), 2);
}

TEST_F(OverviewTest, CtrlClickThatCannotSaveRevertsTheBoxAndShowsTheError) {
  AddService(1, 1, 2);
  auto f = Open();
  std::string shown;
  // Set before the click, because the error dialog comes up while the click is still being
  // handled. The hook keeps its text and answers it, as nobody is there to press a button.
  ui::Tzk_Dialogs::SetShownHookForTesting([&](ui::Tzk_CustomTaskDialog& d) {
    shown = d.Text();
    d.ClickButton(1);
  });
  // Only now, after the entry was written and the form has read it, so that saving is the one step
  // that fails.
  plat::SetRegistryHiveReadOnlyForTesting(plat::HKEY_LOCAL_MACHINE, true);
  Click(*f, 0, Qt::ControlModifier);
  EXPECT_TRUE(Checked(*f, 0)) << "a failed save must not show as done";
  EXPECT_FALSE(shown.empty());
  plat::SetRegistryHiveReadOnlyForTesting(plat::HKEY_LOCAL_MACHINE, false);
  EXPECT_EQ(StoredState(1), 1);
}

TEST_F(OverviewTest, RowsStayBoundToTheirEntriesWhateverTheOrder) {
  AddService(1, 1, 0);
  AddService(2, 1, 0);
  auto f = Open();
  // Puts Svc2 in row 0 although it is second in the list. Going by row number would then clear the
  // state of Svc1.
  f->lv_MonitoredServices->sortItems(Form::kColName, Qt::DescendingOrder);
  ASSERT_EQ(Row(*f, 0)->text(Form::kColName), "Svc2");
  Click(*f, 0, Qt::ControlModifier);
  EXPECT_EQ(StoredState(2), 0);
  EXPECT_EQ(StoredState(1), 1);
}

TEST_F(OverviewTest, DescriptionOfTheSelectedEntryStaysWhenTheEntryIsGone) {
  AddService(1, 1, 0);
  AddService(2, 1, 0);
  auto f = Open();
  Select(*f, 0);
  EXPECT_EQ(f->Memo1->toPlainText(), "Beschreibung von Svc1");
  Select(*f, 1);
  EXPECT_EQ(f->Memo1->toPlainText(), "Beschreibung von Svc2");
  plat::RegistryKey list;
  ASSERT_EQ(plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, kList, plat::KEY_ALL_ACCESS, list), plat::ERROR_SUCCESS);
  // Removes the list entry behind the open form, which still has its row; the service Svc1 itself
  // stays installed. Selecting that row must leave the text of Svc2 standing.
  ASSERT_EQ(list.DeleteSubKeyTree(Guid(1)), plat::ERROR_SUCCESS);
  Select(*f, 0);
  EXPECT_EQ(f->Memo1->toPlainText(), "Beschreibung von Svc2");
  quor::testing::SaveShot(*f, "overview_description");
}

TEST_F(OverviewTest, SettingsStartsTheImagePathsProgramWithConfigService) {
  // The space in the directory name makes the quotes in the image path count: splitting at the
  // first space would start the wrong program.
  const fs::path probe = root_.Path() / "probe dir" / "argv_probe";
  fs::create_directories(probe.parent_path());
  fs::copy_file(fs::path(QUOR_BIN_DIR) / "argv_probe", probe);
  // The service's own argument "--x" must be dropped, so the probe has to report "/CONFIGSERVICE"
  // as its only argument.
  AddService(1, 1, 2, "\"" + probe.string() + "\" --x");
  auto f = Open();
  Select(*f, 0);
  ASSERT_TRUE(ConfigEnabled(*f));
  f->act_CallConfigExecute();
  const fs::path args = probe.string() + ".args";
  // The program runs as a process of its own, so the test waits for its output file instead of
  // expecting it when the call returns.
  ASSERT_TRUE(quor::testing::Eventually([&] { return fs::exists(args); }, std::chrono::seconds(60)));
  EXPECT_EQ(quor::testing::ReadFile(args), "/CONFIGSERVICE\n");
}

TEST_F(OverviewTest, AListThatCannotBeReadRaisesFromTheConstructor) {
  const fs::path hive = plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE);
  // Nothing has been stored yet in this test, so the directory has to be made before the
  // unreadable hive file can be put there.
  fs::create_directories(hive.parent_path());
  std::ofstream(hive, std::ios::binary) << std::string(5000, 'x');
  try {
    Form f;
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Die Liste der überwachten Dienste kann nicht gelesen werden: die "
                                     "Registrierungsdatei " + hive.string() + " ist beschädigt oder nicht lesbar.");
  }
}

// A long name leaves the executables their 200 px once the window is laid out; both show whole
// as tooltips.
TEST_F(OverviewTest, ALongNameKeepsTheExecutablesTheirMinimumWidth) {
  const std::string path = "/usr/lib/quor/services/bin/" + std::string(60, 'r');
  AddService(1, 1, 0, path);
  auto longName = std::string(80, 'N');
  // Registered directly, since AddService would name the entry "Svc2"; no service of this long
  // name is installed.
  TQuor_Services_ServiceHelper::RegisterMonitoredService(longName, Guid(2), 0, 0);
  auto f = Open();
  quor::testing::SaveShot(*f, "overview_long_name");
  const QHeaderView* h = f->lv_MonitoredServices->header();
  EXPECT_GE(h->sectionSize(Form::kColExecutable), Form::kMinExecutableWidth);
  EXPECT_GE(h->sectionSize(Form::kColName), 80);
  // The four columns together must fit the viewport, so the minimum for the executables is not won
  // by pushing them out of sight.
  EXPECT_LE(h->sectionSize(Form::kColCheck) + h->sectionSize(Form::kColName) + h->sectionSize(Form::kColVersion) +
                h->sectionSize(Form::kColExecutable),
            f->lv_MonitoredServices->viewport()->width());
  EXPECT_EQ(Row(*f, 0)->toolTip(Form::kColExecutable).toStdString(), path);
  EXPECT_EQ(Row(*f, 1)->toolTip(Form::kColName).toStdString(), longName);
}

// A malformed entry leaves the columns as the good rows make them (its key is no name to fit),
// so their paths show whole, and its own row, across the columns, shows why whole.
TEST_F(OverviewTest, AMalformedEntryLeavesTheColumnsToTheGoodRows) {
  AddService(1, 1, 2, "/opt/quor/bin/quor-dorvane-service");
  const auto sections = [](Form& f) {
    std::vector<int> s;
    for (int c = 0; c < 4; ++c) s.push_back(f.lv_MonitoredServices->header()->sectionSize(c));
    return s;
  };
  // The temporary form is gone at the end of this statement, before the malformed entry is
  // written, so these widths come from the good row alone.
  const std::vector<int> good = sections(*Open());
  plat::RegistryKey root, bad;
  ASSERT_EQ(plat::RegistryKey::OpenRoot(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS, root), plat::ERROR_SUCCESS);
  ASSERT_EQ(root.CreateSubKey(kList + "\\" + Guid(2), plat::KEY_ALL_ACCESS, bad), plat::ERROR_SUCCESS);
  ASSERT_EQ(bad.SetValue("", plat::REG_SZ, plat::EncodeRegString(Guid(2))), plat::ERROR_SUCCESS);
  // The digit is stored as text, and the value's type is what makes the entry malformed. Guid(2)
  // sorts after Guid(1), so it becomes row 1.
  ASSERT_EQ(bad.SetValue("State", plat::REG_SZ, plat::EncodeRegString("1")), plat::ERROR_SUCCESS);
  auto f = Open();
  quor::testing::SaveShot(*f, "overview_malformed_entry_columns");
  ASSERT_EQ(f->lv_MonitoredServices->topLevelItemCount(), 2);
  EXPECT_EQ(sections(*f), good);
  QTreeWidget* v = f->lv_MonitoredServices;
  const auto fits = [&](QTreeWidgetItem* row, int column, int width) {
    return v->fontMetrics().horizontalAdvance(row->text(column)) + 8 <= width;  // the cell's margins
  };
  EXPECT_TRUE(fits(Row(*f, 0), Form::kColExecutable, v->header()->sectionSize(Form::kColExecutable)));
  const QString reason = QString::fromUtf8("Fehlerhafter Eintrag, übersprungen: der Wert „State“ ist keine Zahl");
  EXPECT_TRUE(Row(*f, 1)->text(Form::kColCheck).startsWith(reason));
  // Measured against the whole row and not the 25 px check column, because the text spans all
  // columns.
  EXPECT_LE(v->fontMetrics().horizontalAdvance(reason) + 8, v->visualItemRect(Row(*f, 1)).width());
}

// Malformed entries are shown greyed, with why, and take no part in monitoring; they do not
// keep Ctrl+click from switching the other rows, and are never written.
TEST_F(OverviewTest, SkippedEntriesAreShownAsSuch) {
  AddService(1, 1, 2);
  plat::RegistryKey root, bad;
  ASSERT_EQ(plat::RegistryKey::OpenRoot(plat::HKEY_LOCAL_MACHINE, plat::KEY_ALL_ACCESS, root), plat::ERROR_SUCCESS);
  ASSERT_EQ(root.CreateSubKey(kList + "\\" + Guid(2), plat::KEY_ALL_ACCESS, bad), plat::ERROR_SUCCESS);
  ASSERT_EQ(bad.SetValue("", plat::REG_SZ, plat::EncodeRegString(Guid(2))), plat::ERROR_SUCCESS);
  ASSERT_EQ(bad.SetValue("State", plat::REG_SZ, plat::EncodeRegString("1")), plat::ERROR_SUCCESS);  // text, not a number
  auto f = Open();
  quor::testing::SaveShot(*f, "overview_skipped_entry");
  ASSERT_EQ(f->lv_MonitoredServices->topLevelItemCount(), 2);
  QTreeWidgetItem* skipped = Row(*f, 1);
  EXPECT_TRUE(skipped->isFirstColumnSpanned());
  EXPECT_EQ(skipped->text(Form::kColCheck).toStdString(),
            "Fehlerhafter Eintrag, übersprungen: der Wert „State“ ist keine Zahl (" + Guid(2) + ")");
  EXPECT_EQ(skipped->flags(), Qt::NoItemFlags);
  // An invalid value means the row has no box at all, which is different from an unchecked one.
  EXPECT_FALSE(skipped->data(Form::kColCheck, Qt::CheckStateRole).isValid());

  // Compares names, types and raw bytes, so even rewriting "1" as a number would be noticed.
  const auto badValues = [&] {
    std::vector<plat::RegistryValue> all;
    bad.GetValues(all);
    std::vector<std::tuple<std::string, std::uint32_t, std::vector<std::uint8_t>>> r;
    for (const auto& v : all) r.emplace_back(v.name, v.type, v.data);
    return r;
  };
  const auto before = badValues();
  std::string shown;
  ui::Tzk_Dialogs::SetShownHookForTesting([&](ui::Tzk_CustomTaskDialog& d) {
    shown = d.Text();
    d.ClickButton(1);
  });
  // Clicking twice takes the good entry from 1 to 0 and back to 1, so the list is saved twice with
  // the malformed entry in it.
  Click(*f, 0, Qt::ControlModifier);
  EXPECT_FALSE(Checked(*f, 0));
  EXPECT_EQ(StoredState(1), 0);
  Click(*f, 0, Qt::ControlModifier);
  EXPECT_TRUE(Checked(*f, 0));
  EXPECT_EQ(StoredState(1), 1);
  EXPECT_EQ(shown, "");
  EXPECT_EQ(badValues(), before);
}

}  // namespace
}  // namespace quor::wardmoor
