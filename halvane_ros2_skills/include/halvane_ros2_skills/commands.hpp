#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/skills/plugin.hpp"
#include "halvane_ros2_skills/keyframe.hpp"

// The sample command handler: drives the robot through the host's velocity publisher,
// switches the camera and keyframe capture, and asks the Gateway for locations.
namespace halvane_ros2_skills::commands {

// The fastest MOVE drives (m/s) and TURN turns (rad/s), either way; none: no limit.
struct SpeedLimits {
  std::optional<double> linear;   // MAX_LINEAR_SPEED
  std::optional<double> angular;  // MAX_ANGULAR_SPEED
};

// A speed limit setting of the host; none when unset. Throws std::invalid_argument for one
// that is not a positive number.
std::optional<double> speed_limit(const halvane_ros2_bridge::skills::Host& host, std::string_view setting);

class Commands {
 public:
  // The limits are read from the host's settings once.
  Commands(halvane_ros2_bridge::skills::Host& host, keyframe::KeyframeBatch& keyframes);

  // Runs the command in message["data"] (its command_type names it) and returns the map
  // that becomes the command response, or an empty map for none. Throws for a command that
  // fails (FAIL, or parameters of the wrong type). Never blocks the event loop.
  boost::asio::awaitable<boost::json::value> handle_command(boost::json::object& message);

 private:
  boost::asio::awaitable<boost::json::value> go_to_location(const boost::json::object& data);
  boost::json::value camera_stream_start(const boost::json::object& data);
  boost::json::value camera_stream_stop();
  boost::json::value keyframe_start();
  boost::json::value keyframe_stop();
  // Cancels every motion under way (of any plugin) and sends a zero velocity.
  boost::json::value stop();

  halvane_ros2_bridge::skills::Host& host_;
  SpeedLimits limits_;
  keyframe::KeyframeBatch& keyframes_;
};

}  // namespace halvane_ros2_skills::commands
