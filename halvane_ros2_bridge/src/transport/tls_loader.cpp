#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "transport/tls_module.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

std::string loader_reason() {
  const char* reason = dlerror();
  return reason ? reason : "unknown reason";
}

// The library that holds this code: the module is installed beside it, and takes Asio from it.
std::filesystem::path own_library() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&load_tls_module), &info) == 0 || !info.dli_fname)
    throw ConnectionError("TLS: cannot find the bridge's library to look for " + std::string(HALVANE_TLS_MODULE));
  return std::filesystem::absolute(info.dli_fname);
}

}  // namespace

const TlsModule& load_tls_module() {
  const std::filesystem::path library = own_library();
  // A process that opened the library with RTLD_LOCAL (a plugin host, an interpreter) hides
  // its symbols from the module: make them global first. It is loaded already; kept open.
  dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  return load_tls_module_at((library.parent_path() / HALVANE_TLS_MODULE).string());
}

const TlsModule& load_tls_module_at(const std::string& path) {
  // Kept open: coroutine frames and handlers of its code may outlive any one connection.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) throw ConnectionError("wss:// needs the TLS module: " + loader_reason());
  const auto entry = reinterpret_cast<const TlsModule* (*)()>(dlsym(handle, tls_module_entry));
  const TlsModule* module = entry ? entry() : nullptr;
  if (module && std::string_view(module->build) == HALVANE_TLS_MODULE_BUILD) return *module;
  const std::string what = module ? std::string(" is from build ") + module->build + ", not " + HALVANE_TLS_MODULE_BUILD
                                  : std::string(" has no ") + tls_module_entry;
  dlclose(handle);
  throw ConnectionError("wss:// needs the TLS module: " + path + what);
}

}  // namespace halvane_ros2_bridge::transport
