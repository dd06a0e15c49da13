// Texts and fonts at the boundary to Qt widgets.
#pragma once

#include <QFont>
#include <QString>

#include <string_view>

namespace quor::ui {

// A stored or outside text for display: CR LF, CR and LF become "\n" (stored texts keep their
// original breaks). Show it with Qt::PlainText: an exception text or file name may hold '<'.
QString DisplayText(std::string_view utf8);

// A design font: a negative height is a pixel size (-11 -> 11 px), a positive one points.
// Design names are kept; fontconfig maps "Tahoma", "Segoe UI" and "Arial" to DejaVu Sans.
QFont DesignFont(const QString& family, int height, bool bold = false);

}  // namespace quor::ui
