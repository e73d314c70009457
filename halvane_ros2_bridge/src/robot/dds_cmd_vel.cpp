/*
 * Publishes velocity commands through one of two DDS writers, plain or stamped, chosen at
 * construction. Sending and closing share a mutex, and a flag remembers whether the last command
 * written was a motion. Closing uses that flag to decide on a final zero command, then takes the
 * writers away, which later calls read as closed.
 */
#include "robot/dds_cmd_vel.hpp"

#include <chrono>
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

DdsCmdVel::DdsCmdVel(const dds::Participant& participant, std::string_view topic, CmdVelOptions options)
    : frame_id_(std::move(options.frame_id)) {
  if (options.stamped) {
    stamped_ = std::make_unique<dds::Writer<msg::TwistStamped>>(participant, topic, options.qos,
                                                                std::move(options.on_incompatible));
    // Kept apart from the writer, so writer_handle() needs no lock.
    handle_ = stamped_->handle();
  } else {
    writer_ =
        std::make_unique<dds::Writer<msg::Twist>>(participant, topic, options.qos, std::move(options.on_incompatible));
    handle_ = writer_->handle();
  }
}

// Needs a writer: without writer_, stamped_ is dereferenced unchecked.
void DdsCmdVel::write(double linear_x, double angular_z) {
  if (writer_) {
    writer_->write(twist(linear_x, angular_z));
    return;
  }
  auto message = halvane_ros2_msgs::make_message<msg::TwistStamped>();
  message.header.stamp = halvane_ros2_msgs::to_ros_time(std::chrono::system_clock::now());
  halvane_ros2_msgs::borrow(message.header.frame_id, frame_id_.c_str());
  message.twist = twist(linear_x, angular_z);
  stamped_->write(message);
}

void DdsCmdVel::send(double linear_x, double angular_z) {
  // Only two zeros are a stop: (0.0, 0.3) is a motion, (-0.0, 0.0) is not, and a NaN counts as
  // motion.
  const bool motion = !(linear_x == 0.0 && angular_z == 0.0);
  const std::lock_guard lock(mutex_);
  if (!writer_ && !stamped_) {
    if (motion) throw std::runtime_error("the ROS 2 node has stopped");
    return;
  }
  write(linear_x, angular_z);
  // Reached only if write() did not throw; otherwise the previous value stays.
  moving_ = motion;
}

std::size_t DdsCmdVel::matched_readers() {
  const std::lock_guard lock(mutex_);
  if (writer_) return writer_->matched_readers();
  if (stamped_) return stamped_->matched_readers();
  return 0;
}

void DdsCmdVel::close() noexcept {
  std::unique_ptr<dds::Writer<msg::Twist>> closing;
  std::unique_ptr<dds::Writer<msg::TwistStamped>> closing_stamped;
  {
    const std::lock_guard lock(mutex_);
    // After a first close() moving_ may still be true, so the writers are checked too.
    if (moving_ && (writer_ || stamped_)) {
      try {
        write(0.0, 0.0);
      } catch (const std::exception&) {
        // Nothing more can be done for the robot here; its own cmd_vel timeout remains.
      }
    }
    // Both members are null from here on, so a send() that gets the lock next throws for a motion
    // and ignores a stop.
    closing = std::move(writer_);
    closing_stamped = std::move(stamped_);
  }
  // A reliable writer lingers until its readers have what it wrote: outside the lock, so that
  // a caller of publish() is not held up meanwhile.
  closing.reset();
  closing_stamped.reset();
}

}  // namespace halvane_ros2_bridge::robot
