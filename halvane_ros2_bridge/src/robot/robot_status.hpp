#pragma once

#include <chrono>
#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvane_ros2_bridge::robot {

// The state of a differential-drive robot, as the status map reports it.
struct RobotState {
  double x = 0.0;                 // metres
  double y = 0.0;                 // metres
  double yaw = 0.0;               // radians, in (-pi, pi]
  double linear_velocity = 0.0;   // m/s
  double angular_velocity = 0.0;  // rad/s
  double battery = 100.0;         // percent
};

// The one layout of the status map, real or simulated:
// {"position": {"x", "y"}, "orientation": {"yaw"}, "linear_velocity", "angular_velocity", "battery"}.
// Values are rounded to millimetres, milliradians and hundredths of a percent, which keeps
// the messages short.
boost::json::object to_status(const RobotState& state);
// The same without "battery", which comes from another topic than the rest.
boost::json::object to_motion_status(const RobotState& state);
// A battery percentage as the status carries it; null when not a number.
boost::json::value battery_status(double percent);

// An angle brought into (-pi, pi].
double normalize_angle(double radians);

// After this long without odometry the robot's status is reported as stale.
inline constexpr std::chrono::milliseconds odometry_stale_after{2000};

// The clock of the odometry's arrival times (cache_key::odometry_time).
std::int64_t steady_clock_ms();

}  // namespace halvane_ros2_bridge::robot
