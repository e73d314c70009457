#pragma once

#include "halvane_ros2_bridge/base/log.hpp"
#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge {

// Logs the close frame with which the Gateway ended `connection`, if it sent one.
void log_gateway_close(const transport::Connection& connection, Logger& log);

}  // namespace halvane_ros2_bridge
