#include "platform/program_module.h"

#include <dlfcn.h>

#include <system_error>

namespace quor::plat {

std::filesystem::path BesideExecutable(std::string_view file) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw EModuleLoadError(fmt::format("Cannot find this program's folder: {}", ec.message()));
  return self.parent_path() / file;
}

void* ModuleEntry(const std::filesystem::path& path, const char* entry) {
  // Every reference resolved now: a module that does not fit this executable fails here, with
  // the loader's reason, instead of on its first call.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    throw EModuleLoadError(fmt::format("Cannot load the module \"{}\": {}", path.string(),
                                       why ? why : "unknown reason"));
  }
  ::dlerror();
  void* address = ::dlsym(module, entry);
  if (!address)
    throw EModuleLoadError(fmt::format("The module \"{}\" has no entry \"{}\"", path.string(), entry));
  return address;
}

}  // namespace quor::plat
