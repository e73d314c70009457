/*
 * Builds the odometry and battery messages from a DriveState. Both functions depend only on the
 * state and the stamp they are given, so messages made from the same pair describe the same
 * instant.
 */
#include "robot_messages.hpp"

#include <limits>

namespace halvane_robot_sim {

namespace {

using halvane_ros2_msgs::borrow;
using halvane_ros2_msgs::make_message;

constexpr int cells = 3;
constexpr double cell_empty_volts = 3.3;
constexpr double cell_full_volts = 4.2;

}  // namespace

msg::Odometry to_odometry(const DriveState& state, const msg::Time& stamp) noexcept {
  auto odom = make_message<msg::Odometry>();
  odom.header.stamp = stamp;
  borrow(odom.header.frame_id, odom_frame);
  borrow(odom.child_frame_id, base_frame);
  odom.pose.pose.position.x = state.x;
  odom.pose.pose.position.y = state.y;
  odom.pose.pose.orientation = halvane_ros2_msgs::quaternion_from_yaw(state.yaw);
  odom.twist.twist.linear.x = state.linear_velocity;
  // Forward speed and turn rate are the only velocities the drive model has, so no other twist
  // field is set here.
  odom.twist.twist.angular.z = state.angular_velocity;
  return odom;
}

msg::BatteryState to_battery_state(const DriveState& state, const msg::Time& stamp) noexcept {
  constexpr float unmeasured = std::numeric_limits<float>::quiet_NaN();
  // The state holds percent from 0 to 100, while the message takes a fraction from 0 to 1.
  const double fraction = state.battery / 100.0;
  auto battery = make_message<msg::BatteryState>();
  battery.header.stamp = stamp;
  borrow(battery.header.frame_id, base_frame);
  // Linear between empty and full: at 50 percent, 3 * (3.3 + 0.9 * 0.5) = 11.25 V.
  battery.voltage = static_cast<float>(cells * (cell_empty_volts + (cell_full_volts - cell_empty_volts) * fraction));
  battery.temperature = unmeasured;
  battery.current = unmeasured;
  battery.charge = unmeasured;
  battery.capacity = unmeasured;
  battery.design_capacity = unmeasured;
  battery.percentage = static_cast<float>(fraction);
  // Fixed, since the drive model can only drain the battery.
  battery.power_supply_status = sensor_msgs_msg_dds__BatteryState_Constants_POWER_SUPPLY_STATUS_DISCHARGING;
  battery.power_supply_health = sensor_msgs_msg_dds__BatteryState_Constants_POWER_SUPPLY_HEALTH_GOOD;
  battery.power_supply_technology = sensor_msgs_msg_dds__BatteryState_Constants_POWER_SUPPLY_TECHNOLOGY_LION;
  battery.present = true;
  return battery;
}

}  // namespace halvane_robot_sim
