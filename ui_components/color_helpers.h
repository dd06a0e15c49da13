// Colour rules of the component library: the platform's 32-bit colour value, RGB <-> HLS on a
// 0..240 scale, lightening and darkening, blends, grey, brightness and contrast colours.
//
// A colour keeps the platform's encoding: red in the lowest byte; a negative value names a
// system colour (0xFF0000nn), resolved through ColorToRGB; 0x02000000 marks a colour made from
// the HLS model, which draws like the plain value but compares unequal to it. Qt colours are made
// from the low three bytes only at the painting boundary (system_colors.h).
#pragma once

#include <cstdint>

namespace quor::ui {

using TColor = std::int32_t;

inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clLime = 0x00FF00;
inline constexpr TColor clBlue = 0xFF0000;
inline constexpr TColor clYellow = 0x00FFFF;
inline constexpr TColor clFuchsia = 0xFF00FF;
inline constexpr TColor clSilver = 0xC0C0C0;
inline constexpr TColor clNone = 0x1FFFFFFF;
inline constexpr TColor clDefault = 0x20000000;
inline constexpr TColor kPaletteRelativeFlag = 0x02000000;

// System colours: 0xFF000000 | the system colour index.
inline constexpr TColor SystemColor(int index) {
  return static_cast<TColor>(0xFF000000u | static_cast<std::uint32_t>(index & 0xFF));
}
inline constexpr TColor clScrollBar = SystemColor(0);
inline constexpr TColor clBackground = SystemColor(1);
inline constexpr TColor clActiveCaption = SystemColor(2);
inline constexpr TColor clInactiveCaption = SystemColor(3);
inline constexpr TColor clMenu = SystemColor(4);
inline constexpr TColor clWindow = SystemColor(5);
inline constexpr TColor clWindowFrame = SystemColor(6);
inline constexpr TColor clMenuText = SystemColor(7);
inline constexpr TColor clWindowText = SystemColor(8);
inline constexpr TColor clCaptionText = SystemColor(9);
inline constexpr TColor clActiveBorder = SystemColor(10);
inline constexpr TColor clInactiveBorder = SystemColor(11);
inline constexpr TColor clAppWorkSpace = SystemColor(12);
inline constexpr TColor clHighlight = SystemColor(13);
inline constexpr TColor clHighlightText = SystemColor(14);
inline constexpr TColor clBtnFace = SystemColor(15);
inline constexpr TColor clBtnShadow = SystemColor(16);
inline constexpr TColor clGrayText = SystemColor(17);
inline constexpr TColor clBtnText = SystemColor(18);
inline constexpr TColor clInactiveCaptionText = SystemColor(19);
inline constexpr TColor clBtnHighlight = SystemColor(20);
inline constexpr TColor cl3DDkShadow = SystemColor(21);
inline constexpr TColor cl3DLight = SystemColor(22);
inline constexpr TColor clInfoText = SystemColor(23);
inline constexpr TColor clInfoBk = SystemColor(24);
inline constexpr TColor clHotLight = SystemColor(26);
inline constexpr TColor clGradientActiveCaption = SystemColor(27);
inline constexpr TColor clGradientInactiveCaption = SystemColor(28);
inline constexpr TColor clMenuHighlight = SystemColor(29);
inline constexpr TColor clMenuBar = SystemColor(30);
inline constexpr int kSystemColorCount = 31;

struct TRGBColor {
  std::uint8_t Red = 0, Green = 0, Blue = 0;
  bool operator==(const TRGBColor&) const = default;
};
struct THLSColor {
  std::uint8_t Hue = 0, Saturation = 0, Luminance = 0;
  bool operator==(const THLSColor&) const = default;
};

inline constexpr TColor RGB(int r, int g, int b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
inline constexpr int GetRValue(TColor c) { return c & 0xFF; }
inline constexpr int GetGValue(TColor c) { return (c >> 8) & 0xFF; }
inline constexpr int GetBValue(TColor c) { return (c >> 16) & 0xFF; }

// A system colour becomes its current RGB value (the application's palette, or a fixed table
// without a GUI application); any other value is returned as it is, flag included.
TColor ColorToRGB(TColor c);

THLSColor RGBToHLS(TRGBColor c);
TRGBColor HLSToRGB(THLSColor c);
THLSColor ColorToHLS(TColor c);
TColor HLSToColor(THLSColor c);  // carries the palette-relative flag
TColor ChangeColorLuminance(TColor c, double factor);
TColor DarkenColor(TColor c, double factor);
TColor LightenColor(TColor c, double factor);
TColor BlendColors(TColor c1, TColor c2, double weight);  // c1*w + c2*(1-w), plain RGB
TColor MakeGrayColor(TColor c);
TColor BlendWithGray(TColor c, double weight);
double GetColorBrightness(TColor c);
double ColorBrightnessDistance(TColor c1, TColor c2);
TColor BlendForContrast(TColor c, double weight, float threshold);

}  // namespace quor::ui
