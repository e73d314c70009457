/*
 * Translates the robot's ROS 2 messages into what the rest of the bridge consumes: JSON values for
 * the status, and a view of raw pixels for the JPEG encoder. Odometry and battery go through the
 * rounding helpers of the status map, so real and simulated robots share one layout. Texts and
 * pixels supplied by a peer are examined in place, and a text is shortened before it is quoted.
 */
#include "robot/ros2_messages.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "halvane_ros2_bridge/base/log.hpp"
#include "robot/robot_status.hpp"

namespace halvane_ros2_bridge::robot {

namespace msg = halvane_ros2_msgs::msg;
using halvane_jpeg_camera::PixelFormat;
using halvane_jpeg_camera::PixelView;

// The battery keeps its default of 100 in this RobotState, which does no harm because
// to_motion_status leaves it out.
boost::json::object motion_status_of(const msg::Odometry& odometry) {
  RobotState state;
  state.x = odometry.pose.pose.position.x;
  state.y = odometry.pose.pose.position.y;
  state.yaw = halvane_ros2_msgs::yaw_of(odometry.pose.pose.orientation);
  state.linear_velocity = odometry.twist.twist.linear.x;
  state.angular_velocity = odometry.twist.twist.angular.z;
  return to_motion_status(state);
}

boost::json::value battery_of(const msg::BatteryState& battery) {
  // NaN passes this test and becomes null in battery_status instead. A fraction of 0.873 gives
  // 87.3, while 85 stops here rather than showing as 8500.
  if (battery_out_of_range(battery)) return nullptr;
  return battery_status(static_cast<double>(battery.percentage) * 100.0);
}

bool battery_out_of_range(const msg::BatteryState& battery) {
  const float fraction = battery.percentage;
  // NaN is excluded first, since it fails both comparisons and would otherwise count as out of
  // range; infinities do count.
  return !std::isnan(fraction) && !(fraction >= 0.0f && fraction <= 1.0f);
}

std::string cut_for_log(std::string_view text) {
  constexpr std::size_t shown_chars = 64;
  const std::string_view head = first_characters(text, shown_chars);
  return head.size() < text.size() ? std::string(head) + "..." : std::string(head);
}

namespace {

// `word` in lower case, found in `text` in any case; without a copy of the text, which is a
// peer's and may be long.
bool contains_in_any_case(std::string_view text, std::string_view word) {
  // Only the text's characters are lowered, so the word must already be in lower case. The cast
  // matters because std::tolower is undefined for negative char values other than EOF.
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [](char t, char w) { return std::tolower(static_cast<unsigned char>(t)) == w; }) != text.end();
}

}  // namespace

bool is_jpeg_format(std::string_view format) {
  return contains_in_any_case(format, "jpeg") || contains_in_any_case(format, "jpg");
}

// The view borrows the message's data, so the message must stay alive and unchanged while the view
// is in use.
PixelView pixels_of(const msg::Image& image) {
  const std::string_view encoding = halvane_ros2_msgs::text(image.encoding);
  PixelFormat format{};
  if (encoding == "rgb8") format = PixelFormat::rgb;
  else if (encoding == "bgr8") format = PixelFormat::bgr;
  else if (encoding == "mono8") format = PixelFormat::gray;
  else throw std::invalid_argument("encoding '" + cut_for_log(encoding) + "' is not rgb8, bgr8 or mono8");
  // Checked before the casts below, as a larger value would not fit an int.
  if (image.width > INT_MAX || image.height > INT_MAX) throw std::invalid_argument("the image is too large");
  // Whether the rows fit the data is the encoder's to check, where it reads them.
  return PixelView{halvane_ros2_msgs::bytes(image.data), static_cast<int>(image.width), static_cast<int>(image.height),
                   image.step, format};
}

}  // namespace halvane_ros2_bridge::robot
