#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Service calls from the robot's components to the Gateway, over the bridge's connection.
namespace halvane_ros2_bridge {

// Send service_request WS message and wait for service_response.
// Must be called from a task on the bridge's event loop. Writes `request_id` into `data`.
// Returns the response's data, or {"status": "error", "message": ...} on time-out or failure.
boost::asio::awaitable<boost::json::object> _send_service_request(boost::json::object& data,
                                                                  double timeout = 15.0);
// The same for callers holding untyped values (a time limit taken from a command, say):
// throws std::invalid_argument, before anything is registered or sent, unless `data` is a
// map and `timeout` a number.
boost::asio::awaitable<boost::json::object> _send_service_request(boost::json::value& data,
                                                                  const boost::json::value& timeout);

// Route service_response to pending future. Throws std::invalid_argument unless `data` is a
// map whose request_id (if any) is a scalar.
void _handle_service_response(const boost::json::value& data);

}  // namespace halvane_ros2_bridge
