#include "watchdog/ui/window_support.h"

#include <QApplication>

namespace quor::wardmoor {

void SetToolWindowBorder(QWidget& w) {
  w.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
}

void RestoreAndRaise(QWidget* w) {
  if (!w) return;
  w->showNormal();
  w->raise();
  w->activateWindow();
  // Wayland compositors may refuse focus asked for by another process: mark the window at least.
  if (QGuiApplication::platformName().startsWith("wayland")) QApplication::alert(w);
}

}  // namespace quor::wardmoor
