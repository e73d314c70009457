#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "halvane_ros2_msgs/messages.hpp"

// What the status and the camera take from the robot's ROS 2 messages.
namespace halvane_ros2_bridge::robot {

// The status's pose and velocities: position x and y, the yaw of the orientation, and the
// twist's forward (linear.x) and turning (angular.z) speeds.
boost::json::object motion_status_of(const halvane_ros2_msgs::msg::Odometry& odometry);

// The charge in percent from the message's 0-1 fraction; null when the robot does not know
// (NaN, as ROS 2 writes an unmeasured value) and for a fraction outside 0-1 (a driver that
// reports percent, or nonsense), which is no charge either.
boost::json::value battery_of(const halvane_ros2_msgs::msg::BatteryState& battery);
// Whether the fraction is a number outside 0-1 (NaN is not: it is ROS 2's "unknown").
bool battery_out_of_range(const halvane_ros2_msgs::msg::BatteryState& battery);

// A text of a sample (a format, an encoding) as a log line quotes it: its first 64 characters,
// then "..." when there were more; a peer may send a megabyte of it.
std::string cut_for_log(std::string_view text);

// Whether a CompressedImage's format says JPEG: "jpeg", or image_transport's
// "bgr8; jpeg compressed bgr8"; not "png".
bool is_jpeg_format(std::string_view format);

// The pixels of an rgb8, bgr8 or mono8 image where they lie in the message, for the encoder
// to read in place, which checks that the rows fit the data. Throws std::invalid_argument
// saying why for another encoding.
halvane_jpeg_camera::PixelView pixels_of(const halvane_ros2_msgs::msg::Image& image);

}  // namespace halvane_ros2_bridge::robot
