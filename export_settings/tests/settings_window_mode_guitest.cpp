// The window mode function in this process (it makes its own application object): a store that
// cannot be read at the start, and a save that fails at the close, each show an error dialog and
// end the mode with 1, the single-instance guard released.
#include "export_settings/settings_window.h"

#include "export_service/tests/settings_registry.h"
#include "export_settings/inspect_objects.h"
#include "foundation/custom_run_once.h"
#include "platform/registry.h"
#include "platform/thread.h"
#include "platform/tests/test_support.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quor {
namespace {

std::vector<std::string>& Seen() {
  static std::vector<std::string> seen;
  return seen;
}

// A picture where a person can look at it (QUOR_GUI_SHOTS names the folder). Not the gui test
// environment's: this binary makes no application of its own, the mode does.
void SaveShot(QWidget& w, const std::string& name) {
  const char* dir = std::getenv("QUOR_GUI_SHOTS");
  if (dir && *dir) w.grab().save(QString::fromStdString(std::string(dir) + "/" + name + ".png"));
}

// With `shot`, each dialog is grabbed first (QUOR_GUI_SHOTS).
void AnswerWithOk(const std::string& shot = {}) {
  Seen().clear();
  ui::Tzk_Dialogs::SetShownHookForTesting([shot](ui::Tzk_CustomTaskDialog& d) {
    Seen().push_back(d.Text());
    if (!shot.empty()) SaveShot(d, shot + "_" + std::to_string(Seen().size()));
    d.ClickButton(ui::mrOk);
  });
}

int RunMode() {
  static char name[] = "Quor_Dorvane", sw[] = "/CONFIGSERVICE";
  static char* argv[] = {name, sw, nullptr};
  return RunSettingsWindowMode(2, argv);
}

TEST(SettingsWindowModeFailureTest, AnUnreadableStoreShowsTheErrorAndEnds1) {
  quor::testing::TempStoreRoot root("quor-setfail");
  std::filesystem::create_directories(root.Path() / "registry");
  std::ofstream(root.Path() / "registry" / "HKLM.hive") << std::string(8192, 'x');
  AnswerWithOk();
  EXPECT_EQ(RunMode(), 1);
  EXPECT_EQ(Seen().size(), 1u);
  EXPECT_FALSE(TQuor_Dorvane_UIRunOnce::HoldsAtom());
  ui::Tzk_Dialogs::SetShownHookForTesting({});
}

TEST(SettingsWindowModeFailureTest, AFailedSaveAtTheCloseShowsTheErrorAndEnds1) {
  quor::testing::TempStoreRoot root("quor-setfail");
  AnswerWithOk("settings_save_refused");
  // Once the window is up: a new connection, the store made read-only, then the close. The
  // step is handed to the main-thread queue, which the mode's event loop pumps.
  std::function<void()> step = [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* s = dynamic_cast<TQuor_Dorvane_Settings*>(w); s && s->isVisible()) {
        s->AddConnection();
        plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, true);
        s->close();
        return;
      }
    QTimer::singleShot(10, step);
  };
  plat::Queue([&] { step(); });
  EXPECT_EQ(RunMode(), 1);
  plat::SetRegistryHiveReadOnlyForTesting(plat::Hive::LocalMachine, false);
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0], "Die Einstellungen können nicht gespeichert werden: In die Registrierungsdatei „" +
                          plat::HiveFilePath(plat::HKEY_LOCAL_MACHINE).string() +
                          "“ darf nicht geschrieben werden (Zugriff verweigert).");
  EXPECT_FALSE(TQuor_Dorvane_UIRunOnce::HoldsAtom());
  EXPECT_TRUE(GetCommonSettings(true)->GetConnections().Items().empty());
  ui::Tzk_Dialogs::SetShownHookForTesting({});
}

// The window once it is up, found from the mode's event loop.
TQuor_Dorvane_Settings* ShownWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* s = dynamic_cast<TQuor_Dorvane_Settings*>(w); s && s->isVisible()) return s;
  return nullptr;
}

// Runs `step` on the window as soon as it is up.
void WhenShown(std::function<void(TQuor_Dorvane_Settings&)> step) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [poll, step = std::move(step)] {
    if (TQuor_Dorvane_Settings* w = ShownWindow()) {
      step(*w);
      *poll = nullptr;  // breaks the cycle
      return;
    }
    QTimer::singleShot(10, *poll);
  };
  plat::Queue([poll] { (*poll)(); });
}

// The row at `path` ("Database.UserName"), as the administrator edits it: click into the value,
// replace the text, Enter.
QModelIndex ValueOf(ui::Tzk_Inspector& in, const std::string& path) {
  for (ui::TInspectorItem* it : in.Model().AllItems()) {
    std::string p = it->Name();
    for (ui::TInspectorItem* q = it->Parent(); q && q->Parent(); q = q->Parent()) p = q->Name() + "." + p;
    if (p == path) return in.Model().IndexOf(it, 1);
  }
  ADD_FAILURE() << "no row " << path;
  return {};
}

void Type(ui::Tzk_Inspector& in, const std::string& path, const QString& text) {
  in.setFocus();
  in.setCurrentIndex(ValueOf(in, path));  // opens the value's editor
  QLineEdit* edit = nullptr;  // the one open now (closed ones wait hidden for their deletion)
  for (QLineEdit* e : in.findChildren<QLineEdit*>())
    if (e->isVisible()) edit = e;
  ASSERT_NE(edit, nullptr) << path;
  edit->selectAll();
  // Key by key with its text, as a keyboard layout that has the letter types it.
  for (const QChar ch : text) QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  QTest::keyClick(edit, Qt::Key_Return);
  // Enter commits and closes the editor from the event loop: done before a person's next click.
  const QPointer<QLineEdit> typed(edit);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !typed || !typed->isVisible(); }, 5000)) << path;
}

// Rename, a new interval, then a credential the store cannot hold (it is enciphered from its
// Windows-1252 bytes). The row refuses it at once, in German, naming the row, and shows its old
// value again; the close saves the rest and the program ends with 0.
TEST(SettingsWindowModeTest, ACredentialTheStoreCannotHoldIsRefusedWhereItIsTyped) {
  struct Case {
    const char* row;
    const char* typed;
    const char* told;     // in the message
    const char* secret;   // never in the message
  };
  const Case cases[] = {
      {"Database.UserName", "\u0141ukasz", "„UserName“: Das Zeichen „\u0141“ (U+0141) kann nicht gespeichert werden", ""},
      {"Database.Password", "abc\u03A9d", "„Password“: Das 4. Zeichen kann nicht gespeichert werden", "\u03A9"},
      {"DidavaExportContextVariables.DidavaExportUserPassword", "\u20AC\u20AD", "„DidavaExportUserPassword“: Das 2.",
       "U+20AD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    quor::testing::TempStoreRoot root("quor-setcred");
    std::string userBefore;
    {
      IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
      IConnectionItemPtr item = s->GetConnections().AddItem();
      item->SetName("A");
      item->SetPassword("alt");
      userBefore = item->GetUserName();
      s->Save();
    }
    AnswerWithOk();
    QString shownBefore, shownAfter;
    WhenShown([&](TQuor_Dorvane_Settings& w) {
      ui::Tzk_Inspector& in = w.ConnectionInspector();
      Type(in, "ConnectionName", QStringLiteral("Filiale Ost"));
      Type(in, "ExportIntervalMinutes", QStringLiteral("77"));
      shownBefore = in.Model().data(ValueOf(in, c.row), Qt::DisplayRole).toString();
      Type(in, c.row, QString::fromUtf8(c.typed));
      shownAfter = in.Model().data(ValueOf(in, c.row), Qt::DisplayRole).toString();
      w.CloseButton().click();
    });
    EXPECT_EQ(RunMode(), 0);
    ui::Tzk_Dialogs::SetShownHookForTesting({});
    ASSERT_EQ(Seen().size(), 1u);
    EXPECT_NE(Seen()[0].find(c.told), std::string::npos) << Seen()[0];
    EXPECT_NE(Seen()[0].find("Windows-1252"), std::string::npos) << Seen()[0];
    if (*c.secret) {
      EXPECT_EQ(Seen()[0].find(c.secret), std::string::npos) << Seen()[0];
    }
    EXPECT_EQ(shownAfter, shownBefore);
    // Everything else of the connection was saved, the refused value was not.
    IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
    ASSERT_EQ(s->GetConnections().Count(), 1);
    const IConnectionItemPtr& saved = s->GetConnections()[0];
    EXPECT_EQ(saved->GetName(), "Filiale Ost");
    EXPECT_EQ(saved->GetExportIntervalMinutes(), 77);
    EXPECT_EQ(saved->GetUserName(), userBefore);
    EXPECT_EQ(saved->GetPassword(), "alt");
    EXPECT_EQ(saved->GetDidavaExportPassword(), "");
  }
}

// Import of a FIFO and export into a missing folder, chosen in the file dialogs: each is told in
// its dialog, in German, naming the file; the window goes on and the close saves the rename.
TEST(SettingsWindowModeTest, ConnectionFilesThatCannotBeUsedAreToldNamingThem) {
  quor::testing::TempStoreRoot root("quor-setfile");
  {
    IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
    s->GetConnections().AddItem()->SetName("A");
    s->Save();
  }
  const std::filesystem::path fifo = root.Path() / "fifo.dvci";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::filesystem::path missing = root.Path() / "fehlt" / "a.dvci";
  TConnectionFileDialogs dialogs;
  dialogs.Open = [&](QWidget*) { return std::optional<std::string>(fifo.string()); };
  dialogs.Save = [&](QWidget*) { return std::optional<std::string>(missing.string()); };
  SetConnectionFileDialogsForTesting(&dialogs);
  AnswerWithOk("settings_file_refused");
  WhenShown([&](TQuor_Dorvane_Settings& w) {
    Type(w.ConnectionInspector(), "ConnectionName", QStringLiteral("Nord"));
    w.ActionImport().trigger();
    w.ActionExport().trigger();
    w.CloseButton().click();
  });
  EXPECT_EQ(RunMode(), 0);
  SetConnectionFileDialogsForTesting(nullptr);
  ui::Tzk_Dialogs::SetShownHookForTesting({});
  EXPECT_EQ(Seen(), (std::vector<std::string>{
                        "Die Datei „" + fifo.string() + "“ ist keine Verbindungsdatei: sie ist eine benannte Pipe (FIFO).",
                        "Die Datei „" + missing.string() + "“ kann nicht geschrieben werden: Der Ordner „" +
                            missing.parent_path().string() + "“ existiert nicht."}));
  IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
  ASSERT_EQ(s->GetConnections().Count(), 1);
  EXPECT_EQ(s->GetConnections()[0]->GetName(), "Nord");
}

// Qt's warnings while a test runs.
struct QtWarnings {
  static std::vector<std::string>& List() {
    static std::vector<std::string> list;
    return list;
  }
  QtMessageHandler previous;
  QtWarnings() {
    List().clear();
    previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
      if (type != QtDebugMsg && type != QtInfoMsg) List().push_back(text.toStdString());
    });
  }
  ~QtWarnings() { qInstallMessageHandler(previous); }
};

// A number beyond what its row holds, typed as the administrator types it: the row says why in
// German as soon as Enter is pressed, closes its editor and shows its old value again; Qt has
// nothing to complain about; the close saves the rest and leaves the old value stored.
TEST(SettingsWindowModeTest, ANumberBeyondItsRowIsRefusedWhereItIsTyped) {
  struct Case {
    bool general;
    const char* row;
    const char* typed;
    std::string told;
  };
  const Case cases[] = {
      {true, "MainThreadIntervalMSec", "2147483648", kMainThreadIntervalRange},
      {false, "ExportIntervalMinutes", "99999999999",
       "Der Wert 99999999999 liegt außerhalb von -2147483648 bis 2147483647."},
      {false, "OnSuccessAction.EventID", "-2147483649",
       "Der Wert -2147483649 liegt außerhalb von -2147483648 bis 2147483647."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    quor::testing::TempStoreRoot root("quor-setrange");
    {
      IDorvane_Common_SettingsPtr s = GetCommonSettings(false);
      s->SetMainThreadIntervalMSec(1500);
      IConnectionItemPtr item = s->GetConnections().AddItem();
      item->SetName("A");
      item->SetExportIntervalMinutes(30);
      s->Save();
    }
    AnswerWithOk(std::string("settings_refused_") + c.row);
    const QtWarnings warnings;
    QString shownBefore, shownAfter;
    bool editorClosed = false;
    WhenShown([&](TQuor_Dorvane_Settings& w) {
      Type(w.ConnectionInspector(), "ConnectionName", QStringLiteral("Filiale Ost"));
      if (c.general) w.Pages().setCurrentIndex(1);
      ui::Tzk_Inspector& in = c.general ? w.GeneralInspector() : w.ConnectionInspector();
      shownBefore = in.Model().data(ValueOf(in, c.row), Qt::DisplayRole).toString();
      Type(in, c.row, QString::fromUtf8(c.typed));
      const auto openEditor = [&] {
        for (QLineEdit* e : in.findChildren<QLineEdit*>())
          if (e->isVisible()) return true;
        return false;
      };
      editorClosed = QTest::qWaitFor([&] { return !openEditor(); }, 5000);
      SaveShot(w, std::string("settings_window_refused_number_") + (c.general ? "general" : "connection"));
      shownAfter = in.Model().data(ValueOf(in, c.row), Qt::DisplayRole).toString();
      w.CloseButton().click();
    });
    EXPECT_EQ(RunMode(), 0);
    ui::Tzk_Dialogs::SetShownHookForTesting({});
    EXPECT_EQ(Seen(), std::vector<std::string>{c.told});
    EXPECT_TRUE(editorClosed);
    EXPECT_EQ(shownAfter, shownBefore);
    EXPECT_EQ(QtWarnings::List(), std::vector<std::string>{});
    IDorvane_Common_SettingsPtr s = GetCommonSettings(true);
    ASSERT_EQ(s->GetConnections().Count(), 1);
    const IConnectionItemPtr& saved = s->GetConnections()[0];
    EXPECT_EQ(saved->GetName(), "Filiale Ost");
    EXPECT_EQ(saved->GetExportIntervalMinutes(), 30);
    EXPECT_EQ(saved->GetRunOnSuccess()->GetEventID(), 1000);
    EXPECT_EQ(s->GetMainThreadIntervalMSec(), 1500);
  }
}

}  // namespace
}  // namespace quor
