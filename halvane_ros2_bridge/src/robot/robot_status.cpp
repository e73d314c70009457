#include "robot/robot_status.hpp"

#include <cmath>
#include <numbers>

namespace halvane_ros2_bridge::robot {

namespace {

// Divides by a power of ten so that the result is the double nearest to the short decimal
// (1.234, not 1.2340000000000002) and the wire form stays short.
double rounded(double value, double per_unit) { return std::round(value * per_unit) / per_unit; }

}  // namespace

boost::json::object to_status(const RobotState& state) {
  return {
      {"position", {{"x", rounded(state.x, 1000)}, {"y", rounded(state.y, 1000)}}},
      {"orientation", {{"yaw", rounded(state.yaw, 1000)}}},
      {"linear_velocity", rounded(state.linear_velocity, 1000)},
      {"angular_velocity", rounded(state.angular_velocity, 1000)},
      {"battery", rounded(state.battery, 100)},
  };
}

double normalize_angle(double radians) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double angle = std::remainder(radians, two_pi);  // [-pi, pi]
  if (angle <= -std::numbers::pi) angle += two_pi;
  return angle;
}

}  // namespace halvane_ros2_bridge::robot
