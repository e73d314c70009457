#include "halvane_ros2_msgs/messages.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace halvane_ros2_msgs {

void borrow(dds_sequence_uint8& field, std::span<const std::uint8_t> data) {
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a DDS sequence holds at most 4 GiB");
  }
  field._buffer = const_cast<std::uint8_t*>(data.data());
  field._length = static_cast<std::uint32_t>(data.size());
  field._maximum = field._length;
  field._release = false;  // ours, not Cyclone's to free
}

msg::Time to_ros_time(std::chrono::system_clock::time_point when) noexcept {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  msg::Time time{};
  time.sec = static_cast<std::int32_t>(seconds.count());
  time.nanosec = static_cast<std::uint32_t>((since_epoch - seconds).count());
  return time;
}

msg::Quaternion quaternion_from_yaw(double yaw) noexcept {
  msg::Quaternion q{};
  q.z = std::sin(yaw / 2.0);
  q.w = std::cos(yaw / 2.0);
  return q;
}

double yaw_of(const msg::Quaternion& q) noexcept {
  // w² + x² - y² - z² rather than 1 - 2(y² + z²): the same for a unit quaternion, and
  // scale-free for any other.
  return std::atan2(2.0 * (q.w * q.z + q.x * q.y), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z);
}

}  // namespace halvane_ros2_msgs
