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
  d.digits = s.substr(0, 1) + s.substr(2, e - 2);
  d.exp = std::atoi(s.c_str() + e + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Keeps `keep` leading digits, rounding halves away from zero.
void RoundDigits(Decimal& d, int keep) {
  if (keep < 0) {
    d.digits.clear();
    return;
  }
  if (static_cast<int>(d.digits.size()) <= keep) return;
  const bool up = d.digits[keep] >= '5';
  d.digits.resize(keep);
  if (up) {
    int i = keep - 1;
    while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
    if (i >= 0) {
      ++d.digits[i];
    } else {
      d.digits.insert(d.digits.begin(), '1');
      ++d.exp;
      d.digits.pop_back();
      if (keep == 0) d.digits = "1";
    }
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
}

char DigitAt(const Decimal& d, int i) { return i >= 0 && i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0'; }

std::string Fixed(double v, int decimals, bool thousands) {
  Decimal d = ToDecimal(v);
  RoundDigits(d, d.exp + decimals);
  std::string intPart;
  if (d.digits.empty() || d.exp <= 0) {
    intPart = "0";
  } else {
    for (int i = 0; i < d.exp; ++i) intPart += DigitAt(d, i);
  }
  if (d.digits.empty()) d.exp = 0;
  if (thousands) {
    for (int pos = static_cast<int>(intPart.size()) - 3; pos > 0; pos -= 3) intPart.insert(pos, 1, kThousandSeparator);
  }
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

}  // namespace

std::string Format(std::string_view format, std::initializer_list<TFormatArg> argList) {
  const std::vector<const TFormatArg*> args = [&] {
    std::vector<const TFormatArg*> v;
    for (const auto& a : argList) v.push_back(&a);
    return v;
  }();
  std::string out;
  std::size_t next = 0;  // the argument the next specifier without an index takes
  std::size_t i = 0;
  auto takeArg = [&]() -> const TFormatArg& {
    if (next >= args.size()) Invalid(format);
    return *args[next++];
  };
  // A number written in the format or "*" taken from the arguments; -1 when absent.
  auto readNumber = [&]() -> int {
    if (i < format.size() && format[i] == '*') {
      ++i;
      const TFormatArg& a = takeArg();
      if (a.GetKind() != TFormatArg::Kind::Integer) Invalid(format);
      return static_cast<int>(a.Int());
    }
    if (i >= format.size() || format[i] < '0' || format[i] > '9') return -1;
    long n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      n = std::min<long>(n * 10 + (format[i] - '0'), 1'000'000);
      ++i;
    }
    return static_cast<int>(n);
  };

  while (i < format.size()) {
    const char c = format[i++];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i >= format.size()) Invalid(format);
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // [index ":"]: a number followed by ':' selects the argument.
    const std::size_t specStart = i;
    const std::size_t nextBefore = next;
    int n = readNumber();
    if (i < format.size() && format[i] == ':') {
      ++i;
      if (n < 0) n = 0;
      next = static_cast<std::size_t>(n);
      n = -1;
    } else {
      i = specStart;  // it was the width: read it again below
      next = nextBefore;
    }
    bool left = false;
    if (i < format.size() && format[i] == '-') {
      left = true;
      ++i;
    }
    int width = readNumber();
    int precision = -1;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = readNumber();
      if (precision < 0) precision = 0;
    }
    if (i >= format.size()) Invalid(format);
    const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(format[i++])));
    std::string text;
    switch (type) {
      case 'D':
      case 'U':
      case 'X': {
        const TFormatArg& a = takeArg();
        if (a.GetKind() != TFormatArg::Kind::Integer && a.GetKind() != TFormatArg::Kind::Int64) Invalid(format);
        const bool is32 = a.GetKind() == TFormatArg::Kind::Integer;
        const std::uint64_t asUnsigned = is32 ? static_cast<std::uint32_t>(a.Int()) : static_cast<std::uint64_t>(a.Int());
        if (type == 'D')
          text = std::to_string(a.Int());
        else if (type == 'U')
          text = std::to_string(asUnsigned);
        else
          text = Hex(asUnsigned);
        text = MinDigits(text, precision);
        break;
      }
      case 'E':
      case 'F':
      case 'G':
      case 'N':
      case 'M': {
        const TFormatArg& a = takeArg();
        if (a.GetKind() != TFormatArg::Kind::Extended) Invalid(format);
        const double v = a.Float();
        if (std::isnan(v)) {
          text = "NAN";
        } else if (std::isinf(v)) {
          text = v > 0 ? "INF" : "-INF";
        } else if (type == 'E') {
          text = Scientific(v, precision < 0 ? 15 : precision);
        } else if (type == 'G') {
          text = General(v, precision < 0 ? 15 : precision);
        } else if (type == 'F') {
          text = Fixed(v, std::min(precision < 0 ? 2 : precision, 18), false);
        } else if (type == 'N') {
          text = Fixed(v, std::min(precision < 0 ? 2 : precision, 18), true);
        } else {
          text = Fixed(v, std::min(precision < 0 ? kCurrencyDecimals : precision, 18), true) + kCurrencySuffix;
        }
        break;
      }
      case 'S': {
        const TFormatArg& a = takeArg();
        if (a.GetKind() != TFormatArg::Kind::String) Invalid(format);
        text = precision >= 0 ? CutChars(a.Str(), precision) : a.Str();
        break;
      }
      default:
        Invalid(format);
    }
    const std::size_t len = CharCount(text);
    if (width > 0 && len < static_cast<std::size_t>(width)) {
      const std::string pad(width - len, ' ');
      text = left ? text + pad : pad + text;
    }
    out += text;
  }
  return out;
}

}  // namespace quor::ui
