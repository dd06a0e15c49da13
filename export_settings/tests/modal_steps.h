// Drives modal dialogs from inside their loops: a step runs as soon as the next modal dialog is
// up, and clicks its buttons by text.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace quor::testing {

inline void WhenModal(std::function<void(QWidget*)> step) {
  auto poll = std::make_shared<std::function<void()>>();
  *poll = [step, poll] {
    if (QWidget* d = QApplication::activeModalWidget()) {
      step(d);
      return;
    }
    QTimer::singleShot(5, *poll);
  };
  QTimer::singleShot(0, *poll);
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
