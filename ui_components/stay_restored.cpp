/*
 * Watches a dialog and its owner through one event filter and restores both when either is
 * minimised while the dialog is visible. The filter returns false, so the windows still get their
 * events.
 */
#include "ui_components/stay_restored.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace quor::ui {

TStayRestored::TStayRestored(QWidget* dialog) : QObject(dialog), FDialog(dialog) {
  QWidget* owner = dialog->parentWidget() ? dialog->parentWidget()->window() : QApplication::activeWindow();
  if (owner && owner != dialog) FOwner = owner;
  dialog->installEventFilter(this);
  if (FOwner) FOwner->installEventFilter(this);
}

bool TStayRestored::eventFilter(QObject* watched, QEvent* event) {
  // Restore is queued so that it runs after the current state change has been handled.
  if (event->type() == QEvent::WindowStateChange && FDialog->isVisible() &&
      static_cast<QWidget*>(watched)->isMinimized())
    QMetaObject::invokeMethod(this, [this] { Restore(); }, Qt::QueuedConnection);
  return false;
}

void TStayRestored::Restore() {
  if (FOwner && FOwner->isMinimized()) FOwner->setWindowState(FOwner->windowState() & ~Qt::WindowMinimized);
  // The dialog may have closed since the call was queued.
  if (!FDialog->isVisible()) return;
  FDialog->setWindowState(FDialog->windowState() & ~Qt::WindowMinimized);
  FDialog->raise();
  FDialog->activateWindow();
}

}  // namespace quor::ui
