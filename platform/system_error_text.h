// The system's English message texts for Windows error codes, as the programs show them.
//
// One table for every unit that turns a code into a text (registry, file operations, the
// toolbox). Only codes the layer reports are listed; an unlisted code has no text.
#pragma once

#include <cstdint>
#include <string>

namespace quor::plat {

// The text of a Windows error code with its closing point ("Access is denied."); "" when the
// code is not in the table.
std::string SystemErrorText(std::uint32_t code);

}  // namespace quor::plat
