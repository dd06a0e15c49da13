// The operating-system error exception: a failure of a platform call, with the call's error
// number (a Windows-style code where the layer reports those, such as 1500 for a corrupt event
// log) and the system's text. Raised where the programs expect the platform's OS error.
#pragma once

#include "platform/exception.h"

#include <cstdint>
#include <string>

namespace quor::plat {

class EOSError : public quor::Exception {
 public:
  EOSError(std::uint32_t code, const std::string& message)
      : quor::Exception(message), code_(code) {}
  const char* ClassName() const noexcept override { return "EOSError"; }
  std::uint32_t ErrorCode() const noexcept { return code_; }

  // "System Error.  Code: <code>.\n<text>", the form the programs' exception blocks show.
  [[noreturn]] static void RaiseOSError(std::uint32_t code, const std::string& text) {
    throw EOSError(code, "System Error.  Code: " + std::to_string(code) + ".\n" + text);
  }

 private:
  std::uint32_t code_;
};

}  // namespace quor::plat
