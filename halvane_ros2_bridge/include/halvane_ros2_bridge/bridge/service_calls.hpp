#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Service calls from the robot's components to the Gateway, over the connection of the
// bridge that runs on the caller's event loop.
namespace halvane_ros2_bridge {

// Send service_request WS message and wait for service_response.
// Call it from a task on the event loop of a running bridge; with no bridge on that loop it
// fails at once, writing nothing into `data` and leaving nothing behind. Otherwise it writes
// `request_id` into `data`, sends the request on the connection published after the last
// welcome, and waits at most `timeout` seconds after the send. Returns the response's data,
// or the failure result {"status": "error", "message": "service request timeout"} or
// {..., "message": "service request failed: ..."}; the latter at once, without a send, when
// MAX_PENDING_SERVICE_REQUESTS requests are pending already. Cancellation passes through.
boost::asio::awaitable<boost::json::object> send_service_request(boost::json::object& data, double timeout = 15.0);
// The same for callers holding untyped values (a time limit taken from a command, say):
// throws std::invalid_argument, before anything is registered or sent, unless `data` is a
// map and `timeout` a number.
boost::asio::awaitable<boost::json::object> send_service_request(boost::json::value& data,
                                                                 const boost::json::value& timeout);

// Route service_response to pending future: hands `data` to the request of the bridge on
// `loop` whose id its request_id names; an answer that matches none (or with no bridge on
// the loop) changes nothing. Throws std::invalid_argument unless `data` is a map whose
// request_id (if any) is a scalar.
void handle_service_response(const boost::asio::any_io_executor& loop, const boost::json::value& data);

// {"status": "error", "message": message}: the failure result of a service call, also the
// form in which a skill answers a command it could not carry out.
boost::json::object failure_result(std::string message);

}  // namespace halvane_ros2_bridge
