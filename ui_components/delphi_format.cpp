/*
 * Turns a Delphi-style format string and typed arguments into text with German separators.
 * Formatter scans the string once, copies plain characters and hands each directive to a converter
 * for integers, floats or text, then pads the result to its width. Floats go through Decimal:
 * ToDecimal splits the value into digits and exponent, RoundDigits shortens them, and Fixed,
 * Scientific or General lay them out. The read position and the next argument are state shared by
 * Formatter's reading methods, so the order of reading decides which argument a "*" or a value
 * gets.
 */
#include "ui_components/delphi_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quor::ui {
namespace {

constexpr char kDecimalSeparator = ',';
constexpr char kThousandSeparator = '.';
constexpr const char* kCurrencySuffix = " \u20AC";  // German CurrencyFormat: "1 €"
constexpr int kCurrencyDecimals = 2;

[[noreturn]] void Invalid(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

// A finite value as 0.d1d2d3... x 10^exp with up to 18 significant digits (no trailing zeros);
// zero has no digits.
struct Decimal {
  bool negative = false;
  std::string digits;
  // Position of the decimal point counted from the start of digits: 1234.5 has digits "12345" and
  // exp 4, while 0.05 has exp -1.
  int exp = 0;
};

Decimal ToDecimal(double v) {
  Decimal d;
  d.negative = std::signbit(v);
  if (v == 0) return d;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17e", std::fabs(v));  // d.ddddddddddddddddde+XX
  const std::string s(buf);
  const auto e = s.find('e');
  // Takes the first digit and the 17 after the point. Index 1 is skipped whatever character stands
  // there, so a locale with a decimal comma gives the same digits.
  d.digits = s.substr(0, 1) + s.substr(2, e - 2);
  d.exp = std::atoi(s.c_str() + e + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Keeps `keep` leading digits, rounding halves away from zero.
void RoundDigits(Decimal& d, int keep) {
  // The value is below a tenth of the last wanted place and becomes zero: 0.001 without decimals
  // has exp -2, so keep is -2.
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  if (static_cast<int>(d.digits.size()) <= keep) return;
  // The first dropped digit decides, and it comes from the stored binary value: 2.675 is held as
  // 2.67499..., so two decimals give 2,67.
  const bool up = d.digits[keep] >= '5';
  d.digits.resize(keep);
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
    if (i >= 0) {
      ++d.digits[i];
    } else {
      // The kept digits were all nines, so a 1 goes in front and the point moves: 9.99 with one
      // decimal turns "99" into "10" with exp 2 and prints 10,0.
      d.digits.insert(d.digits.begin(), '1');
      ++d.exp;
      d.digits.pop_back();
      // With nothing kept, the pop above has just removed the new 1. Putting it back makes 0.5
      // without decimals give 1.
      if (keep == 0) d.digits = "1";
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

// An index outside the stored digits gives '0'. That supplies the stripped trailing zeros and, for
// negative indexes, the zeros between the comma and the first digit.
char DigitAt(const Decimal& d, int i) { return i >= 0 && i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0'; }

std::string Fixed(double v, int decimals, bool thousands) {
  Decimal d = ToDecimal(v);
  // exp digits stand before the point, so the sum is the count of leading digits to keep: 1234.567
  // with two decimals keeps 4 + 2.
  RoundDigits(d, d.exp + decimals);
  std::string intPart;
  if (d.digits.empty() || d.exp <= 0) {
    intPart = "0";
  } else {
    for (int i = 0; i < d.exp; ++i) intPart += DigitAt(d, i);
  }
  if (d.digits.empty()) d.exp = 0;
  if (thousands) {
    // Works from the right so that an insertion does not shift the positions still to come:
    // 1234567 is split at 4, then at 1, giving 1.234.567.
    for (int pos = static_cast<int>(intPart.size()) - 3; pos > 0; pos -= 3) intPart.insert(pos, 1, kThousandSeparator);
  }
  // The sign is decided after rounding, so -0.001 with two decimals prints 0,00 without a minus.
  std::string out = (d.negative && !d.digits.empty()) ? "-" : "";
  out += intPart;
  if (decimals > 0) {
    out += kDecimalSeparator;
    for (int i = 0; i < decimals; ++i) out += DigitAt(d, d.exp + i);
  }
  return out;
}

std::string ExponentText(int e, int minDigits, bool plusSign) {
  std::string digits = std::to_string(std::abs(e));
  if (static_cast<int>(digits.size()) < minDigits) digits.insert(0, minDigits - digits.size(), '0');
  return (e < 0 ? "-" : (plusSign ? "+" : "")) + digits;
}

std::string Scientific(double v, int precision) {
  precision = std::clamp(precision, 1, 18);
  Decimal d = ToDecimal(v);
  RoundDigits(d, precision);
  std::string out = (d.negative && !d.digits.empty()) ? "-" : "";
  out += DigitAt(d, 0);
  if (precision > 1) {
    out += kDecimalSeparator;
    for (int i = 1; i < precision; ++i) out += DigitAt(d, i);
  }
  return out + "E" + ExponentText(d.digits.empty() ? 0 : d.exp - 1, 3, true);
}

std::string General(double v, int precision) {
  precision = std::clamp(precision, 1, 18);
  Decimal d = ToDecimal(v);
  RoundDigits(d, precision);
  if (d.digits.empty()) return "0";
  std::string out = d.negative ? "-" : "";
  // Plain notation holds while the integer part fits the precision and at most four zeros follow
  // the comma: 0.00001234 has exp -4 and stays plain, 0.000001 has exp -5 and becomes 1E-006.
  if (d.exp <= precision && d.exp >= -4) {
    if (d.exp <= 0) {
      out += "0";
      out += kDecimalSeparator;
      out.append(-d.exp, '0');
      out += d.digits;
    } else {
      for (int i = 0; i < d.exp; ++i) out += DigitAt(d, i);
      if (static_cast<int>(d.digits.size()) > d.exp) out += kDecimalSeparator + d.digits.substr(d.exp);
    }
    return out;
  }
  out += d.digits[0];
  if (d.digits.size() > 1) out += kDecimalSeparator + d.digits.substr(1);
  return out + "E" + ExponentText(d.exp - 1, 3, false);  // "1,2E008": three digits, no plus
}

std::string Hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Leading zeros up to `precision` digits, after the sign.
std::string MinDigits(std::string s, int precision) {
  const bool neg = !s.empty() && s[0] == '-';
  std::string digits = neg ? s.substr(1) : s;
  if (precision >= 0 && static_cast<int>(digits.size()) < precision) digits.insert(0, precision - digits.size(), '0');
  return (neg ? "-" : "") + digits;
}

// UTF-8 text cut to at most `chars` characters (code points).
std::string CutChars(const std::string& s, int chars) {
  std::size_t i = 0;
  for (int n = 0; i < s.size() && n < chars; ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

std::size_t CharCount(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One directive's options after its index: "-", width and precision (-1 when absent).
struct Directive {
  bool left = false;
  int width = -1;
  int precision = -1;
  char type = 0;  // upper case
};

std::string IntegerText(std::string_view format, const TFormatArg& a, const Directive& directive) {
  if (a.GetKind() != TFormatArg::Kind::Integer && a.GetKind() != TFormatArg::Kind::Int64) Invalid(format);
  const bool is32 = a.GetKind() == TFormatArg::Kind::Integer;
  // Cutting to 32 bits first keeps a negative Integer from being widened: under x, -1 gives eight
  // Fs as an Integer and sixteen as an Int64.
  const std::uint64_t asUnsigned = is32 ? static_cast<std::uint32_t>(a.Int()) : static_cast<std::uint64_t>(a.Int());
  std::string text;
  if (directive.type == 'D')
    text = std::to_string(a.Int());
  else if (directive.type == 'U')
    text = std::to_string(asUnsigned);
  else
    text = Hex(asUnsigned);
  return MinDigits(text, directive.precision);
}

std::string FloatText(std::string_view format, const TFormatArg& a, const Directive& directive) {
  if (a.GetKind() != TFormatArg::Kind::Extended) Invalid(format);
  const double v = a.Float();
  const int precision = directive.precision;
  // Non-finite values have no digits for ToDecimal to split. They ignore precision and currency
  // sign, but the width still applies.
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v > 0 ? "INF" : "-INF";
  switch (directive.type) {
    case 'E': return Scientific(v, precision < 0 ? 15 : precision);
    case 'G': return General(v, precision < 0 ? 15 : precision);
    case 'F': return Fixed(v, std::min(precision < 0 ? 2 : precision, 18), false);
    case 'N': return Fixed(v, std::min(precision < 0 ? 2 : precision, 18), true);
    default: return Fixed(v, std::min(precision < 0 ? kCurrencyDecimals : precision, 18), true) + kCurrencySuffix;
  }
}

std::string StringText(std::string_view format, const TFormatArg& a, const Directive& directive) {
  if (a.GetKind() != TFormatArg::Kind::String) Invalid(format);
  return directive.precision >= 0 ? CutChars(a.Str(), directive.precision) : a.Str();
}

// Walks the format once, taking the arguments in turn.
class Formatter {
 public:
  // Holds only pointers to the arguments and a view of the format, so the object must not outlive
  // the Format call.
  Formatter(std::string_view format, std::initializer_list<TFormatArg> args) : format_(format) {
    for (const auto& a : args) args_.push_back(&a);
  }

  std::string Run() {
    std::string out;
    while (i_ < format_.size()) {
      const char c = format_[i_++];
      if (c != '%') {
        out += c;
        continue;
      }
      if (i_ >= format_.size()) Invalid(format_);
      if (format_[i_] == '%') {
        out += '%';
        ++i_;
        continue;
      }
      ReadIndex();
      // The directive is read before the value is taken, so "*" gets its arguments first: "%.*n
      // %s" takes the precision, then the number, then the text.
      const Directive directive = ReadDirective();
      out += Padded(Convert(directive), directive);
    }
    return out;
  }

 private:
  const TFormatArg& TakeArg() {
    if (next_ >= args_.size()) Invalid(format_);
    return *args_[next_++];
  }

  // A number written in the format or "*" taken from the arguments; -1 when absent.
  int ReadNumber() {
    if (i_ < format_.size() && format_[i_] == '*') {
      ++i_;
      const TFormatArg& a = TakeArg();
      if (a.GetKind() != TFormatArg::Kind::Integer) Invalid(format_);
      return static_cast<int>(a.Int());
    }
    if (i_ >= format_.size() || format_[i_] < '0' || format_[i_] > '9') return -1;
    long n = 0;
    while (i_ < format_.size() && format_[i_] >= '0' && format_[i_] <= '9') {
      // Capped at each digit, so a long run of digits cannot overflow n.
      n = std::min<long>(n * 10 + (format_[i_] - '0'), 1'000'000);
      ++i_;
    }
    return static_cast<int>(n);
  }

  // [index ":"]: a number followed by ':' selects the argument.
  void ReadIndex() {
    const std::size_t directiveStart = i_;
    const std::size_t nextBefore = next_;
    const int n = ReadNumber();
    if (i_ < format_.size() && format_[i_] == ':') {
      ++i_;
      // Indexes count from zero, and later directives go on from here: after "%1:s" a plain %s
      // takes argument 2. A missing or negative index selects argument 0.
      next_ = static_cast<std::size_t>(std::max(n, 0));
    } else {
      i_ = directiveStart;  // it was the width: read it again
      // A "*" read as the width has already taken an argument. Without this reset ReadDirective
      // would take the following one instead.
      next_ = nextBefore;
    }
  }

  Directive ReadDirective() {
    Directive directive;
    if (i_ < format_.size() && format_[i_] == '-') {
      directive.left = true;
      ++i_;
    }
    directive.width = ReadNumber();
    if (i_ < format_.size() && format_[i_] == '.') {
      ++i_;
      // A point without a number, or a negative "*", means precision 0, because -1 stands for no
      // precision at all.
      directive.precision = std::max(ReadNumber(), 0);
    }
    if (i_ >= format_.size()) Invalid(format_);
    directive.type = static_cast<char>(std::toupper(static_cast<unsigned char>(format_[i_++])));
    return directive;
  }

  std::string Convert(const Directive& directive) {
    switch (directive.type) {
      case 'D':
      case 'U':
      case 'X': return IntegerText(format_, TakeArg(), directive);
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M': return FloatText(format_, TakeArg(), directive);
      case 'S': return StringText(format_, TakeArg(), directive);
      default: Invalid(format_);
    }
  }

  static std::string Padded(std::string text, const Directive& directive) {
    const std::size_t len = CharCount(text);
    // Zero, negative and absent widths add nothing, and longer text is not cut. Lengths are in
    // characters, so the euro sign counts as one and not as three bytes.
    if (directive.width > 0 && len < static_cast<std::size_t>(directive.width)) {
      const std::string pad(directive.width - len, ' ');
      text = directive.left ? text + pad : pad + text;
    }
    return text;
  }

  std::string_view format_;
  std::vector<const TFormatArg*> args_;
  std::size_t next_ = 0;  // the argument the next directive without an index takes
  std::size_t i_ = 0;
};

}  // namespace

std::string Format(std::string_view format, std::initializer_list<TFormatArg> args) {
  return Formatter(format, args).Run();
}

}  // namespace quor::ui
