#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/gateway_session.hpp"

namespace halvane_ros2_bridge {

// Runs one command on the plugin that declares its type (`target`) and, when it gives a
// result, answers it on the connection that is current when the answer is sent. A type that
// no plugin declares is answered {"status": "error", "message": "unknown command: TYPE"}
// while any plugin takes part in the run; without any, the run fails. Failures are logged
// and end the run; only cancellation passes through.
boost::asio::awaitable<void> run_and_respond(std::shared_ptr<GatewaySession> session, boost::json::object message,
                                             const CommandRoute* target);

// Answers a command that is not run with {"status": "error", "message": why} at once, and logs
// it; as run_and_respond, failures are logged and only cancellation passes through.
boost::asio::awaitable<void> refuse_command(std::shared_ptr<GatewaySession> session, boost::json::object message,
                                            std::string why);

}  // namespace halvane_ros2_bridge
