/*
 * Instantiates the device session template for TLS streams and starts a session on the given
 * socket.
 */
#include "device_session.hpp"

namespace halvane_gateway_sim::detail {

std::shared_ptr<Session> start_tls_session(std::shared_ptr<GatewayState> gateway, tcp::socket socket) {
  return start_session<halvane_ros2_bridge::transport::TlsStream>(std::move(gateway), std::move(socket));
}

}  // namespace halvane_gateway_sim::detail
