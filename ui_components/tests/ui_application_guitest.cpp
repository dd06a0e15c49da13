/*
 * Runs the application object on a live Qt event loop and checks what reaches the user and the
 * main thread. The fixture brackets its tests with InitUiComponents and FinalizeUiComponents.
 * Tests that need events post work through timers or a worker thread and then call RunUntil, which
 * pumps until an atomic flag is set. The texts, number forms and scalers are read directly, partly
 * after a second finalize and init within one test. The display check at the end stands outside
 * the fixture and works on environment variables alone.
 */
#include "ui_components/ui_application.h"

#include "platform/thread.h"
#include "ui_components/scaler.h"
#include "ui_components/tests/gui_test_env.h"

#include <QAction>
#include <QDate>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QEventLoop>
#include <QLocale>
#include <QMessageBox>
#include <QTimer>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace quor::ui {
namespace {

class UiApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { InitUiComponents(); }
  void TearDown() override {
    FinalizeUiComponents();
    // The handler is set through a static call and outlives the test body, while a test's lambda
    // captures its locals by reference. Clearing it keeps a later exception from writing to a dead
    // string.
    TQuorApplication::SetExceptionHandler(nullptr);
  }
  // Runs the loop until `done` or a generous deadline.
  static void RunUntil(const std::atomic<bool>& done) {
    QEventLoop loop;
    QTimer poll;
    // Polling every 5 ms lets any thread end the loop by setting the flag, without touching Qt
    // objects itself.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (done) loop.quit();
    });
    poll.start(5);
    // After 20 s the loop quits even if the flag was never set, so callers must still check their
    // results. With the loop as context object, the shot is dropped when the loop dies first.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
  }
};

TEST_F(UiApplicationTest, ExceptionsAtTheEventLoopAreShownAndTheLoopGoesOn) {
  std::string shown;
  TQuorApplication::SetExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      shown = ex.what();
    }
  });
  std::atomic<bool> after{false};
  QTimer::singleShot(0, [] { throw std::runtime_error("Datei <a.txt> fehlt"); });
  // Fires after the throwing shot, so the flag can only be set if the loop survived the exception.
  QTimer::singleShot(10, [&] { after = true; });
  RunUntil(after);
  EXPECT_EQ(shown, "Datei <a.txt> fehlt");
  EXPECT_TRUE(after);
}

TEST_F(UiApplicationTest, WithoutAHandlerAnErrorBoxShowsThePlainText) {
  QCoreApplication::setApplicationName("Quor_Dorvane");
  QString title, text;
  // Starts at a value other than the expected one, so the check on the format cannot pass by
  // default. Plain text matters here because <a.txt> could be taken for a tag.
  Qt::TextFormat format = Qt::AutoText;
  std::atomic<bool> closed{false};
  // The box is modal: look at it from a timer of its own loop, then close it.
  QTimer inspect;
  QObject::connect(&inspect, &QTimer::timeout, [&] {
    // The modal widget is null until the box is up, and the timer simply tries again 10 ms later.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      format = box->textFormat();
      box->accept();
      closed = true;
    }
  });
  inspect.start(10);
  QTimer::singleShot(0, [] { throw std::runtime_error("Datei <a.txt> fehlt"); });
  RunUntil(closed);
  EXPECT_EQ(title, "Quor_Dorvane");
  EXPECT_EQ(text, "Datei <a.txt> fehlt");
  EXPECT_EQ(format, Qt::PlainText);
}

TEST_F(UiApplicationTest, ThreadsReachTheMainThreadThroughTheEventLoop) {
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    plat::Synchronize([&] { ranOn = std::this_thread::get_id(); });
    plat::Queue([&] { done = true; });
  });
  // The loop has to run before the join: a main thread waiting in join pumps no events, so the
  // calls handed to it could not run.
  RunUntil(done);
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(ranOn, mainId);
}

TEST_F(UiApplicationTest, NestedLoopsKeepPumping) {
  std::atomic<bool> outer{false};
  // A plain int is enough, since the synchronised increments run on the main thread, as the
  // previous test checks.
  int synced = 0;
  QTimer::singleShot(0, [&] {
    std::atomic<bool> inner{false};
    std::thread worker([&] {
      for (int i = 0; i < 100; ++i) plat::Synchronize([&] { ++synced; });
      inner = true;
    });
    RunUntil(inner);  // a loop inside a slot, as a modal dialog runs one
    worker.join();
    outer = true;
  });
  RunUntil(outer);
  EXPECT_EQ(synced, 100);
}

TEST_F(UiApplicationTest, GermanNumberAndDateFormsWhateverTheLocale) {
  // A default-constructed QLocale follows the application's default locale, which is what makes
  // these results depend on the set-up and not on an argument.
  EXPECT_EQ(QLocale().toString(1234.5, 'f', 1), "1.234,5");
  EXPECT_EQ(QLocale().toString(QDate(2026, 12, 17), "dd.MM.yyyy"), "17.12.2026");
  EXPECT_EQ(QLocale().toString(QDate(2026, 12, 17), "dddd"), "Donnerstag");
}

// Qt's own texts: the line editor's menu, the standard buttons of a question, the file dialog
// (the settings window's export and import) and its overwrite question.
TEST_F(UiApplicationTest, QtsOwnTextsAreGermanUntilFinalize) {
  // Builds a new line editor on each call, because the menu texts are translated when the menu is
  // created. The part after the tab is the shortcut and is cut off.
  const auto menuTexts = [] {
    QLineEdit edit;
    // The caller owns the menu that Qt returns here.
    std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
    QStringList texts;
    for (QAction* a : menu->actions())
      if (!a->isSeparator()) texts << a->text().section(u'\t', 0, 0);
    return texts;
  };
  EXPECT_EQ(menuTexts(), QStringList({"&Rückgängig", "Wieder&herstellen", "&Ausschneiden", "&Kopieren", "Einf&ügen",
                                      "Löschen", "Alles auswählen"}));
  QMessageBox question(QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ(question.button(QMessageBox::Yes)->text(), "&Ja");
  EXPECT_EQ(question.button(QMessageBox::No)->text(), "&Nein");
  QFileDialog save;
  save.setAcceptMode(QFileDialog::AcceptSave);
  QStringList buttons, labels;
  for (QPushButton* b : save.findChildren<QPushButton*>()) buttons << b->text();
  for (QLabel* l : save.findChildren<QLabel*>()) labels << l->text();
  EXPECT_TRUE(buttons.contains("S&peichern") && buttons.contains("Abbrechen")) << buttons.join('|').toStdString();
  EXPECT_TRUE(labels.contains("Suchen in:") && labels.contains("Datei&name:")) << labels.join('|').toStdString();
  EXPECT_EQ(QFileDialog::tr("%1 already exists.\nDo you want to replace it?"),
            "Die Datei %1 existiert bereits.\nSoll sie überschrieben werden?");
  FinalizeUiComponents();
  EXPECT_EQ(menuTexts().first(), "&Undo");
  // Leaves the components initialised again, the state TearDown expects to finalize.
  InitUiComponents();
}

TEST_F(UiApplicationTest, InitAndFinalizeOwnTheScalers) {
  EXPECT_NE(ScaleClasses(), nullptr);
  GetMainScaler();
  FinalizeUiComponents();
  EXPECT_EQ(ScaleClasses(), nullptr);
  EXPECT_FALSE(UiComponentsInitialized());
  InitUiComponents();
  EXPECT_TRUE(UiComponentsInitialized());
}

TEST(GuiDisplayTest, AnyOfTheThreeVariablesCounts) {
  const QByteArray saved = qgetenv("QT_QPA_PLATFORM");
  // All three must be gone first, or one inherited from the machine would hide the effect of the
  // others.
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) qunsetenv(v);
  EXPECT_FALSE(GuiDisplayAvailable());
  // A variable that is set but empty counts as absent.
  qputenv("DISPLAY", "");
  EXPECT_FALSE(GuiDisplayAvailable());
  qputenv("DISPLAY", ":0");
  EXPECT_TRUE(GuiDisplayAvailable());
  qunsetenv("DISPLAY");
  qputenv("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(GuiDisplayAvailable());
  qunsetenv("WAYLAND_DISPLAY");
  // Puts the saved platform back for later tests. If it was empty, offscreen takes its place, so
  // the last check has a value to find.
  qputenv("QT_QPA_PLATFORM", saved.isEmpty() ? QByteArray("offscreen") : saved);
  EXPECT_TRUE(GuiDisplayAvailable());
}

}  // namespace
}  // namespace quor::ui
