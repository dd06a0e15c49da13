#include "watchdog/ui/window_support.h"

#include <QApplication>
#include <QScreen>

namespace quor::wardmoor {

void SetToolWindowBorder(QWidget& w) {
  w.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
}

void CentreOnScreen(QWidget& w) {
  QScreen* screen = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect r(QPoint(), w.size());
  r.moveCenter(screen->availableGeometry().center());
  w.move(r.topLeft());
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
