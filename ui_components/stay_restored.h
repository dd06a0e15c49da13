// Modal dialogs that a window manager minimises all the same. The dialogs ask for no minimise
// box, but some window managers (openbox) offer one on every dialog and take the owner window
// along; a minimised modal dialog leaves a loop nobody can reach, as every other window of the
// program waits for it. A dialog given a TStayRestored comes back at once, and its owner with it.
#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace quor::ui {

class TStayRestored : public QObject {
 public:
  // Owned by `dialog`. The owner is the window of the dialog's parent; a dialog without one is
  // owned by the window that was active when it was made (the one it is shown over).
  explicit TStayRestored(QWidget* dialog);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Restore();

  QWidget* FDialog;
  QPointer<QWidget> FOwner;
};

}  // namespace quor::ui
