// A window mode in miniature: prints "guard released" when its guard goes and "window" when the
// body runs; "throw" makes the body raise from the event loop, which must be shown, not crash.
#include "ui_components/ui_application.h"

#include <QTimer>

#include <cstdio>
#include <cstring>
#include <stdexcept>

int main(int argc, char** argv) {
  const bool raise = argc > 1 && std::strcmp(argv[1], "throw") == 0;
  return quor::ui::RunWindowMode(
      argc, argv, [] { std::printf("guard released\n"); },
      [&](quor::ui::TQuorApplication& app) {
        std::printf("window\n");
        std::fflush(stdout);
        if (!raise) return 0;
        quor::ui::TQuorApplication::SetExceptionHandler([](std::exception_ptr e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            std::printf("shown: %s\n", ex.what());
          }
        });
        QTimer::singleShot(0, [] { throw std::runtime_error("kaputt <b>"); });
        QTimer::singleShot(50, &app, [] { QCoreApplication::exit(7); });
        return app.exec();
      });
}
