#include "ui_components/system_colors.h"

#include <QGuiApplication>
#include <QPalette>

#include <array>

namespace quor::ui {
namespace {

struct SystemColorEntry {
  QPalette::ColorRole role;
  TColor fixed;  // without a GUI application: the offscreen Fusion palette
};

// Indexed by the system colour index. Qt has no caption or menu colours; the closest role of
// the palette stands in.
constexpr std::array<SystemColorEntry, kSystemColorCount> kSystemColors{{
    {QPalette::Button, RGB(0xef, 0xef, 0xef)},            // 0 scroll bar
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 1 desktop background
    {QPalette::Highlight, RGB(0x30, 0x8c, 0xc6)},         // 2 active caption
    {QPalette::Mid, RGB(0xb8, 0xb8, 0xb8)},               // 3 inactive caption
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 4 menu
    {QPalette::Base, RGB(0xff, 0xff, 0xff)},              // 5 window
    {QPalette::Shadow, RGB(0x76, 0x76, 0x76)},            // 6 window frame
    {QPalette::WindowText, RGB(0, 0, 0)},                 // 7 menu text
    {QPalette::WindowText, RGB(0, 0, 0)},                 // 8 window text
    {QPalette::HighlightedText, RGB(0xff, 0xff, 0xff)},   // 9 caption text
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 10 active border
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 11 inactive border
    {QPalette::Dark, RGB(0x9f, 0x9f, 0x9f)},              // 12 application work space
    {QPalette::Highlight, RGB(0x30, 0x8c, 0xc6)},         // 13 highlight
    {QPalette::HighlightedText, RGB(0xff, 0xff, 0xff)},   // 14 highlighted text
    {QPalette::Button, RGB(0xef, 0xef, 0xef)},            // 15 button face
    {QPalette::Dark, RGB(0x9f, 0x9f, 0x9f)},              // 16 button shadow
    {QPalette::PlaceholderText, RGB(0x80, 0x80, 0x80)},   // 17 grey text
    {QPalette::ButtonText, RGB(0, 0, 0)},                 // 18 button text
    {QPalette::WindowText, RGB(0, 0, 0)},                 // 19 inactive caption text
    {QPalette::Light, RGB(0xff, 0xff, 0xff)},             // 20 button highlight
    {QPalette::Shadow, RGB(0x76, 0x76, 0x76)},            // 21 3D dark shadow
    {QPalette::Midlight, RGB(0xca, 0xca, 0xca)},          // 22 3D light
    {QPalette::ToolTipText, RGB(0, 0, 0)},                // 23 info text
    {QPalette::ToolTipBase, RGB(0xff, 0xff, 0xdc)},       // 24 info background
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 25 (unused)
    {QPalette::Link, RGB(0, 0, 0xff)},                    // 26 hot light
    {QPalette::Highlight, RGB(0x30, 0x8c, 0xc6)},         // 27 gradient of the active caption
    {QPalette::Mid, RGB(0xb8, 0xb8, 0xb8)},               // 28 gradient of the inactive caption
    {QPalette::Highlight, RGB(0x30, 0x8c, 0xc6)},         // 29 menu highlight
    {QPalette::Window, RGB(0xef, 0xef, 0xef)},            // 30 menu bar
}};

}  // namespace

TColor ColorToRGB(TColor c) {
  if (c >= 0) return c;
  const auto index = static_cast<std::size_t>(c & 0xFF);
  if (index >= kSystemColors.size()) return clBlack;
  const SystemColorEntry& e = kSystemColors[index];
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return e.fixed;
  return FromQColor(QGuiApplication::palette().color(QPalette::Active, e.role));
}

QColor ToQColor(TColor c) {
  c = ColorToRGB(c);
  return QColor(GetRValue(c), GetGValue(c), GetBValue(c));
}

TColor FromQColor(const QColor& c) { return RGB(c.red(), c.green(), c.blue()); }

}  // namespace quor::ui
