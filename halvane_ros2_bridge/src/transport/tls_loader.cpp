/*
 * Fetches the TLS module's function table through the module loader, by default location or by
 * explicit path, and turns ModuleError into SetupError, so callers that handle ConnectionError
 * catch a failed load too.
 */
#include <string>

#include "modules/module_loader.hpp"
#include "transport/tls_module.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

SetupError tls_module_missing(const modules::ModuleError& e) {
  return SetupError(std::string("wss:// needs the TLS module: ") + e.what());
}

}  // namespace

const TlsModule& load_tls_module() try {
  return modules::open_module_beside_library<TlsModule>(HALVANE_TLS_MODULE, tls_module_entry, HALVANE_TLS_MODULE_BUILD);
} catch (const modules::ModuleError& e) {
  throw tls_module_missing(e);
}

const TlsModule& load_tls_module_at(const std::string& path) try {
  // The entry point returns an untyped pointer, so this cast relies on the module sharing this
  // build's TlsModule layout.
  return *static_cast<const TlsModule*>(modules::open_module_at(path, tls_module_entry, HALVANE_TLS_MODULE_BUILD));
} catch (const modules::ModuleError& e) {
  throw tls_module_missing(e);
}

}  // namespace halvane_ros2_bridge::transport
