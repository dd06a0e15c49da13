// A window mode in miniature: prints "guard released" when its guard goes and "window" when the
// body runs. "throw" makes the body raise from the event loop under a handler of its own, which
// must be shown, not crash; "throw-dialog" raises under the start-up's own exception box and
// prints what that box showed.
#include "ui_components/dialogs.h"
#include "ui_components/task_dialog.h"
#include "ui_components/ui_application.h"

#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  return quor::ui::RunWindowMode(
      argc, argv, [] { std::printf("guard released\n"); },
      [&](quor::ui::TQuorApplication& app) {
        std::printf("window\n");
        std::fflush(stdout);
        if (mode.empty()) return 0;
        if (mode == "throw") {
          quor::ui::TQuorApplication::SetExceptionHandler([](std::exception_ptr e) {
            try {
              std::rethrow_exception(e);
            } catch (const std::exception& ex) {
              std::printf("shown: %s\n", ex.what());
            }
            QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
          });
        } else {
          quor::ui::Tzk_Dialogs::SetShownHookForTesting([](quor::ui::Tzk_CustomTaskDialog& d) {
            std::string buttons;
            for (QPushButton* b : d.Buttons()) buttons += "[" + b->text().toStdString() + "]";
            std::printf("dialog: %s | %s | %s | icon %d\n", d.Caption().c_str(), d.Text().c_str(),
                        buttons.c_str(), d.HasMainIcon() ? 1 : 0);
            d.ClickButton(1);
            QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
          });
        }
        QTimer::singleShot(0, [] { throw std::runtime_error("kaputt <b>"); });
        // An exception box that nobody answers ends the probe instead of hanging the test.
        QTimer::singleShot(60000, [] { QCoreApplication::exit(9); });
        return app.exec();
      });
}
