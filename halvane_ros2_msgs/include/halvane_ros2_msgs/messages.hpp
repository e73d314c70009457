#pragma once

// The ROS 2 message types as Cyclone's C mapping of idl/ lays them out, under C++ names,
// with ROS 2's defaults and views of their strings and sequences. Strings are `char*` and
// sequences {_maximum, _length, _buffer, _release}; a message filled for writing may point
// at memory its writer keeps alive until the write returns (Cyclone serializes in write).

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "builtin_interfaces/msg/Time.h"
#include "diagnostic_msgs/msg/DiagnosticArray.h"
#include "diagnostic_msgs/msg/DiagnosticStatus.h"
#include "diagnostic_msgs/msg/KeyValue.h"
#include "geometry_msgs/msg/Pose.h"
#include "geometry_msgs/msg/PoseWithCovariance.h"
#include "geometry_msgs/msg/Twist.h"
#include "geometry_msgs/msg/TwistStamped.h"
#include "geometry_msgs/msg/TwistWithCovariance.h"
#include "nav_msgs/msg/Odometry.h"
#include "sensor_msgs/msg/BatteryState.h"
#include "sensor_msgs/msg/CompressedImage.h"
#include "sensor_msgs/msg/Image.h"
#include "std_msgs/msg/Header.h"

namespace halvane_ros2_msgs {

namespace msg {
using Time = builtin_interfaces_msg_dds__Time_;
using Header = std_msgs_msg_dds__Header_;
using Point = geometry_msgs_msg_dds__Point_;
using Quaternion = geometry_msgs_msg_dds__Quaternion_;
using Pose = geometry_msgs_msg_dds__Pose_;
using PoseWithCovariance = geometry_msgs_msg_dds__PoseWithCovariance_;
using Vector3 = geometry_msgs_msg_dds__Vector3_;
using Twist = geometry_msgs_msg_dds__Twist_;
using TwistStamped = geometry_msgs_msg_dds__TwistStamped_;
using TwistWithCovariance = geometry_msgs_msg_dds__TwistWithCovariance_;
using Odometry = nav_msgs_msg_dds__Odometry_;
using BatteryState = sensor_msgs_msg_dds__BatteryState_;
using CompressedImage = sensor_msgs_msg_dds__CompressedImage_;
using Image = sensor_msgs_msg_dds__Image_;
using KeyValue = diagnostic_msgs_msg_dds__KeyValue_;
using DiagnosticStatus = diagnostic_msgs_msg_dds__DiagnosticStatus_;
using DiagnosticArray = diagnostic_msgs_msg_dds__DiagnosticArray_;
}  // namespace msg

// What a topic of type T needs: Cyclone's descriptor (whose type name is the one on the
// wire) and the ROS 2 name of the type, for messages.
template <class T>
struct MessageType;

#define HALVANE_ROS2_MESSAGE_TYPE(cpp_type, c_type, ros_type)                            \
  template <>                                                                            \
  struct MessageType<msg::cpp_type> {                                                    \
    static const dds_topic_descriptor_t& descriptor() noexcept { return c_type##_desc; } \
    static constexpr std::string_view ros_name = ros_type;                               \
  }
HALVANE_ROS2_MESSAGE_TYPE(Twist, geometry_msgs_msg_dds__Twist_, "geometry_msgs/msg/Twist");
HALVANE_ROS2_MESSAGE_TYPE(TwistStamped, geometry_msgs_msg_dds__TwistStamped_, "geometry_msgs/msg/TwistStamped");
HALVANE_ROS2_MESSAGE_TYPE(Odometry, nav_msgs_msg_dds__Odometry_, "nav_msgs/msg/Odometry");
HALVANE_ROS2_MESSAGE_TYPE(BatteryState, sensor_msgs_msg_dds__BatteryState_, "sensor_msgs/msg/BatteryState");
HALVANE_ROS2_MESSAGE_TYPE(CompressedImage, sensor_msgs_msg_dds__CompressedImage_, "sensor_msgs/msg/CompressedImage");
HALVANE_ROS2_MESSAGE_TYPE(Image, sensor_msgs_msg_dds__Image_, "sensor_msgs/msg/Image");
HALVANE_ROS2_MESSAGE_TYPE(DiagnosticArray, diagnostic_msgs_msg_dds__DiagnosticArray_,
                          "diagnostic_msgs/msg/DiagnosticArray");
#undef HALVANE_ROS2_MESSAGE_TYPE

// ---- defaults ----------------------------------------------------------------------------
// A message as ROS 2 constructs it: zeros, empty strings and sequences, and every
// quaternion the identity (w = 1), where a zeroed C struct would have w = 0. Its strings
// point at read-only literals: give a field other text with borrow(), never write into it.

namespace detail {
inline void set_defaults(msg::Quaternion& q) noexcept { q.w = 1.0; }
inline void set_defaults(msg::Header& h) noexcept { h.frame_id = const_cast<char*>(""); }
inline void set_defaults(msg::Pose& p) noexcept { set_defaults(p.orientation); }
inline void set_defaults(msg::PoseWithCovariance& p) noexcept { set_defaults(p.pose); }
inline void set_defaults(msg::Twist&) noexcept {}
inline void set_defaults(msg::TwistWithCovariance&) noexcept {}
inline void set_defaults(msg::TwistStamped& t) noexcept { set_defaults(t.header); }
inline void set_defaults(msg::Odometry& o) noexcept {
  set_defaults(o.header);
  o.child_frame_id = const_cast<char*>("");
  set_defaults(o.pose);
}
inline void set_defaults(msg::BatteryState& b) noexcept {
  set_defaults(b.header);
  b.location = const_cast<char*>("");
  b.serial_number = const_cast<char*>("");
}
inline void set_defaults(msg::CompressedImage& c) noexcept {
  set_defaults(c.header);
  c.format = const_cast<char*>("");
}
inline void set_defaults(msg::DiagnosticArray& a) noexcept { set_defaults(a.header); }
inline void set_defaults(msg::Image& i) noexcept {
  set_defaults(i.header);
  i.encoding = const_cast<char*>("");
}
}  // namespace detail

template <class T>
T make_message() noexcept {
  T message{};
  detail::set_defaults(message);
  return message;
}

// ---- fields ------------------------------------------------------------------------------

// A string field as text; a null pointer reads as empty.
inline std::string_view text(const char* field) noexcept { return field != nullptr ? field : ""; }

// Points a string field at `value`, which must stay alive (and unchanged) while the message
// is written. Cyclone only reads it.
inline void borrow(char*& field, const char* value) noexcept { field = const_cast<char*>(value); }

// The bytes of a sequence<uint8> field (no copy).
inline std::span<const std::uint8_t> bytes(const dds_sequence_uint8& field) noexcept {
  return {field._buffer, field._length};
}

// Points a sequence<uint8> field at `data`, which must stay alive while the message is
// written (no copy). Throws std::length_error beyond 4 GiB, which CDR cannot carry.
void borrow(dds_sequence_uint8& field, std::span<const std::uint8_t> data);

// ROS time (seconds and nanoseconds since the epoch) of a wall-clock instant.
msg::Time to_ros_time(std::chrono::system_clock::time_point when) noexcept;

// The rotation about z by `yaw` radians, and the yaw (in [-pi, pi]) of a rotation, as
// ROS 2's tf2 computes it; a quaternion need not be normalised.
msg::Quaternion quaternion_from_yaw(double yaw) noexcept;
double yaw_of(const msg::Quaternion& q) noexcept;

}  // namespace halvane_ros2_msgs
