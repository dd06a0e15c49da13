// Base of every exception the programs raise themselves.
//
// The event log's exception block names an exception by its class name as designed
// ("EQuorDorvaneException"), not by a compiler's mangled type name, so every class
// in the hierarchy overrides ClassName(). QUOR_EXCEPTION_CLASS declares one in a line.
#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace quor {

class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
  std::string Message() const { return what(); }
};

// The design's name for any exception caught at a thread's edge.
inline const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* q = dynamic_cast<const Exception*>(&e)) return q->ClassName();
  return "Exception";
}

}  // namespace quor

// Declares `Name`, derived from `Base`, with its designed class name and the
// static raisers of the design: RaiseException(text) and RaiseException(format, args...).
#define QUOR_EXCEPTION_CLASS(Name, Base)                                              \
  class Name : public Base {                                                          \
   public:                                                                            \
    using Base::Base;                                                                 \
    const char* ClassName() const noexcept override { return #Name; }                 \
    [[noreturn]] static void RaiseException(const std::string& text) { throw Name(text); } \
    template <typename... Args>                                                       \
    [[noreturn]] static void RaiseException(fmt::format_string<Args...> f, Args&&... a) { \
      throw Name(fmt::format(f, std::forward<Args>(a)...));                           \
    }                                                                                 \
  }
