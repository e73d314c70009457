/*
 * Finds shared modules relative to the library that holds this code, opens them and hands back the
 * table each one's entry point returns. The library's own path comes from the address of one of
 * its functions. That library is made global before the module is opened, and a module whose build
 * string differs is refused with ModuleError.
 */
#include "modules/module_loader.hpp"

#include <dlfcn.h>

#include <filesystem>

namespace halvane_ros2_bridge::modules {

namespace {

std::string loader_reason() {
  // Reading dlerror() also clears it, so it is called once and its result kept.
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

std::filesystem::path own_library(std::string_view looking_for) {
  Dl_info info{};
  // The cast picks the plain overload over the template of the same name.
  const auto here =
      static_cast<const void* (*)(std::string_view, const char*, std::string_view)>(&open_module_beside_library);
  if (dladdr(reinterpret_cast<const void*>(here), &info) == 0 || !info.dli_fname)
    throw ModuleError("cannot find the bridge's library to look for " + std::string(looking_for));
  std::filesystem::path library = std::filesystem::absolute(info.dli_fname);
  // Linked into an executable (the tests, the test Gateway, the benchmarks) rather than in the
  // library: the library's directory is then found from the executable's, as installed.
  std::error_code error;
  const auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (!error && std::filesystem::equivalent(library, executable, error))
    library = executable.parent_path() / HALVANE_LIBDIR_FROM_BINDIR / executable.filename();
  return library;
}

}  // namespace

const void* open_module_at(const std::string& path, const char* entry, std::string_view build) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ModuleError(loader_reason());
  const auto entry_point = reinterpret_cast<const void* (*)()>(dlsym(handle, entry));
  const void* table = entry_point ? entry_point() : nullptr;
  // The table's first member is the build string, so its address can be read as a pointer to that
  // string.
  const char* module_build = table ? *static_cast<const char* const*>(table) : nullptr;
  if (module_build && module_build == build) return table;
  // Copied before dlclose(), which may unmap the module and module_build with it.
  const std::string what = module_build ? " is from build " + std::string(module_build) + ", not " + std::string(build)
                                        : " has no " + std::string(entry);
  dlclose(handle);
  throw ModuleError(path + what);
}

const void* open_module_beside_library(std::string_view relative_path, const char* entry, std::string_view build) {
  const std::filesystem::path library = own_library(relative_path);
  // Must precede the module's opening: RTLD_NOW there resolves its symbols at once.
  dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);  // loaded already; kept open
  return open_module_at((library.parent_path() / relative_path).string(), entry, build);
}

}  // namespace halvane_ros2_bridge::modules
