/*
 * Checks the rounding and colour helpers against exact integers, so that a different rounding mode
 * or channel order shows as a wrong value. Plain arithmetic comes first, then conversion to and
 * from HLS, then lightening, blending and system colours. The cases need no GUI; system colours
 * then resolve from a fixed table.
 */
#include "ui_components/color_helpers.h"
#include "ui_components/ui_numbers.h"

#include <gtest/gtest.h>

namespace quor::ui {
namespace {

TEST(UiNumbersTest, RoundingAndMulDiv) {
  // A tie goes to the even neighbour, so 127.5 rises to 128 while 226.5 falls to 226. MulDiv below
  // differs: its ties go away from zero.
  EXPECT_EQ(RoundHalfEven(127.5), 128);
  EXPECT_EQ(RoundHalfEven(226.5), 226);
  EXPECT_EQ(RoundHalfEven(-2.5), -2);
  EXPECT_EQ(RoundHalfEven(-2.6), -3);
  EXPECT_EQ(MulDiv(10, 125, 100), 13);    // 12.5 away from zero
  EXPECT_EQ(MulDiv(-10, 125, 100), -13);
  EXPECT_EQ(MulDiv(15, 100, 125), 12);
  // A zero divisor gives -1 instead of trapping, the same value as an overflow, so a caller cannot
  // tell either from a genuine -1.
  EXPECT_EQ(MulDiv(1, 1, 0), -1);
  EXPECT_EQ(MulDiv(2000000000, 2000000000, 1), -1);  // beyond 32 bits
  EXPECT_EQ(MulDiv(2000000000, 3, 4), 1500000000);    // 64-bit intermediate
  EXPECT_EQ(ClampByte(-3), 0);
  EXPECT_EQ(ClampByte(300), 255);
  EXPECT_EQ(ClampByte(127.5), 128);
}

TEST(ColorHelpersTest, RgbToHls) {
  struct Case { TRGBColor rgb; THLSColor hls; };
  // Hue, saturation and luminance run on a 0..240 scale, where a sixth of the colour circle is 40
  // steps. For (128,64,32) the saturation is 96/160 of 240, which is 144.
  const Case cases[] = {
      {{255, 0, 0}, {0, 240, 120}},     {{0, 255, 0}, {80, 240, 120}},   {{0, 0, 255}, {160, 240, 120}},
      {{255, 255, 255}, {0, 0, 240}},   {{255, 255, 0}, {40, 240, 120}}, {{255, 0, 255}, {200, 240, 120}},
      {{128, 64, 32}, {13, 144, 75}},   {{0, 0, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const THLSColor h = RGBToHLS(c.rgb);
    EXPECT_EQ(h, c.hls) << int(c.rgb.Red) << "," << int(c.rgb.Green) << "," << int(c.rgb.Blue) << " -> "
                        << int(h.Hue) << "," << int(h.Saturation) << "," << int(h.Luminance);
  }
  // The 0..240 scale loses a step: the round trip of (128,64,32) comes back as (128,63,32).
  EXPECT_EQ(HLSToRGB(THLSColor{13, 144, 75}), (TRGBColor{128, 63, 32}));
  EXPECT_EQ(HLSToRGB(THLSColor{0, 0, 120}), (TRGBColor{128, 128, 128}));
}

TEST(ColorHelpersTest, LightenDarkenCarryThePaletteFlag) {
  struct Case { TColor got, want; };
  const Case cases[] = {
      {LightenColor(clBlack, .5), 0x02808080},
      {DarkenColor(clWhite, .1), 0x02E6E6E6},
      {LightenColor(clWhite, .3), 0x02FFFFFF},
      {DarkenColor(0x123456, 0), 0x00123456},  // factor 0: plain RGB
      {DarkenColor(clRed, 5), 0x02000000},      // beyond 1 acts as 1
      {LightenColor(clBlack, .1), 0x021A1A1A},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << std::hex << c.got;
  EXPECT_NE(DarkenColor(clWhite, .1), 0x00E6E6E6);
}

TEST(ColorHelpersTest, BlendsGreyAndBrightness) {
  EXPECT_EQ(BlendColors(clWhite, clBlack, .5), 0x808080);
  // The weight is the share of the first colour, and a TColor keeps red in its low byte: a quarter
  // of red gives 0x40, three quarters of blue give 0xBF.
  EXPECT_EQ(BlendColors(clRed, clBlue, .25), 0xBF0040);
  EXPECT_EQ(BlendColors(clRed, clBlue, 2), 0x0000FF);   // weight unlimited, channels clamped
  EXPECT_EQ(BlendColors(clRed, clBlue, -1), 0xFF0000);
  EXPECT_EQ(BlendColors(0x02E6E6E6, clBlack, 1), 0xE6E6E6);  // flag gone
  EXPECT_EQ(MakeGrayColor(clRed), RGB(76, 76, 76));
  EXPECT_DOUBLE_EQ(GetColorBrightness(clWhite), 1.0);
  EXPECT_DOUBLE_EQ(ColorBrightnessDistance(clWhite, clBlack), 1.0);
  EXPECT_EQ(BlendForContrast(clBlack, .5, .5f), 0x808080);  // dark: towards white
  EXPECT_EQ(BlendForContrast(clWhite, .5, .5f), 0x808080);  // light: towards black
  EXPECT_EQ(BlendForContrast(clWhite, 0, .5f), clWhite);
}

TEST(ColorHelpersTest, SystemColoursWithoutGuiUseTheFixedTable) {
  EXPECT_EQ(ColorToRGB(clBtnFace), RGB(0xef, 0xef, 0xef));
  EXPECT_EQ(ColorToRGB(clHighlight), RGB(0x30, 0x8c, 0xc6));
  EXPECT_EQ(ColorToRGB(clInfoBk), RGB(0xff, 0xff, 0xdc));
  EXPECT_EQ(ColorToRGB(0x02E6E6E6), 0x02E6E6E6);  // not a system colour: unchanged
  EXPECT_EQ(ColorToRGB(clNone), clNone);
  // Scaling 0xEF per channel would give 215.1, thus 0xD7; the expected value is one step higher.
  EXPECT_EQ(DarkenColor(clBtnFace, .1), 0x02D8D8D8);
}

}  // namespace
}  // namespace quor::ui
