// Drives modal dialogs from inside their loops: a step runs as soon as the next modal dialog is
// up, and clicks its buttons by text.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace quor::testing {

inline void WhenModal(std::function<void(QWidget*)> step) {
  // A timer owned by the application, not a closure that holds itself: nothing is left behind
  // once the step ran, and a step that never ran goes with the application.
  auto* poll = new QTimer(qApp);
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, step = std::move(step)] {
    QWidget* d = QApplication::activeModalWidget();
    if (!d) return;
    poll->stop();
    poll->deleteLater();
    step(d);
  });
  poll->start();
}

inline void Click(QWidget* dialog, const char* text) {
  for (auto* b : dialog->findChildren<QPushButton*>())
    if (b->text() == QString::fromUtf8(text)) {
      b->click();
      return;
    }
  ADD_FAILURE() << "no button " << text;
}

}  // namespace quor::testing
