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
#include <string>
#include <string_view>

namespace quor::plat {

// The module is missing, was not built with the program, cannot be loaded (a symbol the
// executable lacks), or lacks the entry.
QUOR_EXCEPTION_CLASS(EModuleLoadError, Exception);

// `file` in the folder of the running executable (/proc/self/exe, so a start through a link or
// a relative path finds the module beside the real file).
std::filesystem::path BesideExecutable(std::string_view file);

// The address of `entry` in the module at `path`, loaded on the first call and kept loaded for
// the rest of the process. Throws EModuleLoadError naming the file and the loader's reason.
void* ModuleEntry(const std::filesystem::path& path, const char* entry);

// The linker's build id of the module file at `path` (hex); empty when it carries none. It is a
// digest of the file as linked, so it changes with every change of the module's code or data,
// and survives stripping.
std::string ModuleBuildId(const std::filesystem::path& path);

// Defined by the build in each program that has a window module (quor_add_program): the build
// id of the module built with it. It lies in the section .quor_module_build of the program.
extern const char kWindowsModuleBuild[];

// The build id of the window module that the program file at `path` was built with (as
// kWindowsModuleBuild holds it in that program); empty when the program has no window module.
// Throws EModuleLoadError naming the file when it cannot be read as a program.
std::string RecordedModuleBuild(const std::filesystem::path& path);

// ModuleEntry, after refusing a module whose build id is not `build`, read from the file before
// it is loaded: a module of another build may bind to the program's symbols by name while the
// objects behind them are laid out differently, and loading it would already run its code.
void* ModuleEntry(const std::filesystem::path& path, const char* entry, std::string_view build);

// The same, typed as the function `F` that the module defines (the program declares it only).
template <typename F>
F* ModuleFunction(const std::filesystem::path& path, const char* entry) {
  return reinterpret_cast<F*>(ModuleEntry(path, entry));
}
template <typename F>
F* ModuleFunction(const std::filesystem::path& path, const char* entry, std::string_view build) {
  return reinterpret_cast<F*>(ModuleEntry(path, entry, build));
}

}  // namespace quor::plat
