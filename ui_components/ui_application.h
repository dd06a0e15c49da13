// The start-up every window mode shares.
//
//   return RunWindowMode(argc, argv, releaseGuard, [&](TQuorApplication& app) {
//     ... build the window, show it ...
//     return app.exec();
//   });
//
// Without a display RunWindowMode prints one German line on how to reach the window (Qt's VNC
// platform), calls releaseGuard and returns 1: constructing a QApplication there would abort
// the process. Otherwise it builds the application, runs InitUiComponents, shows exceptions
// through the dialogs service (ShowExceptionDialog), runs the body, then
// FinalizeUiComponents and releaseGuard. The body must stop its threads before it returns:
// nothing pumps the main-thread queue after the loop has ended. Service mode never comes here: a service creates no Qt object, writes
// no per-user values and runs no animation.
#pragma once

#include <QApplication>

#include <exception>
#include <functional>
#include <memory>

class QSocketNotifier;
class QTranslator;

namespace quor::ui {

extern const char* const kNoDisplayMessage;

// DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM set to something.
bool GuiDisplayAvailable();

// Catches every exception that reaches the event loop and shows it (an error message box with
// the application's title, plain text), so none crosses Qt's event dispatch.
class TQuorApplication : public QApplication {
 public:
  TQuorApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;

  using ExceptionHandler = std::function<void(std::exception_ptr)>;
  // Replaces how caught exceptions are shown (the dialogs service, tests); null restores the
  // message box.
  static void SetExceptionHandler(ExceptionHandler handler);
  static void ShowException(std::exception_ptr e) noexcept;
};

// After the QApplication exists: the scaler registry with the label class's scaler (which
// writes its percent under HKCU "Scaling" when it is missing), the collapsible panels' holder,
// style registry, scaler and animation driver, German number and date forms whatever the
// process locale, Qt's own texts in German (file dialogs, standard buttons, edit menus;
// LoadQtGermanTexts), the progress chart's painter classes, and the pump of the platform's main-thread queue (work handed over by
// Synchronize/Queue runs from the event loop, nested loops included). Finalize undoes it in
// reverse order before the application goes; both may be called again after that.
void InitUiComponents();
// Qt's German translation of its own texts (Debian's qt6-translations-l10n, qtbase_de.qm, from
// Qt's translations folder); null when the file is missing.
std::unique_ptr<QTranslator> LoadQtGermanTexts();
void FinalizeUiComponents();
bool UiComponentsInitialized();

// The application's exception box as a dialogs-service error dialog: the exception's text,
// [OK], the application's title as caption.
void ShowExceptionDialog(std::exception_ptr e);

int RunWindowMode(int argc, char** argv, const std::function<void()>& releaseGuard,
                  const std::function<int(TQuorApplication&)>& body);

// Centres a window that is not shown yet on the screen it will show on (its work area). The
// window manager may still shift it by the frame it adds.
void CentreOnScreen(QWidget& w);

}  // namespace quor::ui
