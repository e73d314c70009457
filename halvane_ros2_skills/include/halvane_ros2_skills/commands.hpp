#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// The sample command handler: drives the robot through Config::_cmd_vel_pub,
// switches the camera and keyframe capture, and asks the Gateway for locations.
namespace halvane_ros2_skills::commands {

// Runs the command in message["data"] (its command_type names it) and returns the map that
// becomes the command response, or an empty map for none. Throws for a command that fails
// (FAIL, or parameters of the wrong type). Never blocks the event loop.
boost::asio::awaitable<boost::json::value> handle_command(boost::json::object& message);

}  // namespace halvane_ros2_skills::commands
