#pragma once

namespace halvane_robot_sim {

// A differential-drive robot in the plane, with a battery that drains as it drives.
struct DriveState {
  double x = 0.0;                 // metres
  double y = 0.0;                 // metres
  double yaw = 0.0;               // radians, in (-pi, pi]
  double linear_velocity = 0.0;   // m/s, forward
  double angular_velocity = 0.0;  // rad/s, counter-clockwise
  double battery = 100.0;         // percent
};

// The last velocity command (geometry_msgs/Twist linear.x, angular.z).
struct VelocityCommand {
  double linear_x = 0.0;
  double angular_z = 0.0;
};

// Advances `state` by `dt` seconds. The robot takes the commanded velocities at once (no
// acceleration limits) and keeps them until the next command; a value that is not finite
// counts as 0. The battery drains 0.005 %/s idle, plus 0.05 % per metre and 0.02 % per
// radian travelled, down to 0.
void advance(DriveState& state, VelocityCommand command, double dt) noexcept;

}  // namespace halvane_robot_sim
