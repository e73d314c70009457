/*
 * Moves the robot by one Euler step per call and charges the battery for the speeds of that same
 * step.
 */
#include "drive_model.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace halvane_robot_sim {

namespace {

constexpr double idle_drain = 0.005;       // percent per second
constexpr double drain_per_metre = 0.05;   // percent
constexpr double drain_per_radian = 0.02;  // percent

double finite_or_zero(double v) noexcept { return std::isfinite(v) ? v : 0.0; }

double wrapped(double radians) noexcept {
  double angle = std::remainder(radians, 2.0 * std::numbers::pi);  // [-pi, pi]
  // remainder can return exactly -pi, which becomes +pi to keep the range half open.
  if (angle <= -std::numbers::pi) angle += 2.0 * std::numbers::pi;
  return angle;
}

}  // namespace

void advance(DriveState& state, VelocityCommand command, double dt) noexcept {
  state.linear_velocity = finite_or_zero(command.linear_x);
  state.angular_velocity = finite_or_zero(command.angular_z);
  // Uses the yaw from before this step, so yaw has to be updated after x and y.
  state.x += state.linear_velocity * std::cos(state.yaw) * dt;
  state.y += state.linear_velocity * std::sin(state.yaw) * dt;
  state.yaw = wrapped(state.yaw + state.angular_velocity * dt);
  // Reversing and clockwise turns cost as much: -1 m/s with 2 rad/s drains 0.005 + 0.05 + 0.04 =
  // 0.095 percent a second.
  const double drain = idle_drain + drain_per_metre * std::abs(state.linear_velocity) +
                       drain_per_radian * std::abs(state.angular_velocity);
  state.battery = std::max(0.0, state.battery - drain * dt);
}

}  // namespace halvane_robot_sim
