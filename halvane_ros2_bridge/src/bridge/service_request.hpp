#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/gateway_session.hpp"

namespace halvane_ros2_bridge::detail {

// send_service_request (halvane_ros2_bridge/bridge/service_calls.hpp) on `session`'s
// connection, for callers that hold the session (the skills' host).
boost::asio::awaitable<boost::json::object> send_service_request(std::shared_ptr<GatewaySession> session,
                                                                 boost::json::object& data, double timeout);

}  // namespace halvane_ros2_bridge::detail
