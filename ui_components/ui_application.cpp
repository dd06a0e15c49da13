/*
 * Runs a window mode from start to exit code: it checks for a display, builds the application,
 * sets up the shared UI services, runs the caller's body and takes the services down again.
 * Exceptions from event handlers are caught in notify and those leaving the body in RunWindowMode;
 * both go to ShowException, which uses the installed handler or a plain message box. The pump,
 * translator and initialised flag live at file scope, so set-up and take-down belong inside one
 * application's life.
 */
#include "ui_components/ui_application.h"

#include "foundation/toolbox.h"
#include "platform/thread.h"
#include "ui_components/autosize_label.h"
#include "ui_components/collapse_panel.h"
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "ui_components/progress_chart_painters.h"
#include "ui_components/scaler.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QTranslator>

#include <cstdio>
#include <mutex>

namespace quor::ui {

const char* const kNoDisplayMessage =
    "Keine grafische Oberfläche verfügbar (DISPLAY nicht gesetzt). Auf einem Server: das Programm mit "
    "QT_QPA_PLATFORM=vnc:port=5901 starten und einen VNC-Betrachter über einen SSH-Tunnel "
    "(ssh -L 5901:localhost:5901) mit localhost:5901 verbinden.";

bool GuiDisplayAvailable() {
  // A variable set to an empty string counts as unset. Only the environment is read; no connection
  // to a display is tried.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    if (!qEnvironmentVariableIsEmpty(name)) return true;
  return false;
}

namespace {

// Guards gHandler and is held just while it is copied or replaced, not while a handler runs.
std::mutex gHandlerLock;
TQuorApplication::ExceptionHandler gHandler;

std::unique_ptr<QSocketNotifier> gPump;
std::unique_ptr<QTranslator> gQtTexts;
bool gInitialized = false;

QString DescribeForUser(std::exception_ptr e) {
  try {
    // An exception_ptr can't be inspected directly; rethrowing it lets the catch clauses sort it
    // by type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QString::fromUtf8(ex.what());
  } catch (...) {
    return QStringLiteral("Unbekannter Fehler");
  }
}

}  // namespace

TQuorApplication::TQuorApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TQuorApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(std::current_exception());
    // The event counts as not handled, and the loop carries on with the next one.
    return false;
  }
}

void TQuorApplication::SetExceptionHandler(ExceptionHandler handler) {
  std::lock_guard<std::mutex> l(gHandlerLock);
  gHandler = std::move(handler);
}

void TQuorApplication::ShowException(std::exception_ptr e) noexcept {
  ExceptionHandler handler;
  {
    std::lock_guard<std::mutex> l(gHandlerLock);
    // Copied so that the handler runs without the lock. A handler's dialog runs a nested event
    // loop, and a further exception there comes back into this method; the mutex is not recursive
    // and would deadlock.
    handler = gHandler;
  }
  try {
    if (handler) {
      handler(e);
      return;
    }
    QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), DescribeForUser(e), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);  // an exception text may hold '<'
    box.exec();
  } catch (...) {
    // Reached when the handler or the message box itself throws; what is reported is that second
    // exception. Letting it out of a noexcept method would end the process.
    plat::ReportThreadException("application", std::current_exception());
  }
}

std::unique_ptr<QTranslator> LoadQtGermanTexts() {
  auto t = std::make_unique<QTranslator>();
  if (!t->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return nullptr;
  return t;
}

void InitUiComponents() {
  if (gInitialized) return;
  CreateScaleClasses();
  TAutoSizeLabel::CreateScaler();
  CreateCollapsePanelUnit();
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  gQtTexts = LoadQtGermanTexts();
  // Installing does not pass ownership, so gQtTexts must keep the translator alive. When it is
  // null, Qt's own texts stay untranslated.
  if (gQtTexts) QCoreApplication::installTranslator(gQtTexts.get());
  RegisterDefaultPainters();
  gPump = std::make_unique<QSocketNotifier>(plat::MainThreadQueueFd(), QSocketNotifier::Read);
  QObject::connect(gPump.get(), &QSocketNotifier::activated, [] { plat::CheckSynchronize(0); });
  // The toolbox's waits keep windows alive; numbers follow the window's German forms.
  TToolbox::SetUiPumpHook([] { QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); });
  // Must follow setDefault: a default-constructed QLocale takes the German default, giving ',' and
  // '.', so 1234.5 is written 1.234,5.
  SetFormatSettings({QLocale().decimalPoint().toStdString(), QLocale().groupSeparator().toStdString()});
  // Set before the first drain, so work run there that calls InitUiComponents again returns at
  // once.
  gInitialized = true;
  // Work handed over before the loop existed.
  plat::CheckSynchronize(0);
}

void FinalizeUiComponents() {
  if (!gInitialized) return;
  // Unhooked first, so a toolbox wait can't dispatch Qt events while the parts below are being
  // freed.
  TToolbox::SetUiPumpHook(nullptr);
  gPump.reset();
  gQtTexts.reset();  // leaves the application's translators
  FreeCollapsePanelUnit();
  TAutoSizeLabel::FreeScaler();
  FreeMainScaler();
  FreeScaleClasses();
  gInitialized = false;
}

bool UiComponentsInitialized() { return gInitialized; }

void ShowExceptionDialog(std::exception_ptr e) {
  // A custom dialog keeps the application's title as its caption; the error icon comes with it.
  Tzk_Dialogs::MessageDlg("&", DescribeForUser(e).toStdString(), mtCustom, {mbOK}, 0, mbOK, {}, {},
                          0, [](Tzk_CustomTaskDialog& dlg) {
                            const QImage icon = dlg.style()
                                                    ->standardIcon(QStyle::SP_MessageBoxCritical)
                                                    .pixmap(32, 32)
                                                    .toImage();
                            dlg.IconFromPng(&icon);
                          });
}

int RunWindowMode(int argc, char** argv, const std::function<void()>& releaseGuard,
                  const std::function<int(TQuorApplication&)>& body) {
  if (!GuiDisplayAvailable()) {
    std::fprintf(stderr, "%s\n", kNoDisplayMessage);
    if (releaseGuard) releaseGuard();
    return 1;
  }
  TQuorApplication app(argc, argv);
  InitUiComponents();
  TQuorApplication::SetExceptionHandler(ShowExceptionDialog);
  // Stays 1 when the body throws, so the failure also reaches the exit code.
  int rc = 1;
  try {
    rc = body(app);
  } catch (...) {
    TQuorApplication::ShowException(std::current_exception());
  }
  // From here on an exception gets the plain message box, which does not depend on the components
  // about to be freed.
  TQuorApplication::SetExceptionHandler(nullptr);
  FinalizeUiComponents();
  if (releaseGuard) releaseGuard();
  return rc;
}

void CentreOnScreen(QWidget& w) {
  QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect r(QPoint(), w.size());
  // In a 1920x1040 work area at (0,0) the centre is (959,519), which puts a 400x300 window at
  // (760,370).
  r.moveCenter(screen->availableGeometry().center());
  w.move(r.topLeft());
}

}  // namespace quor::ui
