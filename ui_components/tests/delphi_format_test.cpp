/*
 * Checks a Delphi-style Format that writes German separators, whatever the conversion: a comma for
 * decimals and a dot for thousands. One table covers the accepted conversions, a list of calls
 * covers the argument mismatches that must raise EConvertError, and a last case covers arguments
 * that contain percent signs.
 */
#include "ui_components/delphi_format.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace quor::ui {
namespace {

TEST(DelphiFormatTest, FormatsTheProgramsUse) {
  struct Case { std::string got, want; };
  // An explicit index also moves the running position: after %0:s the plain %s takes argument 1,
  // hence "b a b". Hex width follows the argument's type, 8 digits for an int and 16 for a long
  // long. Padding counts letters, not bytes, so two umlauts in %6s get four blanks. With %e the
  // precision counts all digits of the mantissa, so three give 1,23.
  const Case cases[] = {
      {Format("%d %%", {150}), "150 %"},
      {Format("RestPeriod%d", {10}), "RestPeriod10"},
      {Format("%d;%d;%dRx2", {0, 128, 10}), "0;128;10Rx2"},
      {Format("%s von %s bis %s", {"Montag", "08:00", "17:00"}), "Montag von 08:00 bis 17:00"},
      {Format("Diese Meldung wird in %.0n Sekunden", {12.0}), "Diese Meldung wird in 12 Sekunden"},
      {Format("%.0n", {2.5}), "3"},                 // halves away from zero
      {Format("%.0n", {-2.5}), "-3"},
      {Format("%.0n", {1234567.0}), "1.234.567"},  // German thousands
      {Format("%.*n %s je %s", {2, 1234.5, "MB", "s"}), "1.234,50 MB je s"},
      {Format("%.*n%% abgeschlossen", {1, 99.95}), "100,0% abgeschlossen"},
      {Format("%.2n", {0.125}), "0,13"},
      {Format("%.2n", {-0.001}), "0,00"},
      {Format("%n", {1e6}), "1.000.000,00"},
      {Format("%f", {3.14159}), "3,14"},
      {Format("%.3f", {1234.5}), "1234,500"},
      {Format("%m", {1234.5}), "1.234,50 \u20AC"},
      {Format("SHCopyFile failure. %s (x%8x)", {"Zugriff", 0x1F}), "SHCopyFile failure. Zugriff (x      1F)"},
      {Format("%x", {-1}), "FFFFFFFF"},
      {Format("%x", {-1LL}), "FFFFFFFFFFFFFFFF"},
      {Format("%.4x", {255}), "00FF"},
      {Format("%u", {-1}), "4294967295"},
      {Format("%.5d|%-5d|%5d", {-42, 7, 7}), "-00042|7    |    7"},
      {Format("%*d", {4, 7}), "   7"},
      {Format("%1:s %0:s %s", {"a", "b"}), "b a b"},
      {Format("%.3s|%6s", {"abcdef", "\u00e4\u00f6"}), "abc|    \u00e4\u00f6"},
      {Format("%e", {1234.5}), "1,23450000000000E+003"},
      {Format("%.3e", {-0.000123456}), "-1,23E-004"},
      {Format("%g", {1234.5}), "1234,5"},
      {Format("%g", {0.00001}), "0,00001"},
      {Format("%g", {1e20}), "1E020"},
      {Format("%.2g", {123456789.123456789}), "1,2E008"},
      {Format("%.6g", {123456789.123456789}), "1,23457E008"},
      {Format("%.15g", {123456789.123456789}), "123456789,123457"},
      {Format("%g", {-1.5e-7}), "-1,5E-007"},
      {Format("%.15g", {2.0}), "2"},
      {Format("%g", {0.0}), "0"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DelphiFormatTest, MismatchOrMissingArgumentRaises) {
  // Besides wrong types, this covers too few arguments, an unknown conversion letter, a lone
  // percent sign at the end and a text where * needs an integer.
  const std::function<std::string()> bad[] = {
      [] { return Format("%d", {"text"}); },
      [] { return Format("%s", {5}); },
      [] { return Format("%n", {5}); },  // an integer is not a floating point value
      [] { return Format("%d %d", {5}); },
      [] { return Format("%q", {5}); },
      [] { return Format("50%", {}); },
      [] { return Format("%*d", {"x", 5}); },
  };
  for (const auto& f : bad) {
    try {
      f();
      // A non-fatal failure, so the remaining calls are still tried.
      ADD_FAILURE() << "no exception";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.ClassName()), "EConvertError");
      EXPECT_NE(e.Message().find("invalid or incompatible with argument"), std::string::npos);
    }
  }
  try {
    Format("%d", {"x"});
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Format '%d' invalid or incompatible with argument");
  }
}

TEST(DelphiFormatTest, UserTextIsNeverInterpretedAsFormat) {
  // Arguments are inserted as they are; even the doubled percent sign stays doubled.
  EXPECT_EQ(Format("%s", {"100 %d %s %%"}), "100 %d %s %%");
}

}  // namespace
}  // namespace quor::ui
