#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/gateway_session.hpp"

namespace halvane_ros2_bridge {

// Where one inbound message goes.
enum class Route {
  malformed,           // not JSON: dropped without a word
  pong,                // dropped
  service_response,    // to the pending service calls
  inline_command,      // run and answered before the next command runs
  background_command,  // a long command: run as a task of its own
};

struct InboundRoute {
  Route route = Route::malformed;
  boost::json::object message;           // commands: the whole message, for the handler
  const CommandRoute* target = nullptr;  // commands: the plugin that declares the type; null: none does
  boost::json::value response_data;      // service_response: its data, an empty map when absent
};

// The route of one payload, decided from the message and the types that the run's plugins
// declare (none: `skills` null). A command is long when its type is one of the 24 long
// types or one that its plugin runs in the background. Throws std::invalid_argument for a
// message that cannot be routed (no map at the top, a command's data that is no map, a
// command_type that is a list or a map), which ends the receive loop.
InboundRoute route(std::string_view raw, const RunSkills* skills = nullptr);

// The receive loop of one connection. Its reader logs and routes each message as it arrives:
// service responses are handled and pongs dropped at once, also while an inline command
// runs, so that the command can have its answers; commands wait in order of arrival, each
// for the inline command before it (long ones start in the background). Ends silently with
// the stream, with a warning on a failure, once the commands before either have run.
boost::asio::awaitable<void> recv_loop(std::shared_ptr<GatewaySession> session,
                                       std::shared_ptr<transport::Connection> connection);

}  // namespace halvane_ros2_bridge
