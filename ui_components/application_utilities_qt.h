// The window half of the application utilities: what the system's menu font and Windows
// version checks become on Qt.
#pragma once

#include <string>

namespace quor::ui {

// The face name of the menu font (QApplication::font("QMenu")); empty without a QApplication.
std::string GetMenuFontName();

// Chooses between the themed and the plain drawing branch. Qt has no themed-text call, so the
// plain branch is always taken: false.
bool IsWindowsVistaOrLater();

}  // namespace quor::ui
