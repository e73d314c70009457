#pragma once

#include <boost/json/object.hpp>

namespace halvane_ros2_bridge::robot {

// The state of a differential-drive robot, as the status map reports it.
struct RobotState {
  double x = 0.0;    // metres
  double y = 0.0;    // metres
  double yaw = 0.0;  // radians, in (-pi, pi]
  double linear_velocity = 0.0;   // m/s
  double angular_velocity = 0.0;  // rad/s
  double battery = 100.0;         // percent
};

// The one layout of "robot_status" and of the simulated status:
// {"position": {"x", "y"}, "orientation": {"yaw"}, "linear_velocity", "angular_velocity", "battery"}.
// Values are rounded to millimetres and milliradians, which keeps the messages short.
boost::json::object to_status(const RobotState& state);

// An angle brought into (-pi, pi].
double normalize_angle(double radians);

}  // namespace halvane_ros2_bridge::robot
