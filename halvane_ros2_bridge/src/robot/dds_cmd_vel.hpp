#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"

namespace halvane_ros2_bridge::robot {

// Velocity commands as geometry_msgs/Twist, reliable with ROS 2's default profile. Callers
// (motion commands) may hold it after the node has gone; close() makes that safe.
class DdsCmdVel final : public CmdVelPublisher {
 public:
  // Throws halvane_ros2_msgs::dds::Error.
  DdsCmdVel(const halvane_ros2_msgs::dds::Participant& participant, std::string_view topic);

  // For the node as it stops, before its participant goes: a last zero velocity when the last
  // command was a motion, so that no robot is left driving; then the writer goes.
  void close() noexcept;

 private:
  // Throws halvane_ros2_msgs::dds::Error when DDS refuses it, std::runtime_error for a motion
  // once the node has stopped (a stop is then a no-op: the node stopped the robot).
  void send(double linear_x, double angular_z) override;

  std::mutex mutex_;
  std::unique_ptr<halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::Twist>> writer_;
  bool moving_ = false;
};

}  // namespace halvane_ros2_bridge::robot
