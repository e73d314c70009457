#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "transport/tls_module.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

// Where the library that holds this code is: the module is installed beside it.
std::filesystem::path module_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&load_tls_module), &info) == 0 || !info.dli_fname)
    throw ConnectionError("TLS: cannot find the bridge's library to look for " + std::string(HALVANE_TLS_MODULE));
  return std::filesystem::path(info.dli_fname).parent_path() / HALVANE_TLS_MODULE;
}

}  // namespace

const TlsModule& load_tls_module() { return load_tls_module_at(module_path().string()); }

const TlsModule& load_tls_module_at(const std::string& path) {
  // Kept open: coroutine frames and handlers of its code may outlive any one connection.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ConnectionError(std::string("wss:// needs the TLS module: ") + dlerror());
  const auto entry = reinterpret_cast<const TlsModule* (*)()>(dlsym(handle, tls_module_entry));
  const TlsModule* module = entry ? entry() : nullptr;
  if (module && std::string_view(module->build) == HALVANE_TLS_MODULE_BUILD) return *module;
  const std::string what = module ? std::string(" is from build ") + module->build + ", not " + HALVANE_TLS_MODULE_BUILD
                                  : std::string(" has no ") + tls_module_entry;
  dlclose(handle);
  throw ConnectionError("wss:// needs the TLS module: " + path + what);
}

}  // namespace halvane_ros2_bridge::transport
