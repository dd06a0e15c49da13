// The painting boundary of the colour model: system colours from the application's palette and
// Qt colours from the low three bytes of a colour value.
#pragma once

#include "ui_components/color_helpers.h"

#include <QColor>

namespace quor::ui {

// System colours resolved, then the low three bytes only: flagged colours (0x02000000) and clNone/clDefault lose their high
// byte here, never earlier.
QColor ToQColor(TColor c);
TColor FromQColor(const QColor& c);

}  // namespace quor::ui
