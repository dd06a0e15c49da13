// The platform's rounding and clamping rules, shared by the colour, image and scaling code.
// Qt-free so the arithmetic is tested without an application object.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quor::ui {

// Nearest integer, halves to the even neighbour (127.5 -> 128, 226.5 -> 226, -2.5 -> -2).
inline std::int64_t RoundHalfEven(double v) {
  double r = std::round(v);  // halves away from zero
  if (std::fabs(v - std::trunc(v)) == 0.5) r = 2.0 * std::round(v / 2.0);
  return static_cast<std::int64_t>(r);
}

inline int RoundHalfEvenInt(double v) {
  return static_cast<int>(std::clamp<std::int64_t>(RoundHalfEven(v), std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// a * b / c with a 64-bit intermediate, the quotient rounded halves away from zero; -1 for a
// divisor of 0 or a result outside 32 bits, as the platform's MulDiv answers.
inline int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const std::int64_t p = static_cast<std::int64_t>(a) * b;
  std::int64_t q = p / c;
  const std::int64_t rem = p % c;
  if (rem != 0 && 2 * (rem < 0 ? -rem : rem) >= (c < 0 ? -static_cast<std::int64_t>(c) : c))
    q += ((p < 0) != (c < 0)) ? -1 : 1;
  if (q > std::numeric_limits<int>::max() || q < std::numeric_limits<int>::min()) return -1;
  return static_cast<int>(q);
}

// Limits in single precision, as the platform's helpers do.
inline float LimitSingle(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline float Clamp01(float v) { return LimitSingle(v, 0.0f, 1.0f); }

// Rounds (halves to even) and limits to 0..255.
inline std::uint8_t ClampByte(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 255) return 255;
  return static_cast<std::uint8_t>(RoundHalfEven(v));
}

}  // namespace quor::ui
