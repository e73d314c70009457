#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>

// Stand-in for the ROS 2 node, for machines without ROS 2: the spin thread simulates a
// differential-drive robot that follows /cmd_vel, and a camera whose image is a real JPEG
// of a moving test pattern. A real node replaces this component behind the same names.
namespace halvane_ros2_bridge::ros2_node {

// Body of the spin thread; returns soon after `stop` is requested. Publishes
// Config::_cmd_vel_pub once the node is ready, then keeps the sensor cache current:
// "robot_status" many times a second and, while the camera stream or keyframe capture is on,
// "camera_frame" several times a second. Holds the cache lock only to swap entries in.
void _ros2_spin_thread(std::stop_token stop);

// A DDS domain id as ROS_DOMAIN_ID gives it, 0-232. Throws std::invalid_argument saying why.
std::uint32_t parse_domain_id(std::string_view text);
// Throws std::invalid_argument saying why, for a topic name that ROS 2 would refuse.
void check_topic_name(std::string_view name);

}  // namespace halvane_ros2_bridge::ros2_node
