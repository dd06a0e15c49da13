// Texts and fonts at the boundary to Qt widgets.
#pragma once

#include <QFont>
#include <QString>

#include <string_view>

namespace quor::ui {

// A stored or outside text for display: CR LF, CR and LF become "\n" (stored texts keep their
// original breaks). Show it with Qt::PlainText: an exception text or file name may hold '<'.
QString DisplayText(std::string_view utf8);

// The face a design face is drawn with. The window library maps the design faces itself
// ("Tahoma", "Segoe UI", "Arial", "MS Sans Serif" to DejaVu Sans; "Courier New" to DejaVu Sans
// Mono): left to fontconfig they become whatever else the machine has installed (Nimbus Sans,
// Liberation Sans, Noto Sans Mono), with other metrics. Other names are returned unchanged.
QString DesignFamily(const QString& face);

// A design font in its mapped face: a negative height is a pixel size (-11 -> 11 px), a
// positive one points.
QFont DesignFont(const QString& face, int height, bool bold = false);

}  // namespace quor::ui
