/*
 * Converts colours between packed RGB values and the HLS model, and derives lighter, darker,
 * blended, grey and contrasting colours from them. Public functions taking a TColor resolve system
 * colours through ColorToRGB, directly or through a helper, before they read channels. Luminance
 * changes pass through RGBToHLS and HLSToRGB and carry the palette flag, while blends and greys
 * work on the channels and return plain RGB.
 */
#include "ui_components/color_helpers.h"

#include "ui_components/ui_numbers.h"

#include <algorithm>
#include <cmath>

namespace quor::ui {

THLSColor RGBToHLS(TRGBColor c) {
  const double r = c.Red / 255.0, g = c.Green / 255.0, b = c.Blue / 255.0;
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
  const double l = (mx + mn) / 2, d = mx - mn;
  THLSColor out;
  // Greys leave here with hue and saturation 0, which also keeps d nonzero for the divisions
  // below.
  if (mx == mn) {
    out.Luminance = ClampByte(l * 240);
    return out;
  }
  const double s = l <= 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
  double h = 0;
  // A later match overrides an earlier one: on a tie blue wins over green, green over red.
  if (r == mx) h = (g - b) / d;
  if (g == mx) h = (b - r) / d + 2;
  if (b == mx) h = (r - g) / d + 4;
  // Each 60-degree sector is 40 units, so blue (h = 4) gives 160. RGB(255, 0, 128) gives about -20
  // and wraps to 220.
  double hue = h * 40;
  if (hue < 0) hue += 240;
  out.Hue = static_cast<std::uint8_t>(std::clamp<std::int64_t>(RoundHalfEven(hue), 0, 255));
  out.Saturation = ClampByte(s * 240);
  out.Luminance = ClampByte(l * 240);
  return out;
}

TRGBColor HLSToRGB(THLSColor c) {
  const double degrees = c.Hue * 360.0 / 240.0, s = c.Saturation / 240.0, l = c.Luminance / 240.0;
  if (s == 0) {
    const auto v = ClampByte(l * 255);
    return {v, v, v};
  }
  const double m2 = l <= 0.5 ? l * (1 + s) : l + s - l * s;
  const double m1 = 2 * l - m2;
  // One channel at angle x: rising from m1 to m2 up to 60 degrees, flat to 180, falling until 240,
  // then m1. A single wrap is enough for the shifts of 120 degrees.
  auto v = [&](double x) {
    if (x > 360) x -= 360;
    if (x < 0) x += 360;
    if (x < 60) return m1 + (m2 - m1) * x / 60;
    if (x < 180) return m2;
    if (x < 240) return m1 + (m2 - m1) * (240 - x) / 60;
    return m1;
  };
  return {ClampByte(255 * v(degrees + 120)), ClampByte(255 * v(degrees)), ClampByte(255 * v(degrees - 120))};
}

static TRGBColor Split(TColor c) {
  return {static_cast<std::uint8_t>(GetRValue(c)), static_cast<std::uint8_t>(GetGValue(c)),
          static_cast<std::uint8_t>(GetBValue(c))};
}

THLSColor ColorToHLS(TColor c) { return RGBToHLS(Split(ColorToRGB(c))); }

TColor HLSToColor(THLSColor c) {
  const TRGBColor rgb = HLSToRGB(c);
  return rgb.Blue * 65536 + rgb.Green * 256 + rgb.Red + kPaletteRelativeFlag;
}

TColor ChangeColorLuminance(TColor c, double factor) {
  const TColor rgb = ColorToRGB(c);
  const double f = std::clamp(factor, -1.0, 1.0);
  // A zero factor skips the HLS round trip, so the colour returns without rounding loss or an
  // added flag.
  if (f == 0) return rgb;
  THLSColor hls = RGBToHLS(Split(rgb));
  std::int64_t lum = hls.Luminance;
  // The factor is a share of the distance to black or white: from 120, -0.5 gives 60 and 0.5 gives
  // 180.
  if (f < 0)
    lum -= RoundHalfEven(lum * -f);
  else
    lum += RoundHalfEven((240 - lum) * f);
  hls.Luminance = static_cast<std::uint8_t>(std::clamp<std::int64_t>(lum, 0, 240));
  return HLSToColor(hls);
}

TColor DarkenColor(TColor c, double factor) { return ChangeColorLuminance(c, -factor); }
TColor LightenColor(TColor c, double factor) { return ChangeColorLuminance(c, factor); }

TColor BlendColors(TColor c1, TColor c2, double weight) {
  const TColor a = ColorToRGB(c1), b = ColorToRGB(c2);
  auto mix = [weight](int x, int y) {
    // Weight is the share of c1: mixing 100 with 200 at 0.75 gives 125.
    return ClampByte(static_cast<float>(x + (y - x) * (1 - weight)));
  };
  return RGB(mix(GetRValue(a), GetRValue(b)), mix(GetGValue(a), GetGValue(b)), mix(GetBValue(a), GetBValue(b)));
}

TColor MakeGrayColor(TColor c) {
  const TColor rgb = ColorToRGB(c);
  const int v = ClampByte(0.3 * GetRValue(rgb) + 0.59 * GetGValue(rgb) + 0.11 * GetBValue(rgb));
  return RGB(v, v, v);
}

// The grey comes first, so weight 1 gives full grey and 0 the plain colour.
TColor BlendWithGray(TColor c, double weight) { return BlendColors(MakeGrayColor(c), c, weight); }

static int ChannelSum(TColor c) {
  const TColor rgb = ColorToRGB(c);
  return GetRValue(rgb) + GetGValue(rgb) + GetBValue(rgb);
}

// Channels count equally here, unlike in MakeGrayColor: pure red, green and blue each give 1/3.
double GetColorBrightness(TColor c) { return ChannelSum(c) / 765.0; }

double ColorBrightnessDistance(TColor c1, TColor c2) {
  return std::abs(ChannelSum(c1) - ChannelSum(c2)) / 765.0;
}

TColor BlendForContrast(TColor c, double weight, float threshold) {
  // A brightness equal to the threshold counts as light and is blended with black.
  return GetColorBrightness(c) < threshold ? BlendColors(clWhite, c, weight) : BlendColors(clBlack, c, weight);
}

}  // namespace quor::ui
