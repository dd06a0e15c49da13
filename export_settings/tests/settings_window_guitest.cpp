// The settings window offscreen on a private store: the connection inspector's rows and look,
// the connection commands, the Ctrl gate of the popup, and what reaches the registry at the close.
#include "export_settings/settings_window.h"

#include "export_service/stored_secret.h"
#include "export_service/tests/settings_registry.h"
#include "export_service/tests/test_root.h"
#include "export_settings/inspector_items.h"
#include "platform/registry.h"
#include "platform/unique_fd.h"
#include "platform/tests/test_support.h"
#include "ui_components/scaler.h"
#include "export_settings/rest_periods_editor.h"
#include "export_settings/tests/modal_steps.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "ui_components/ui_application.h"
#include "ui_components/tests/gui_test_env.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QFileDialog>
#include <QMessageBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QPointer>
#include <QScreen>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quor {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using ui::TInspectorItem;

// These GUI tests run the settings window against a registry store that the fixture empties before
// each test. A test usually seeds connections with Store, builds a window, edits through the
// inspector's model or through real widgets, and then compares the combo, the inspected object and
// the settings items. Edits first live in a buffer, move to the settings item when a connection is
// selected, and reach the registry when the window closes. Checks of the stored result therefore
// let the window's scope end first and then read the store again. Dialogs are replaced by
// process-wide hooks, or answered by a callback registered before the call that blocks on them.
// Errors raised in a triggered command are collected by CaughtExceptions.
const std::string kConnections = kBase + "\\Connections\\";

// Exceptions that reach the application's handler, as texts.
struct CaughtExceptions {
  // In the order they were caught, so a test can compare the whole list and also notice a message
  // that came twice.
  std::vector<std::string> texts;
  // The handler is static and keeps this object's address, so the object must stay where it is and
  // be declared before the window. It is then destroyed after the window, and errors raised while
  // the window goes down still find it.
  CaughtExceptions() {
    ui::TQuorApplication::SetExceptionHandler([this](std::exception_ptr e) {
      try {
        // An exception_ptr can't be inspected directly; rethrowing it is how its text is reached.
        // Only types derived from std::exception are recorded here.
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        texts.emplace_back(ex.what());
      }
    });
  }
  // Sets no handler rather than the previous one, so two of these objects must not overlap.
  ~CaughtExceptions() { ui::TQuorApplication::SetExceptionHandler(nullptr); }
};

// Common ground of the window tests: an emptied store, stubbed file dialogs and the helpers that
// address rows by path. The hooks it sets are global, so whatever a test installs must be undone
// in TearDown, even when an ASSERT ends the test early.
class SettingsWindowTest : public ::testing::Test {
 protected:
  // The store is cleared before the test and not after it, so leftovers of an aborted test can't
  // leak into the next one.
  void SetUp() override {
    DeleteKey(kBase);
    SetConnectionFileDialogsForTesting(&dialogs_);
  }
  // Runs after a fatal assertion too. Without it a later test would call into a dead fixture's
  // dialogs, or find the hive still read-only.
  void TearDown() override {
    SetConnectionFileDialogsForTesting(nullptr);
    SetRestPeriodsEditorForTesting(nullptr);
    plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, false);
  }

  // Stores connections named `names` (in list order) and returns their GUID texts.
  static std::vector<std::string> Store(const std::vector<std::string>& names) {
    // The tests pass false where they go on to Save and true where they only read.
    IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
    std::vector<std::string> guids;
    for (const auto& n : names) {
      // The index is one more than the number of GUIDs so far: the first name gets
      // {00000001-0000-4000-8000-000000000000}, the second {00000002-...}. The doubled braces in
      // the format string produce the literal braces around the GUID.
      IConnectionItemPtr c = s->GetConnections().AddItem();
      // Keys in the order of the names: a snapshot lists connections by key.
      c->SetGUID(plat::StringToGUID(fmt::format("{{{:08X}-0000-4000-8000-000000000000}}", guids.size() + 1)));
      c->SetName(n);
      guids.push_back(c->GetConnectionKey());
    }
    // The window loads its own settings from the store, so connections that weren't saved here
    // would not appear in it.
    s->Save();
    return guids;
  }
  // Texts in display order, which lets a test check names, order and count in one comparison.
  static std::vector<std::string> ComboTexts(TQuor_Dorvane_Settings& w) {
    std::vector<std::string> out;
    for (int i = 0; i < w.ConnectionsCombo().count(); ++i) out.push_back(w.ConnectionsCombo().itemText(i).toStdString());
    return out;
  }
  // The name comes from the buffered inspector object, not from the settings item, so it already
  // includes an edit that hasn't been applied.
  static std::string Shown(TQuor_Dorvane_Settings& w) {
    return w.InspectedConnection() ? w.InspectedConnection()->GetConnectionName() : "<none>";
  }
  // Finds a row by its dotted path, such as "Database.UserName". Bare names are not enough,
  // because EventID or RunArguments occur under three different actions. The walk upwards stops at
  // the item without a parent, so the root's name never enters the path. A path that matches
  // nothing records a non-fatal failure and yields null.
  static TInspectorItem* Row(ui::Tzk_Inspector& in, const std::string& path) {
    for (TInspectorItem* it : in.Model().AllItems()) {
      std::string p = it->Name();
      for (TInspectorItem* q = it->Parent(); q && q->Parent(); q = q->Parent()) p = q->Name() + "." + p;
      if (p == path) return it;
    }
    ADD_FAILURE() << "no row " << path;
    return nullptr;
  }
  // Writes to column 1, the value column, without opening an editor. It insists that the model
  // accepts the value, so it can't be used for input that should be refused. The ASSERT leaves
  // only this helper; the calling test runs on.
  static void SetText(ui::Tzk_Inspector& in, const std::string& path, const QString& text) {
    ASSERT_TRUE(in.Model().setData(in.Model().IndexOf(Row(in, path), 1), text, Qt::EditRole));
  }

  // SetUp hands out its address, so it has to live until TearDown has withdrawn the hook.
  TConnectionFileDialogs dialogs_;
  quor::testing::TempDir dir_{"quor-setwin"};

 public:
  // Public because the case lambdas in ConnectionCommands reach these through a SettingsWindowTest
  // reference, which protected access from a derived test class does not allow. An empty optional
  // plays the part of a cancelled dialog.
  std::optional<std::string> saveFile_, openFile_;
  // The stubs read the optionals at the time of the call, so a test may choose the file after the
  // window has been built.
  SettingsWindowTest() {
    dialogs_.Save = [this](QWidget*) { return saveFile_; };
    dialogs_.Open = [this](QWidget*) { return openFile_; };
  }
};

// A stored text value as it is in the registry (credentials enciphered).
std::string StoredText(const std::string& path, const char* name) {
  plat::RegistryKey k;
  plat::RegistryValue v;
  // A key that can't be opened and a value that can't be read give the same marker, so a failed
  // comparison prints something readable instead of stopping the helper.
  if (plat::RegistryKey::Open(plat::HKEY_LOCAL_MACHINE, path, plat::KEY_READ, k) != plat::ERROR_SUCCESS ||
      k.GetValue(name, v) != plat::ERROR_SUCCESS)
    return "<missing>";
  return plat::DecodeRegString(v.data);
}

// What a user can see of one inspector row, gathered into a value so that the whole page can be
// compared as one vector.
struct RowLook {
  std::string name;
  int depth;
  bool readOnly, bold, shaded, masked, checkBox;
  bool operator==(const RowLook&) const = default;
};

// Lets GoogleTest print a row on a mismatch. Flags appear only when set: the Password row reads
// "Password d1 bold shaded masked".
std::ostream& operator<<(std::ostream& o, const RowLook& r) {
  return o << r.name << " d" << r.depth << (r.readOnly ? " ro" : "") << (r.bold ? " bold" : "")
           << (r.shaded ? " shaded" : "") << (r.masked ? " masked" : "") << (r.checkBox ? " check" : "");
}

// Pins the complete row list of the connection page. In this table bold marks exactly the editable
// rows and shading exactly the rows at depth 1, so a new property needs an entry in the right
// place with flags that follow both rules.
TEST_F(SettingsWindowTest, ConnectionRowsInOrderWithTheirLook) {
  Store({"Nord"});
  TQuor_Dorvane_Settings w;
  ui::TInspectorModel& m = w.ConnectionInspector().Model();
  std::vector<RowLook> rows;
  for (TInspectorItem* it : m.AllItems()) {
    const QModelIndex i = m.IndexOf(it, 1);
    // The look is taken from the roles the view paints with. A valid background means shaded and a
    // valid check state means the cell has a check box; an invalid variant means the default look.
    rows.push_back({it->Name(), it->Depth(), it->ReadOnly(), m.data(i, Qt::FontRole).value<QFont>().bold(),
                    m.data(i, Qt::BackgroundRole).isValid(), it->Masked(), m.data(i, Qt::CheckStateRole).isValid()});
  }
  // name, depth, read-only, bold, shaded, masked, check box
  const std::vector<RowLook> expected = {
      {"ConnectionKey", 0, true, false, false, false, false},
      {"ConnectionName", 0, false, true, false, false, false},
      {"Database", 0, true, false, false, false, false},
      {"CharacterSet", 1, false, true, true, false, false},
      {"FileName", 1, false, true, true, false, false},
      {"LoginAsDBAdmin", 1, false, true, true, false, true},
      {"NoDBTriggers", 1, false, true, true, false, true},
      {"Password", 1, false, true, true, true, false},
      {"ServerName", 1, true, false, true, false, false},
      {"UserName", 1, false, true, true, false, false},
      {"DidavaExportContextVariables", 0, true, false, false, false, false},
      {"DidavaExportCharacterSet", 1, false, true, true, false, false},
      {"DidavaExportDBFilename", 1, false, true, true, false, false},
      {"DidavaExportPath", 1, false, true, true, false, false},
      {"DidavaExportSubfolder", 1, false, true, true, false, false},
      {"DidavaExportUserName", 1, false, true, true, false, false},
      {"DidavaExportUserPassword", 1, false, true, true, true, false},
      {"ExportIntervalMinutes", 0, false, true, false, false, false},
      {"ExportTriggerEventID", 0, false, true, false, false, false},
      {"ExportTriggerEventSource", 0, false, true, false, false, false},
      {"ExportTriggerEventTypes", 0, false, true, false, false, false},
      {"eltSuccess", 1, false, true, true, false, true},
      {"eltErrorType", 1, false, true, true, false, true},
      {"eltWarningType", 1, false, true, true, false, true},
      {"eltInformationType", 1, false, true, true, false, true},
      {"eltAuditSuccess", 1, false, true, true, false, true},
      {"eltAuditFailure", 1, false, true, true, false, true},
      {"OnFailureAction", 0, true, false, false, false, false},
      {"EventID", 1, false, true, true, false, false},
      {"RunArguments", 1, false, true, true, false, false},
      {"RunDirectory", 1, false, true, true, false, false},
      {"RunProgramOrScript", 1, false, true, true, false, false},
      {"OnStartExportAction", 0, true, false, false, false, false},
      {"EventID", 1, false, true, true, false, false},
      {"RunArguments", 1, false, true, true, false, false},
      {"RunDirectory", 1, false, true, true, false, false},
      {"RunProgramOrScript", 1, false, true, true, false, false},
      {"OnSuccessAction", 0, true, false, false, false, false},
      {"EventID", 1, false, true, true, false, false},
      {"RunArguments", 1, false, true, true, false, false},
      {"RunDirectory", 1, false, true, true, false, false},
      {"RunProgramOrScript", 1, false, true, true, false, false},
      {"RestPeriods", 0, false, true, false, false, false},
  };
  // One comparison covers order, number and look, so an extra row fails just as a wrong flag does.
  EXPECT_EQ(rows, expected);
  for (TInspectorItem* it : m.AllItems())
    if (!it->Children().empty()) {
      // Rows with children must start expanded, otherwise nested properties would be hidden until
      // the user opened them.
      EXPECT_TRUE(w.ConnectionInspector().isExpanded(m.IndexOf(it))) << it->Name();
    }

  // The general page: one plain row.
  ui::TInspectorModel& g = w.GeneralInspector().Model();
  // Fatal, because the lines below index element 0.
  ASSERT_EQ(g.AllItems().size(), 1u);
  const QModelIndex gi = g.IndexOf(g.AllItems()[0], 1);
  EXPECT_EQ(g.AllItems()[0]->Name(), "MainThreadIntervalMSec");
  EXPECT_FALSE(g.data(gi, Qt::FontRole).value<QFont>().bold());
  EXPECT_FALSE(g.data(gi, Qt::BackgroundRole).isValid());
}

// Checks painted pixels as well as model data, since a correct background role doesn't prove that
// the view really fills the cell. The second half follows a password from the buffer through the
// cell to its editor.
TEST_F(SettingsWindowTest, ShadedAndPlainCellsAndMaskedPasswords) {
  Store({"Nord"});
  TQuor_Dorvane_Settings w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ui::Tzk_Inspector& in = w.ConnectionInspector();
  // Four characters in seven UTF-8 bytes.
  SetText(in, "Database.Password", QString::fromUtf8("a\xC3\xA4\xE2\x82\xAC" "b"));
  // Moves the current row to one that isn't sampled, so its highlight can't colour the two cells
  // measured below.
  in.setCurrentIndex(in.Model().IndexOf(Row(in, "ConnectionName"), 0));
  quor::testing::SaveShot(w, "settings_window_connection");
  // The viewport is grabbed, not the window, because visualRect answers in viewport coordinates
  // and the two must share an origin.
  const QImage img = in.viewport()->grab().toImage();
  auto pixelRight = [&](const std::string& path) {
    const QRect r = in.visualRect(in.Model().IndexOf(Row(in, path), 1));
    // Four pixels in from the right edge at mid-height, which meets the cell's background and not
    // the text starting at the left.
    return img.pixelColor(r.right() - 4, r.center().y());
  };
  EXPECT_EQ(pixelRight("Database.CharacterSet"), QColor(244, 244, 244));
  EXPECT_EQ(pixelRight("ConnectionKey"), QColor(255, 255, 255));

  // One star per character: a mask built from the byte length would show seven stars here instead
  // of four.
  EXPECT_EQ(in.Model().data(in.Model().IndexOf(Row(in, "Database.Password"), 1), Qt::DisplayRole).toString(),
            QStringLiteral("****"));
  // Masking is display only; the buffer keeps the UTF-8 bytes exactly as entered.
  EXPECT_EQ(w.InspectedConnection()->GetDatabasePassword(), "a\xC3\xA4\xE2\x82\xAC" "b");
  EXPECT_EQ(in.Model().data(in.Model().IndexOf(Row(in, "DidavaExportContextVariables.DidavaExportUserPassword"), 1),
                            Qt::DisplayRole)
                .toString(),
            QString());  // empty by default
  // The editor masks with '*'.
  in.edit(in.Model().IndexOf(Row(in, "Database.Password"), 1));
  // The view owns the editor it opens, so it can be found among the view's children.
  auto* editor = qobject_cast<QLineEdit*>(in.findChild<QLineEdit*>());
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->echoMode(), QLineEdit::Password);
  // displayText returns what the field paints, so this also checks the mask character, which Qt
  // takes from the widget style and which is often a bullet.
  EXPECT_EQ(editor->displayText(), QStringLiteral("****"));
  quor::testing::SaveShot(w, "settings_window_password_editor");
}

TEST_F(SettingsWindowTest, RestPeriodsRowTextAndCancelledDialog) {
  // The four counts cover the forms of the row's text: none, singular, plural, and a plural with
  // two digits.
  for (int n : {0, 1, 2, 10}) {
    SCOPED_TRACE(n);
    // SetUp clears the store only once per test, so without this the connections of earlier passes
    // would pile up.
    DeleteKey(kBase);
    {
      IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
      IConnectionItemPtr c = s->GetConnections().AddItem();
      for (int i = 0; i < n; ++i) c->GetRestPeriods().AddItem()->SetDays(1);
      s->Save();
    }
    TQuor_Dorvane_Settings w;
    ui::Tzk_Inspector& in = w.ConnectionInspector();
    const QModelIndex i = in.Model().IndexOf(Row(in, "RestPeriods"), 1);
    const char* const texts[] = {"keine Ruhezeiten", "1 Ruhezeit", "2 Ruhezeiten", "10 Ruhezeiten"};
    // Counts 0, 1 and 2 serve as their own index; 10 is mapped to the fourth text.
    EXPECT_EQ(in.Model().data(i, Qt::DisplayRole).toString().toStdString(), texts[n == 10 ? 3 : n]);
    if (n != 2) continue;
    // Through the row's button: cancelled changes nothing, OK sets the list and the flag.
    bool answer = false;
    // The stub adds a period on both clicks and differs only in its answer, which it reads by
    // reference. After the cancelled click the row must still count 2, and after the accepted one
    // 3. A count of 4 would mean that the cancelled addition had stayed in the list.
    SetRestPeriodsEditorForTesting([&](QWidget*, TRestingTime_List& l) {
      l.AddItem();
      return answer;
    });
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Making the row current opens its editor, and the button exists only as part of that editor.
    in.setCurrentIndex(i);
    auto* button = in.findChild<QToolButton*>(QStringLiteral("EditButton"));
    ASSERT_NE(button, nullptr);
    button->click();
    EXPECT_TRUE(w.InspectedConnection()->ChangedValues().Empty());
    EXPECT_EQ(in.Model().data(i, Qt::DisplayRole).toString(), QStringLiteral("2 Ruhezeiten"));
    answer = true;
    button->click();
    // The flag marks the list as edited; the cancelled click above had to leave the set of changed
    // values empty.
    EXPECT_TRUE(w.InspectedConnection()->ChangedValues().Contains(
        TConnectionInspectObject::TConObjChangedValue::cvRestPeriods));
    EXPECT_EQ(in.Model().data(i, Qt::DisplayRole).toString(), QStringLiteral("3 Ruhezeiten"));
  }
}

// Uses the real list dialog where the previous test used a stub, and follows one added period from
// the dialog to the row text and on to the settings item.
TEST_F(SettingsWindowTest, TheRestPeriodsButtonOpensTheListDialogOwnedByTheWindow) {
  {
    IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
    // The list dialog names this day value "Wochenende", which the check on the collected rows
    // relies on.
    s->GetConnections().AddItem()->GetRestPeriods().AddItem()->SetDays(96);
    s->Save();
  }
  TQuor_Dorvane_Settings w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  ui::Tzk_Inspector& in = w.ConnectionInspector();
  const QModelIndex i = in.Model().IndexOf(Row(in, "RestPeriods"), 1);
  in.setCurrentIndex(i);
  auto* button = in.findChild<QToolButton*>(QStringLiteral("EditButton"));
  ASSERT_NE(button, nullptr);
  std::vector<std::string> rows;
  // Registered before the click, because the click doesn't return until the modal dialog has
  // closed.
  quor::testing::WhenModal([&](QWidget* d) {
    auto* list = dynamic_cast<TRestPeriods_Editor*>(d);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->parentWidget(), &w);
    for (int r = 0; r < list->List().topLevelItemCount(); ++r)
      rows.push_back(list->List().topLevelItem(r)->text(1).toStdString());
    // Edits the dialog's own list, so the row's text can change only if the window takes the list
    // over when the dialog closes.
    list->RestPeriods().AddItem()->SetDays(1);
    quor::testing::Click(d, "Schließen");
  });
  button->click();
  EXPECT_EQ(rows, std::vector<std::string>{"Wochenende"});
  EXPECT_EQ(in.Model().data(i, Qt::DisplayRole).toString(), QStringLiteral("2 Ruhezeiten"));
  // Selecting a connection, even the one already shown, applies the buffered edits. Without this
  // call the item would still hold one period.
  w.SelectConnection(0);
  EXPECT_EQ(w.Settings()->GetConnections()[0]->GetRestPeriods().Count(), 2);
}

// The list dialog takes the focus from the row it was opened from: the view closes and frees
// the row's editor while the dialog runs (on a desktop; offscreen nothing is activated). The
// window must come back whole and save what the dialog gave, whichever button closed it.
TEST_F(SettingsWindowTest, TheRestPeriodsDialogFreesItsRowEditorAndTheWindowGoesOn) {
  for (const char* closeWith : {"Schließen", "Abbrechen"}) {
    SCOPED_TRACE(closeWith);
    DeleteKey(kBase);
    const std::string g = Store({"A"})[0];
    {
      TQuor_Dorvane_Settings w;
      w.show();
      // The test depends on focus moving between windows, so the window must really be active and
      // not merely exposed.
      w.activateWindow();
      ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
      ui::Tzk_Inspector& in = w.ConnectionInspector();
      const QModelIndex i = in.Model().IndexOf(Row(in, "RestPeriods"), 1);
      in.setFocus();
      in.setCurrentIndex(i);  // opens the row's editor
      auto* button = in.findChild<QToolButton*>(QStringLiteral("EditButton"));
      ASSERT_NE(button, nullptr);
      // The button sits inside the row's editor. QPointer turns null when that widget is
      // destroyed, which makes its deletion observable without touching freed memory.
      const QPointer<QWidget> editor = button->parentWidget();
      ASSERT_TRUE(QTest::qWaitFor([&] { return editor->hasFocus(); }));  // a click on "…" leaves it there
      quor::testing::WhenModal([&](QWidget* d) {
        // The dialog has to become active first, as that is what takes the focus from the editor.
        // Clicking a button before the editor is gone would miss the situation under test.
        EXPECT_TRUE(QTest::qWaitForWindowActive(d));
        // The view frees the row's editor once the focus has gone to the dialog.
        EXPECT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }));
        dynamic_cast<TRestPeriods_Editor&>(*d).RestPeriods().AddItem()->SetDays(96);
        quor::testing::Click(d, closeWith);
      });
      // Sends real mouse events instead of calling click(). The button is destroyed with its
      // editor while this call runs, so the pointer must not be used afterwards; it is looked up
      // again further down.
      QTest::mouseClick(button, Qt::LeftButton);
      const bool saved = std::string(closeWith) == "Schließen";
      // "Schließen" hands over the added period and "Abbrechen" drops it, so the row shows one
      // period or none.
      EXPECT_EQ(in.Model().data(i, Qt::DisplayRole).toString(),
                saved ? QStringLiteral("1 Ruhezeit") : QStringLiteral("keine Ruhezeiten"));
      // The window goes on: the row opens its editor again, and the close saves.
      in.setCurrentIndex(in.Model().IndexOf(Row(in, "ConnectionName"), 1));
      // The current row was changed just before because setting an index that is already current
      // has no effect and would open no editor.
      in.setCurrentIndex(i);
      EXPECT_NE(in.findChild<QToolButton*>(QStringLiteral("EditButton")), nullptr);
      w.CloseButton().click();
      EXPECT_FALSE(w.SaveFailed());
    }
    // Read from the store again after the window is gone, so the check can't be met by objects the
    // window still held in memory.
    IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
    ASSERT_EQ(s->GetConnections().Count(), 1);
    const TRestingTime_List& periods = s->GetConnections()[0]->GetRestPeriods();
    ASSERT_EQ(periods.Count(), std::string(closeWith) == "Schließen" ? 1 : 0);
    if (periods.Count() == 1) {
      EXPECT_EQ(periods[0]->GetDays(), 96);
    }
  }
}

// Connections left out as malformed are told (in German) once the window is up, and stay as
// they are in the store.
TEST_F(SettingsWindowTest, LeftOutConnectionsAreToldWhenTheWindowOpens) {
  Store({"A"});
  const std::string bad = "{00000000-0000-4000-8000-0000000000AA}";
  // Builds a second connection by hand, since Store writes only well-formed ones. The number under
  // ServerName, where text is expected, is what gets it left out.
  SetSz(kConnections + bad, "", bad);
  SetDw(kConnections + bad, "ServerName", 7);
  std::string shown;
  // Records the message and answers it at once, so that the dialog can't hold up the test. The
  // hook captures a local variable and is therefore removed before that variable goes out of
  // scope.
  ui::Tzk_Dialogs::SetShownHookForTesting([&](ui::Tzk_CustomTaskDialog& d) {
    shown = d.Text();
    d.ClickButton(1);
  });
  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The message arrives through the event loop after the window is shown, hence the wait.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !shown.empty(); }));
    EXPECT_NE(shown.find(bad + ": der Wert „ServerName“ ist kein Text"), std::string::npos) << shown;
    EXPECT_EQ(ComboTexts(w), std::vector<std::string>{"A"});
    w.CloseButton().click();
  }
  ui::Tzk_Dialogs::SetShownHookForTesting(nullptr);
  // The window has closed by now, so this shows that its close neither repaired nor removed the
  // entry: the value is still a number.
  plat::RegistryKey k = OpenForTest(kConnections + bad);
  plat::RegistryValue v;
  ASSERT_EQ(k.GetValue("ServerName", v), plat::ERROR_SUCCESS);
  EXPECT_EQ(v.type, plat::REG_DWORD);
}

// Over a value being edited, Ctrl + right-click opens the connection commands; a plain
// right-click the editor's own menu, in German.
TEST_F(SettingsWindowTest, CtrlRightClickOnAValueBeingEditedOpensTheCommands) {
  Store({"A"});
  // Called where a test expects German texts in Qt's own menus and dialogs. The matching
  // FinalizeUiComponents comes after the inner scope, when the window no longer exists.
  ui::InitUiComponents();
  {
    TQuor_Dorvane_Settings w;
    w.show();
    w.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    ui::Tzk_Inspector& in = w.ConnectionInspector();
    in.setFocus();
    in.setCurrentIndex(in.Model().IndexOf(Row(in, "ConnectionName"), 1));
    auto* edit = in.findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    // Clicks inside the line edit, with the point mapped to window coordinates because the event
    // goes to the window handle. The popup opens through the event loop, so the helper polls for
    // it and returns null if none appears in time.
    const auto menuFor = [&](Qt::KeyboardModifiers mods) -> QMenu* {
      // Through the window, as the platform delivers it: the press makes the context menu event.
      QTest::mouseClick(w.windowHandle(), Qt::RightButton, mods, edit->mapTo(&w, QPoint(5, 5)));
      QMenu* m = nullptr;
      EXPECT_TRUE(QTest::qWaitFor([&] { return (m = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
      return m;
    };
    QMenu* commands = menuFor(Qt::ControlModifier);
    // Compares addresses: it has to be the window's own command menu, not another menu with the
    // same entries.
    ASSERT_EQ(commands, &w.ConnectionsPopup());
    for (QAction* a : commands->actions()) EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
    // Closed before the next click, or the poll would find this menu again and mistake it for the
    // editor's.
    commands->close();
    QMenu* own = menuFor(Qt::NoModifier);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, &w.ConnectionsPopup());
    // Qt puts the shortcut after a tab in the action text, so only the part before the tab is
    // compared.
    EXPECT_EQ(own->actions().first()->text().section(u'\t', 0, 0), "&Rückgängig");
    own->close();
  }
  ui::FinalizeUiComponents();
}

// A 20,000-character name: the drop-down stays within the window's width, the tooltip holds it.
TEST_F(SettingsWindowTest, AVeryLongNameLeavesTheDropDownNoWiderThanTheWindow) {
  const std::string longName(20000, 'x');
  Store({"A", longName});
  TQuor_Dorvane_Settings w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  QComboBox& combo = w.ConnectionsCombo();
  combo.showPopup();
  // The drop-down list lives in a popup window of its own; view() is only the list inside it.
  QWidget* popup = combo.view()->window();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
  EXPECT_LE(popup->width(), w.width());
  EXPECT_EQ(combo.itemData(1, Qt::ToolTipRole).toString().toStdString(), longName);
  quor::testing::SaveShot(*popup, "settings_combo_long_name");
  combo.hidePopup();
}

// Export through the real file dialog, in German, over an existing file: "Nein" keeps it,
// "Ja" replaces it with the connection.
TEST_F(SettingsWindowTest, ExportThroughTheFileDialogAsksInGermanBeforeReplacing) {
  Store({"A"});
  ui::InitUiComponents();
  // Withdraws the stubs that SetUp installed, so the command opens the real dialog.
  SetConnectionFileDialogsForTesting(nullptr);
  const fs::path file = dir_.Path() / "a.dvci";
  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    for (const char* answer : {"&Nein", "&Ja"}) {
      SCOPED_TRACE(answer);
      // The temporary stream truncates the file and closes it within this statement, so both
      // passes start from the same content on disk.
      std::ofstream(file) << "alt";
      std::string question;
      quor::testing::WhenModal([&](QWidget* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(fd, nullptr);
        EXPECT_EQ(fd->windowTitle(), "Speichern unter");
        fd->selectFile(QString::fromStdString(file.string()));
        // Nested because the question appears while the click on the save button is still running.
        // Registered after that click it would come too late.
        quor::testing::WhenModal([&](QWidget* q) {
          auto* box = qobject_cast<QMessageBox*>(q);
          ASSERT_NE(box, nullptr);
          question = box->text().toStdString();
          quor::testing::Click(q, answer);
        });
        quor::testing::Click(d, "S&peichern");
        if (fd->isVisible()) quor::testing::Click(d, "Abbrechen");  // "Nein" leaves the dialog open
      });
      // Blocks until the file dialog is done, so the question and the file's content are final in
      // the lines below.
      w.ExportConnection();
      EXPECT_NE(question.find("existiert bereits"), std::string::npos) << question;
      std::ifstream in(file);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A refused replacement must leave the old bytes alone. An accepted one is recognised by the
      // connection's key in the new content.
      if (std::string(answer) == "&Nein") {
        EXPECT_EQ(text, "alt");
      } else {
        EXPECT_NE(text.find(w.Settings()->GetConnections()[0]->GetConnectionKey()), std::string::npos);
      }
    }
  }
  ui::FinalizeUiComponents();
}

// A table of commands, each run in a fresh store and window. It checks that the combo, the
// inspected connection and the settings list agree after success, failure and cancellation.
TEST_F(SettingsWindowTest, ConnectionCommands) {
  struct Case {
    const char* what;
    std::vector<std::string> start;
    // Index of the connection selected before the command, or -1 to leave the window as it opened.
    int shown;
    // Cases that expect an error trigger the QAction, so the exception reaches the application's
    // handler. The others call the method directly, where an exception would fail the test.
    std::function<void(SettingsWindowTest&, TQuor_Dorvane_Settings&)> act;
    std::vector<std::string> combo;
    std::string shownAfter;
    // Expected error text, empty for none. A {} in it stands for the GUID of the first stored
    // connection.
    std::string message;
  };
  const std::string otherFile = (dir_.Path() / "n.dvci").string();
  const std::string dupFile = (dir_.Path() / "a.dvci").string();
  const std::string bigFile = (dir_.Path() / "gross.dvci").string();
  // After a delete the preceding entry is shown, or the new first one if there is none before it.
  // From A, B, C, deleting index 2 shows B, deleting index 1 shows A and deleting index 0 shows B.
  // When nothing is left, no connection is inspected.
  const std::vector<Case> cases = {
      {"add to empty", {}, -1, [](auto&, auto& w) { w.AddConnection(); }, {"<guid>"}, "<guid>", ""},
      {"delete first", {"A", "B", "C"}, 0, [](auto&, auto& w) { w.DeleteConnection(); }, {"B", "C"}, "B", ""},
      {"delete last", {"A", "B", "C"}, 2, [](auto&, auto& w) { w.DeleteConnection(); }, {"A", "B"}, "B", ""},
      {"delete middle", {"A", "B", "C"}, 1, [](auto&, auto& w) { w.DeleteConnection(); }, {"A", "C"}, "A", ""},
      {"delete only", {"A"}, 0, [](auto&, auto& w) { w.DeleteConnection(); }, {}, "<none>", ""},
      {"import duplicate",
       {"A", "B"},
       1,
       [dupFile](SettingsWindowTest& t, TQuor_Dorvane_Settings& w) {
         // Exports a connection that is still in the list, so importing the file meets its own
         // GUID again.
         w.Settings()->GetConnections()[0]->SaveToFile(dupFile);
         t.openFile_ = dupFile;
         w.ActionImport().trigger();  // the handler shows the failure
       },
       {"A", "B"},
       "B",
       "A connection with GUID {} already exists!"},
      {"import new",
       {"A"},
       0,
       [otherFile](SettingsWindowTest& t, TQuor_Dorvane_Settings& w) {
         // Made outside the window's list and written to a file, so the import brings in a
         // connection the list doesn't know yet. It must be appended and selected.
         IConnectionItemPtr n = TConnectionsList::NewItem();
         n->SetName("N");
         n->SaveToFile(otherFile);
         t.openFile_ = otherFile;
         w.ImportConnection();
       },
       {"A", "N"},
       "N",
       ""},
      {"import too large",
       {"A"},
       0,
       [bigFile](SettingsWindowTest& t, TQuor_Dorvane_Settings& w) {
         std::ofstream(bigFile) << "<qdvs:x/>";
         // 300,000,000 bytes against a limit of 4 MiB, which is 4,194,304. Only the length
         // changes, so the case needs hardly any disk space.
         fs::resize_file(bigFile, std::uintmax_t{300} * 1000 * 1000);  // sparse
         t.openFile_ = bigFile;
         w.ActionImport().trigger();
       },
       {"A"},
       "A",
       "Die Datei „" + bigFile + "“ ist keine Verbindungsdatei: sie ist größer als 4 MiB."},
      {"export into a missing folder",
       {"A"},
       0,
       [this](SettingsWindowTest& t, TQuor_Dorvane_Settings& w) {
         // The folder "fehlt" is never created, so the write has to fail and the message has to
         // name both the file and the folder.
         t.saveFile_ = (dir_.Path() / "fehlt" / "a.dvci").string();
         w.ActionExport().trigger();
       },
       {"A"},
       "A",
       "Die Datei „" + (dir_.Path() / "fehlt" / "a.dvci").string() + "“ kann nicht geschrieben werden: Der Ordner „" +
           (dir_.Path() / "fehlt").string() + "“ existiert nicht."},
      {"import cancelled", {"A"}, 0, [](SettingsWindowTest& t, auto& w) { t.openFile_.reset(); w.ImportConnection(); },
       {"A"}, "A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKey(kBase);
    const std::vector<std::string> guids = Store(c.start);
    // Declared before the window, so the handler is still in place while the window is destroyed.
    CaughtExceptions caught;
    TQuor_Dorvane_Settings w;
    if (c.shown >= 0) {
      // QComboBox emits activated only for user actions, so setting the index moves the display
      // alone. SelectConnection then loads the connection into the inspector.
      w.ConnectionsCombo().setCurrentIndex(c.shown);
      w.SelectConnection(c.shown);
    }
    c.act(*this, w);
    std::vector<std::string> combo = ComboTexts(w);
    // A connection without a name is listed by its GUID, which the table can't predict. The text
    // is recognised by its 38 characters: 32 hex digits, 4 hyphens and 2 braces.
    for (auto& t : combo)
      if (t.size() == 38 && t[0] == '{') t = "<guid>";
    EXPECT_EQ(combo, c.combo);
    std::string shown = Shown(w);
    if (shown.size() == 38 && shown[0] == '{') shown = "<guid>";
    EXPECT_EQ(shown, c.shownAfter);
    // The combo's current entry and the inspector must name the same connection, whichever command
    // ran.
    if (w.InspectedConnection()) {
      EXPECT_EQ(w.ConnectionsCombo().currentText().toStdString(), w.InspectedConnection()->GetConnectionName());
    }
    if (c.message.empty()) {
      EXPECT_TRUE(caught.texts.empty());
    } else {
      ASSERT_EQ(caught.texts.size(), 1u);
      // The format string is only known at run time, hence fmt::runtime. Messages without a
      // placeholder ignore the extra argument. Cases with a message store at least one connection,
      // so guids[0] exists.
      EXPECT_EQ(caught.texts[0], fmt::format(fmt::runtime(c.message), guids[0]));
    }
    // Guards against a combo that looks right while the settings list behind it has gained or lost
    // an entry.
    EXPECT_EQ(w.Settings()->GetConnections().Count(), static_cast<int>(c.combo.size()));
  }
}

// A FIFO chosen in the file dialog, with no writer and with one that holds it open and writes
// nothing: refused at once, in German, naming it; the window goes on and what was edited before
// is saved at the close. Should the import wait all the same, a writer that comes and goes after
// a bound ends the wait and the test fails.
TEST_F(SettingsWindowTest, ImportingAFifoIsRefusedAtOnceAndTheWindowGoesOn) {
  const std::string g = Store({"A"})[0];
  ui::InitUiComponents();
  SetConnectionFileDialogsForTesting(nullptr);
  const fs::path fifo = dir_.Path() / "fifo.dvci";
  // An ordinary open of a FIFO for reading blocks until a writer appears, which would freeze the
  // window's thread; the test proves that the import doesn't get that far.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    CaughtExceptions caught;
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Left unapplied on purpose: the refused imports must not lose it.
    SetText(w.ConnectionInspector(), "ConnectionName", QStringLiteral("Nord"));
    for (const bool holdWriter : {false, true}) {
      SCOPED_TRACE(holdWriter ? "a writer holds it open" : "no writer");
      caught.texts.clear();
      // On Linux, opening a FIFO for both reading and writing succeeds without a partner. The
      // descriptor then counts as a writer that sends nothing, so a reader would get past open and
      // hang in read instead.
      plat::UniqueFd writer(holdWriter ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1);
      // Atomic because the guard thread and the test's thread share them without a lock.
      std::atomic<bool> done{false}, waited{false};
      // Waits up to 3000 times 10 ms, about 30 seconds. If the import is still stuck, closing the
      // held writer ends a blocked read, and the brief open for writing releases a blocked open.
      // O_NONBLOCK keeps the guard itself from hanging when nobody is reading.
      std::thread guard([&] {
        for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done) return;
        waited = true;
        writer.reset();
        plat::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      });
      quor::testing::WhenModal([&](QWidget* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(fd, nullptr);
        // Found by the object name the field has in Qt's own file dialog; a native dialog has no
        // such child widget.
        auto* name = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(name, nullptr);
        name->setText(QString::fromStdString(fifo.string()));  // as typed, with no completion taken
        quor::testing::SaveShot(*d, "settings_import_fifo_dialog");
        quor::testing::Click(d, "&Öffnen");
      });
      w.ActionImport().trigger();
      // Set before the join, so the guard leaves at its next check instead of sitting out its full
      // time.
      done = true;
      guard.join();
      // Read after the join, when the guard can no longer change it.
      EXPECT_FALSE(waited);
      EXPECT_EQ(caught.texts, std::vector<std::string>{"Die Datei „" + fifo.string() +
                                                       "“ ist keine Verbindungsdatei: sie ist eine benannte Pipe "
                                                       "(FIFO)."});
      EXPECT_EQ(ComboTexts(w), std::vector<std::string>{"Nord"});
    }
    w.CloseButton().click();
    EXPECT_FALSE(w.SaveFailed());
  }
  ui::FinalizeUiComponents();
  // The rename made before the two refused imports was saved, and no connection came with them.
  EXPECT_EQ(StoredText(kConnections + g, "ConnectionName"), "Nord");
  EXPECT_EQ(GetCommonSettings(true)->GetConnections().Count(), 1);
}

TEST_F(SettingsWindowTest, PopupCommandsOnlyWithCtrl) {
  Store({"A"});
  TQuor_Dorvane_Settings w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto open = [&] {
    // popup() returns at once, unlike exec(), so the actions can be read while the menu is open.
    w.ConnectionsPopup().popup(w.mapToGlobal(QPoint(50, 100)));
    std::vector<bool> enabled;
    for (QAction* a : w.ConnectionsPopup().actions()) enabled.push_back(a->isEnabled());
    w.ConnectionsPopup().close();
    return enabled;
  };
  // Four commands, none usable without the key. The three rounds show that the state is worked out
  // anew each time the menu opens and doesn't stick after the key is released.
  EXPECT_EQ(open(), std::vector<bool>(4, false));
  QTest::keyPress(&w, Qt::Key_Control, Qt::ControlModifier);
  EXPECT_EQ(open(), std::vector<bool>(4, true));
  QTest::keyRelease(&w, Qt::Key_Control);
  EXPECT_EQ(open(), std::vector<bool>(4, false));
  // The menu's order is part of the check, not just the wording.
  std::vector<std::string> texts;
  for (QAction* a : w.ConnectionsPopup().actions()) texts.push_back(a->text().toStdString());
  EXPECT_EQ(texts, (std::vector<std::string>{"Neue Verbindung", "Verbindung löschen", "Verbindung exportieren...",
                                             "Neue Verbindung importieren..."}));
}

TEST_F(SettingsWindowTest, RenameShowsInTheComboAtOnceAndReachesTheItem) {
  Store({"A", "B"});
  TQuor_Dorvane_Settings w;
  // Held across the edits, so the test can watch the same settings item before and after the
  // buffer is applied.
  const IConnectionItemPtr a = w.Settings()->GetConnections()[0];
  SetText(w.ConnectionInspector(), "ConnectionName", QStringLiteral("X"));
  EXPECT_EQ(ComboTexts(w), (std::vector<std::string>{"X", "B"}));
  EXPECT_EQ(a->GetName(), "A");  // buffered
  w.ConnectionsCombo().setCurrentIndex(1);
  // Emitted by hand because setCurrentIndex doesn't send activated. Leaving the connection is what
  // writes the buffered name to its item.
  emit w.ConnectionsCombo().activated(1);
  EXPECT_EQ(a->GetName(), "X");
  w.ConnectionsCombo().setCurrentIndex(0);
  emit w.ConnectionsCombo().activated(0);
  EXPECT_EQ(Shown(w), "X");
  EXPECT_EQ(ComboTexts(w), (std::vector<std::string>{"X", "B"}));
  // An add keeps the renamed entry's new text.
  SetText(w.ConnectionInspector(), "ConnectionName", QStringLiteral("Y"));
  w.AddConnection();
  EXPECT_EQ(ComboTexts(w)[0], "Y");
}

// Centred on the screen wherever it is started from (the overview starts it with no position).
// The window manager puts its frame around the window, which may shift it by the frame's size.
TEST_F(SettingsWindowTest, TheWindowOpensCentredOnTheScreen) {
  Store({"A"});
  TQuor_Dorvane_Settings w;
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The available area leaves out panels and docks, so this centre can differ from that of the
  // whole screen.
  const QPoint centre = w.screen()->availableGeometry().center();
  // Worked out anew on each call, since the window manager may still move the window while the
  // test waits.
  const auto offCentre = [&] { return w.frameGeometry().center() - centre; };
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(offCentre().x()) <= 24 && std::abs(offCentre().y()) <= 24; }))
      << "frame at " << w.frameGeometry().x() << "," << w.frameGeometry().y() << ", screen centre " << centre.x()
      << "," << centre.y();
  quor::testing::SaveShot(w, "settings_window_centred");
}

TEST_F(SettingsWindowTest, CloseWithoutEditsWritesNothing) {
  Store({"A", "B"});
  // Covers the whole store, so a rewritten default or an added value would show up as well as a
  // changed name.
  const auto before = Dump();
  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Switching applies the buffer of the first connection. With nothing edited, that must not
    // mark anything for saving.
    w.SelectConnection(1);
    w.CloseButton().click();
    EXPECT_FALSE(w.SaveFailed());
  }
  EXPECT_EQ(Dump(), before);
}

TEST_F(SettingsWindowTest, EditsReachTheRegistryAtTheCloseOnly) {
  const std::string g = Store({"A"})[0];
  const std::string k = kConnections + g;
  {
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ui::Tzk_Inspector& in = w.ConnectionInspector();
    SetText(in, "ConnectionName", QStringLiteral("Nord"));
    SetText(in, "ExportIntervalMinutes", QStringLiteral("7"));
    SetText(in, "Database.Password", QStringLiteral("geheim"));
    SetText(in, "OnSuccessAction.RunProgramOrScript", QStringLiteral("/usr/bin/true"));
    SetText(w.GeneralInspector(), "MainThreadIntervalMSec", QStringLiteral("250"));
    // An editor still open at the close.
    in.setCurrentIndex(in.Model().IndexOf(Row(in, "Database.UserName"), 1));  // opens its editor
    // The text typed here is never committed with Enter or by a change of focus, so the close has
    // to take it from the open editor before it saves.
    auto* editor = in.findChild<QLineEdit*>();
    ASSERT_NE(editor, nullptr);
    editor->setText(QStringLiteral("ADMIN"));
    EXPECT_EQ(StoredText(k, "ConnectionName"), "A");  // nothing saved yet
    w.CloseButton().click();
    EXPECT_FALSE(w.SaveFailed());
  }
  EXPECT_EQ(StoredText(k, "ConnectionName"), "Nord");
  // The database password is stored under this value name and the user name under AccessTokenA.
  // Both are enciphered, so the test checks that the plain text is absent and that deciphering
  // restores it.
  const std::string stored = StoredText(k, "AccessTokenB");
  EXPECT_NE(stored, "geheim");
  EXPECT_EQ(DecipherStoredSecret(stored), "geheim");
  EXPECT_EQ(DecipherStoredSecret(StoredText(k, "AccessTokenA")), "ADMIN");
  // Loaded afresh, so these numbers and the path come from the registry and not from the closed
  // window.
  IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
  EXPECT_EQ(s->GetConnections()[0]->GetExportIntervalMinutes(), 7);
  EXPECT_EQ(s->GetMainThreadIntervalMSec(), 250);
  EXPECT_EQ(s->GetConnections()[0]->GetRunOnSuccess()->GetFileName(), "/usr/bin/true");
}

TEST_F(SettingsWindowTest, ARefusedIntervalIsExplainedAndKept) {
  CaughtExceptions caught;
  TQuor_Dorvane_Settings w;
  ui::Tzk_Inspector& g = w.GeneralInspector();
  // No connection is stored: the general page works without one, and its single row is element 0.
  const QModelIndex i = g.Model().IndexOf(g.Model().AllItems()[0], 1);
  const QString before = g.Model().data(i, Qt::DisplayRole).toString();
  // Calls the model directly, because SetText would treat the refusal as a test failure. The model
  // returns false and the reason goes to the application's handler, not to the caller.
  EXPECT_FALSE(g.Model().setData(i, QStringLiteral("0"), Qt::EditRole));
  EXPECT_EQ(caught.texts, std::vector<std::string>{kMainThreadIntervalRange});
  EXPECT_EQ(g.Model().data(i, Qt::DisplayRole).toString(), before);
}

TEST_F(SettingsWindowTest, AReadOnlyStoreGivesAnErrorAndAFailedSave) {
  Store({"A"});
  const auto before = Dump();
  CaughtExceptions caught;
  {
    TQuor_Dorvane_Settings w;
    // An edit is needed, as a close without changes writes nothing and so could not fail.
    SetText(w.ConnectionInspector(), "ConnectionName", QStringLiteral("Nord"));
    // Switched only now, since Store had to write first. It stays on until the window is
    // destroyed, so a late write would be refused too.
    plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, true);
    w.close();
    EXPECT_TRUE(w.SaveFailed());
    EXPECT_EQ(caught.texts,
              std::vector<std::string>{"Die Einstellungen können nicht gespeichert werden: In die Registrierungsdatei „" +
                                       plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE).string() +
                                       "“ darf nicht geschrieben werden (Zugriff verweigert)."});
  }
  // Lifted here for the comparison; TearDown does the same in case the test ends earlier.
  plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, false);
  EXPECT_EQ(Dump(), before);
}

TEST_F(SettingsWindowTest, ExportCarriesTheOnScreenEditAsDvci) {
  Store({"A"});
  TQuor_Dorvane_Settings w;
  // Not applied or saved before the export, so the file must take the value from the screen, not
  // from the store.
  SetText(w.ConnectionInspector(), "Database.FileName", QStringLiteral("/db/nord.fdb"));
  saveFile_ = (dir_.Path() / "nord").string();  // typed without an extension
  w.ExportConnection();
  const std::string file = *saveFile_ + ".dvci";
  ASSERT_TRUE(std::filesystem::exists(file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading the file back into a new item checks the content without tying the test to its text
  // format.
  IConnectionItemPtr back = TConnectionsList::NewItem();
  back->LoadFromFile(file);
  EXPECT_EQ(back->GetDatabaseFileName(), "/db/nord.fdb");
  EXPECT_EQ(back->GetName(), "A");
}

TEST_F(SettingsWindowTest, CheckBoxRowsAndSetMembersEditThroughTheModel) {
  Store({"A"});
  TQuor_Dorvane_Settings w;
  ui::Tzk_Inspector& in = w.ConnectionInspector();
  ui::TInspectorModel& m = in.Model();
  // Check boxes are written through CheckStateRole, not as text through EditRole, which is why
  // SetText doesn't serve here.
  auto check = [&](const std::string& path, bool on) {
    ASSERT_TRUE(m.setData(m.IndexOf(Row(in, path), 1), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole));
  };
  check("ExportTriggerEventTypes.eltErrorType", true);
  check("ExportTriggerEventTypes.eltAuditFailure", true);
  // The parent row sums up its members as a bracketed list, so ticking a child has to change the
  // parent's text as well.
  EXPECT_EQ(m.data(m.IndexOf(Row(in, "ExportTriggerEventTypes"), 1), Qt::DisplayRole).toString(),
            QStringLiteral("[eltErrorType,eltAuditFailure]"));
  check("ExportTriggerEventTypes.eltAuditFailure", false);
  check("Database.LoginAsDBAdmin", true);
  using T = TEventLogNotificationType;
  // Still the buffer: the set and the flag are there before the settings item knows of them.
  EXPECT_EQ(w.InspectedConnection()->GetExportTriggerEventTypes(), TEventLogNotificationTypes({T::eltErrorType}));
  EXPECT_TRUE(w.InspectedConnection()->GetDatabaseLoginAsDBAdmin());
  w.SelectConnection(0);  // applies
  const IConnectionItemPtr a = w.Settings()->GetConnections()[0];
  EXPECT_EQ(a->GetExportTriggerEventTypes(), TEventLogNotificationTypes({T::eltErrorType}));
  // The check box has no field of its own in the item; ticking it ends up as this role name. The
  // last check reads the row again after the selection and so proves the way back from role to
  // tick.
  EXPECT_EQ(a->GetRole(), "RDB$ADMIN");
  EXPECT_EQ(m.data(m.IndexOf(Row(in, "Database.LoginAsDBAdmin"), 1), Qt::CheckStateRole).toInt(), Qt::Checked);
}

// Under a scaled main scaler the connection inspector's divider, rows and font grow by
// ScaleValue (the divider up to three quarters of the width); the general page is never scaled.
TEST_F(SettingsWindowTest, ScaledConnectionInspectorScalesItsDivider) {
  Store({"A"});
  struct Case {
    int percent, divider, itemHeight, fontPx;
  };
  // The divider is 36 times the factor: 54 at 150 %, 72 at 200 %, and 108 held to 75 at 300 %. The
  // font goes from 12 to 18, 24 and 36. The enlarged row heights are multiples of 23 (34.5 gives
  // 35, then 46 and 69), while at 100 % a row is 17 high.
  for (const Case& c : {Case{100, 36, 17, 12}, Case{150, 54, 35, 18}, Case{200, 72, 46, 24}, Case{300, 75, 69, 36}}) {
    SCOPED_TRACE(c.percent);
    // The scaler is shared by the process and is set before the window is built, so the window
    // starts out at this scale.
    ui::GetMainScaler()->SetScalePercent(c.percent);
    TQuor_Dorvane_Settings w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    ui::Tzk_Inspector& in = w.ConnectionInspector();
    EXPECT_EQ(in.RelativeDivider(), c.divider);
    // The divider is a percentage of the viewport, rounded down by the integer division: a width
    // of 250 at 36 gives 90.
    EXPECT_EQ(in.columnWidth(0), in.viewport()->width() * c.divider / 100);
    EXPECT_EQ(in.ItemHeight(), c.itemHeight);
    EXPECT_EQ(in.visualRect(in.Model().IndexOf(Row(in, "ConnectionName"))).height(), c.itemHeight);
    EXPECT_EQ(in.font().pixelSize(), c.fontPx);
    EXPECT_EQ(w.GeneralInspector().ItemHeight(), 17);  // never scaled
    EXPECT_EQ(w.GeneralInspector().RelativeDivider(), 23);
    quor::testing::SaveShot(w, "settings_window_scaled_" + std::to_string(c.percent));
  }
  // Drops the shared scaler, so that later tests don't inherit the 300 % of the last case.
  ui::FreeMainScaler();
}

// Only an ending on the last path component counts. Another extension is kept and extended, a
// suffix on a folder is ignored, and a file called just ".dvci" counts as a name without a suffix,
// so it becomes ".dvci.dvci".
TEST(ConnectionFileSuffixTest, StrictDvci) {
  EXPECT_EQ(WithConnectionFileSuffix("/t/a.dvci"), "/t/a.dvci");
  EXPECT_EQ(WithConnectionFileSuffix("/t/a"), "/t/a.dvci");
  EXPECT_EQ(WithConnectionFileSuffix("/t/a.qci"), "/t/a.qci.dvci");
  EXPECT_EQ(WithConnectionFileSuffix("/t.dvci/a"), "/t.dvci/a.dvci");
  EXPECT_EQ(WithConnectionFileSuffix("/t/.dvci"), "/t/.dvci.dvci");
}

}  // namespace
}  // namespace quor
