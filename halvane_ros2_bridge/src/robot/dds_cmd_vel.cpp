#include "robot/dds_cmd_vel.hpp"

#include <exception>
#include <stdexcept>

namespace halvane_ros2_bridge::robot {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;

namespace {

msg::Twist twist(double linear_x, double angular_z) {
  auto message = halvane_ros2_msgs::make_message<msg::Twist>();
  message.linear.x = linear_x;
  message.angular.z = angular_z;
  return message;
}

}  // namespace

DdsCmdVel::DdsCmdVel(const dds::Participant& participant, std::string_view topic)
    : writer_(std::make_unique<dds::Writer<msg::Twist>>(participant, topic, dds::qos::ros_default)) {}

void DdsCmdVel::send(double linear_x, double angular_z) {
  const bool motion = !(linear_x == 0.0 && angular_z == 0.0);
  const std::lock_guard lock(mutex_);
  if (!writer_) {
    if (motion) throw std::runtime_error("the ROS 2 node has stopped");
    return;
  }
  writer_->write(twist(linear_x, angular_z));
  moving_ = motion;
}

void DdsCmdVel::close() noexcept {
  std::unique_ptr<dds::Writer<msg::Twist>> closing;
  {
    const std::lock_guard lock(mutex_);
    if (moving_ && writer_) {
      try {
        writer_->write(twist(0.0, 0.0));
      } catch (const std::exception&) {
        // Nothing more can be done for the robot here; its own cmd_vel timeout remains.
      }
    }
    closing = std::move(writer_);
  }
  // A reliable writer lingers until its readers have what it wrote: outside the lock, so that
  // a caller of publish() is not held up meanwhile.
  closing.reset();
}

}  // namespace halvane_ros2_bridge::robot
