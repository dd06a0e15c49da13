#include "ui_components/application_utilities_qt.h"

#include <QApplication>
#include <QFont>

namespace quor::ui {

std::string GetMenuFontName() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return {};
  return QApplication::font("QMenu").family().toStdString();
}

bool IsWindowsVistaOrLater() { return false; }

}  // namespace quor::ui
