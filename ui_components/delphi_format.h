// The platform's Format for the texts the windows build ("%d %%", "%.0n Sekunden", "%.*n %s je
// %s"): "%" [index ":"] ["-"] [width] ["." precision] type, with index, width and precision
// also taken from the arguments by "*". Types: d u x (integers), e f g n m (floating point),
// s (text), %% for a percent sign. Numbers use the German separators (decimal ",", thousands
// ".", currency " €") whatever the process locale; decimal rounding takes halves away from zero.
// A missing or mismatched argument raises EConvertError. Qt-free.
//
// Formats are always the program's own constants: user-supplied text goes in as an argument.
#pragma once

#include "platform/exception.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quor::ui {

QUOR_EXCEPTION_CLASS(EConvertError, Exception);

// One argument of Format (the platform's TVarRec): an integer of 32 or 64 bits, a floating
// point value or a text.
class TFormatArg {
 public:
  enum class Kind { Integer, Int64, Extended, String };
  TFormatArg(int v) : kind_(Kind::Integer), i_(v) {}
  TFormatArg(unsigned v) : kind_(Kind::Integer), i_(static_cast<std::int32_t>(v)) {}
  TFormatArg(long v) : kind_(Kind::Int64), i_(v) {}
  TFormatArg(long long v) : kind_(Kind::Int64), i_(v) {}
  TFormatArg(unsigned long v) : kind_(Kind::Int64), i_(static_cast<std::int64_t>(v)) {}
  TFormatArg(unsigned long long v) : kind_(Kind::Int64), i_(static_cast<std::int64_t>(v)) {}
  TFormatArg(double v) : kind_(Kind::Extended), d_(v) {}
  TFormatArg(float v) : kind_(Kind::Extended), d_(v) {}
  TFormatArg(const char* v) : kind_(Kind::String), s_(v ? v : "") {}
  TFormatArg(std::string v) : kind_(Kind::String), s_(std::move(v)) {}
  TFormatArg(std::string_view v) : kind_(Kind::String), s_(v) {}
  TFormatArg(char v) : kind_(Kind::String), s_(1, v) {}
  TFormatArg(bool) = delete;

  Kind GetKind() const { return kind_; }
  std::int64_t Int() const { return i_; }
  double Float() const { return d_; }
  const std::string& Str() const { return s_; }

 private:
  Kind kind_;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

std::string Format(std::string_view format, std::initializer_list<TFormatArg> args);

}  // namespace quor::ui
