#include "robot/robot_status.hpp"

#include <cmath>
#include <numbers>

namespace halvane_ros2_bridge::robot {

namespace {

// Divides by a power of ten so that the result is the double nearest to the short decimal
// (1.234, not 1.2340000000000002) and the wire form stays short.
double rounded(double value, double per_unit) { return std::round(value * per_unit) / per_unit; }

}  // namespace

boost::json::object to_motion_status(const RobotState& state) {
  return {
      {"position", {{"x", rounded(state.x, 1000)}, {"y", rounded(state.y, 1000)}}},
      {"orientation", {{"yaw", rounded(state.yaw, 1000)}}},
      {"linear_velocity", rounded(state.linear_velocity, 1000)},
      {"angular_velocity", rounded(state.angular_velocity, 1000)},
  };
}

boost::json::object to_status(const RobotState& state) {
  boost::json::object status = to_motion_status(state);
  status["battery"] = battery_status(state.battery);
  return status;
}

boost::json::value battery_status(double percent) {
  if (!std::isfinite(percent)) return nullptr;
  return rounded(percent, 100);
}

double normalize_angle(double radians) {
  constexpr double two_pi = 2.0 * std::numbers::pi;
  double angle = std::remainder(radians, two_pi);  // [-pi, pi]
  if (angle <= -std::numbers::pi) angle += two_pi;
  return angle;
}

std::int64_t steady_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace halvane_ros2_bridge::robot
