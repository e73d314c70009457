#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "transport/websocket_connection.hpp"
#include "transport/websocket_url.hpp"

// The TLS client lives in a module of its own (libhalvane_bridge_tls.so, beside the skills
// plugin), opened on the first wss:// connection: a bridge on ws:// then keeps the TLS
// stream's code (a third of the library's text) out of memory.
namespace halvane_ros2_bridge::transport {

// What is wrong with a client certificate and its key, each naming its file; empty where
// nothing is.
struct ClientIdentityProblems {
  std::string certificate;  // unreadable, no PEM certificate, expired
  std::string key;          // unreadable, no PEM key, protected by a passphrase, not the certificate's
};

struct TlsModule {
  // The build the module comes from; a module of another build is refused.
  const char* build;
  boost::asio::awaitable<std::shared_ptr<Connection>> (*open)(WebSocketUrl url, ConnectionOptions options);
  // Checks a client certificate and key as a connection would load them, and the
  // certificate's expiry, for the settings to refuse at start-up.
  ClientIdentityProblems (*check_client_identity)(const std::string& certificate_file, const std::string& key_file);
};

// The module's one entry point, looked up by this name; it returns its TlsModule.
inline constexpr const char* tls_module_entry = "halvane_bridge_tls_module";
extern "C" const void* halvane_bridge_tls_module();

// Opens the module (once per process; later calls find it open) from the directory of the
// library that holds this function. Throws ConnectionError when it is missing or foreign.
const TlsModule& load_tls_module();
// The same for the module at `path`.
const TlsModule& load_tls_module_at(const std::string& path);

}  // namespace halvane_ros2_bridge::transport
