// Parts of a program kept in a shared module beside its executable and loaded only by the modes
// that need them, so that the other modes never map what the module links (the window modes'
// Qt, for instance, stays out of a service's memory).
//
// The module is linked without the program's core libraries: its references to them bind to the
// executable's own copies (the executable exports its symbols and holds the core libraries
// whole), so the program and its module share one copy of every core object and its state.
#pragma once

#include "platform/exception.h"

#include <filesystem>
#include <string_view>

namespace quor::plat {

// The module is missing, cannot be loaded (a symbol the executable lacks), or lacks the entry.
QUOR_EXCEPTION_CLASS(EModuleLoadError, Exception);

// `file` in the folder of the running executable (/proc/self/exe, so a start through a link or
// a relative path finds the module beside the real file).
std::filesystem::path BesideExecutable(std::string_view file);

// The address of `entry` in the module at `path`, loaded on the first call and kept loaded for
// the rest of the process. Throws EModuleLoadError naming the file and the loader's reason.
void* ModuleEntry(const std::filesystem::path& path, const char* entry);

// The same, typed as the function `F` that the module defines (the program declares it only).
template <typename F>
F* ModuleFunction(const std::filesystem::path& path, const char* entry) {
  return reinterpret_cast<F*>(ModuleEntry(path, entry));
}

}  // namespace quor::plat
