// Minimises an open modal dialog through the window manager, as its minimise box does, and
// checks that the dialog comes back at once, active, with its owner.
#pragma once

#include <gtest/gtest.h>

#include <QEvent>
#include <QTest>
#include <QWidget>

namespace quor::testing {

inline void ExpectMinimisedDialogComesBack(QWidget* d, QWidget& owner) {
  const Qt::WindowFlags flags = d->windowFlags();
  EXPECT_FALSE(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) << flags;
  ASSERT_TRUE(QTest::qWaitForWindowActive(d, 10000));
  bool minimised = false;
  struct Filter : QObject {
    bool* seen;
    explicit Filter(bool* s) : seen(s) {}
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::WindowStateChange && static_cast<QWidget*>(o)->isMinimized()) *seen = true;
      return false;
    }
  } filter(&minimised);
  d->installEventFilter(&filter);
  owner.installEventFilter(&filter);
  // The window manager may drop a request made while it still settles the new window.
  for (int i = 0; i < 20 && !minimised; ++i) {
    d->showMinimized();
    (void)QTest::qWaitFor([&] { return minimised; }, 500);
  }
  d->removeEventFilter(&filter);
  owner.removeEventFilter(&filter);
  ASSERT_TRUE(minimised) << "the window manager never minimised the dialog";
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return d->isVisible() && !d->isMinimized() && !owner.isMinimized() && d->isActiveWindow(); }, 10000))
      << "dialog minimised " << d->isMinimized() << ", owner minimised " << owner.isMinimized();
}

}  // namespace quor::testing
