#include "platform/program_module.h"

#include "platform/version_resource.h"

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <cstring>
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

namespace {

// The section of a file; a file that is no readable ELF file raises EModuleLoadError, `what`
// saying what it was read as ("Cannot load the module", "Cannot read the program").
std::optional<std::string> SectionOf(const std::filesystem::path& path, std::string_view name,
                                     std::string_view what) {
  try {
    return ReadElfSection(path, name);
  } catch (const EVersionResourceError& e) {
    throw EModuleLoadError(fmt::format("{} \"{}\": {}", what, path.string(), e.what()));
  }
}

}  // namespace

std::string ModuleBuildId(const std::filesystem::path& path) {
  const std::optional<std::string> note = SectionOf(path, ".note.gnu.build-id", "Cannot load the module");
  // One note: name size, data size, type, the name "GNU" padded to four bytes, the id.
  if (!note || note->size() < 16) return {};
  std::uint32_t head[3];
  std::memcpy(head, note->data(), sizeof head);
  const std::size_t name_end = 12 + ((std::size_t{head[0]} + 3) & ~std::size_t{3});
  if (head[2] != NT_GNU_BUILD_ID || head[0] != 4 || note->compare(12, 4, std::string_view("GNU\0", 4)) != 0 ||
      head[1] > note->size() - name_end)
    return {};
  std::string hex;
  for (std::size_t i = name_end; i < name_end + head[1]; ++i)
    hex += fmt::format("{:02x}", static_cast<unsigned char>((*note)[i]));
  return hex;
}

std::string RecordedModuleBuild(const std::filesystem::path& path) {
  const std::optional<std::string> section = SectionOf(path, ".quor_module_build", "Cannot read the program");
  if (!section) return {};
  return section->substr(0, section->find('\0'));
}

void* ModuleEntry(const std::filesystem::path& path, const char* entry, std::string_view build) {
  std::error_code ec;
  // A missing file keeps the loader's own message.
  if (std::filesystem::exists(path, ec)) {
    const std::string found = ModuleBuildId(path);
    if (found != build)
      throw EModuleLoadError(fmt::format(
          "The module \"{}\" was not built with this program (build {}, expected {})", path.string(),
          found.empty() ? "unknown" : found, build));
  }
  return ModuleEntry(path, entry);
}

}  // namespace quor::plat
