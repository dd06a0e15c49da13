// What the watchdog's two windows share: their border and place, and the run of a window mode
// behind its single-instance guard.
#pragma once

#include "ui_components/ui_application.h"

#include <QGuiApplication>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace quor::wardmoor {

// A small window: a caption with the close box, no minimise or maximise, a fixed size.
void SetToolWindowBorder(QWidget& w);
// What a second start asks of the running window.
void RestoreAndRaise(QWidget* w);

// guard -> window -> event loop -> guard released (on every way out, the failing ones too). A
// second start while one runs brings that one's window to the front and ends with 0.
template <typename TGuard, typename TForm>
int RunGuardedWindow(int argc, char** argv) {
  if (TGuard::ActivateUI()) return 0;
  TGuard::ApplicationAddAtom();
  return ui::RunWindowMode(argc, argv, [] { TGuard::ApplicationDeleteAtom(); },
                           [](ui::TQuorApplication& app) {
                             auto form = std::make_unique<TForm>();
                             ui::CentreOnScreen(*form);
                             QPointer<QWidget> window = form.get();
                             TGuard::ApplicationSetProp([window] { RestoreAndRaise(window); });
                             struct RemoveProp {
                               ~RemoveProp() { TGuard::ApplicationRemoveProp(); }
                             } removeProp;
                             form->show();
                             return app.exec();
                           });
}

}  // namespace quor::wardmoor
