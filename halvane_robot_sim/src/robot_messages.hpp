#pragma once

#include "drive_model.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_robot_sim {

namespace msg = halvane_ros2_msgs::msg;

// Frames as REP 105 names them.
inline constexpr const char* odom_frame = "odom";
inline constexpr const char* base_frame = "base_link";
inline constexpr const char* camera_frame = "camera";

// The pose in "odom", the velocities in "base_link".
msg::Odometry to_odometry(const DriveState& state, const msg::Time& stamp) noexcept;

// A three-cell lithium-ion pack: the charge as its 0-1 fraction and a voltage from
// 9.9 V (empty) to 12.6 V (full); what the simulation does not model is NaN, as ROS 2
// has it for unmeasured values.
msg::BatteryState to_battery_state(const DriveState& state, const msg::Time& stamp) noexcept;

}  // namespace halvane_robot_sim
