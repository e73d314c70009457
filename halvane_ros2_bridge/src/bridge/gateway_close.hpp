#pragma once

#include <string>

#include "halvane_ros2_bridge/robot/log.hpp"
#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge {

// Logs the close frame with which the Gateway ended `connection`, if it sent one.
void log_gateway_close(const transport::Connection& connection, Logger& log);

// "closed by the Gateway: 1008 (policy violation) bad key", or "" when it sent no close frame.
std::string describe_gateway_close(const transport::Connection& connection);

}  // namespace halvane_ros2_bridge
