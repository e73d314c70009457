// The plain client and the way to the TLS one, which is a module of its own.
#include "transport/websocket_connection.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "transport/client_connection.hpp"
#include "transport/tls_module.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge::transport {

boost::asio::awaitable<std::shared_ptr<Connection>> open_connection(std::string url, ConnectionOptions options) {
  WebSocketUrl parts;
  try {
    parts = parse_websocket_url(url);
  } catch (const std::invalid_argument& e) {
    throw SetupError(std::string("invalid URL: ") + e.what());
  }
  if (parts.secure) {
    const TlsModule& tls = load_tls_module();
    co_return co_await tls.open(std::move(parts), std::move(options));
  }
  co_return co_await client::open_as<client::ClientPlainStream>(parts, std::move(options), nullptr);
}

}  // namespace halvane_ros2_bridge::transport
