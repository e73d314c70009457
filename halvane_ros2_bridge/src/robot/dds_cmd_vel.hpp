#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"

namespace halvane_ros2_bridge::robot {

// How velocity commands go out: geometry_msgs/Twist or, stamped, TwistStamped (the time it is
// sent, in `frame_id`), with the writer's QoS.
struct CmdVelOptions {
  bool stamped = false;
  std::string frame_id = "base_link";
  halvane_ros2_msgs::dds::Qos qos = halvane_ros2_msgs::dds::qos::ros_default;
  halvane_ros2_msgs::dds::IncompatibleQos on_incompatible;  // a reader that asks for more
};

// Velocity commands, by default as geometry_msgs/Twist, reliable with ROS 2's default profile.
// Callers (motion commands) may hold it after the node has gone; close() makes that safe.
class DdsCmdVel final : public CmdVelPublisher {
 public:
  // Throws halvane_ros2_msgs::dds::Error.
  DdsCmdVel(const halvane_ros2_msgs::dds::Participant& participant, std::string_view topic, CmdVelOptions options = {});

  // The writer, for the graph (it lasts until close()).
  std::int32_t writer_handle() const noexcept { return handle_; }
  // The robot's readers the writer matches (0 once closed): for /diagnostics.
  std::size_t matched_readers();

  // For the node as it stops, before its participant goes: a last zero velocity when the last
  // command was a motion, so that no robot is left driving; then the writer goes.
  void close() noexcept;

 private:
  // Throws halvane_ros2_msgs::dds::Error when DDS refuses it, std::runtime_error for a motion
  // once the node has stopped (a stop is then a no-op: the node stopped the robot).
  void send(double linear_x, double angular_z) override;

  // With the lock held; one of the two writers is set until close().
  void write(double linear_x, double angular_z);

  const std::string frame_id_;
  std::mutex mutex_;
  std::unique_ptr<halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::Twist>> writer_;
  std::unique_ptr<halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::TwistStamped>> stamped_;
  std::int32_t handle_ = 0;
  bool moving_ = false;
};

}  // namespace halvane_ros2_bridge::robot
