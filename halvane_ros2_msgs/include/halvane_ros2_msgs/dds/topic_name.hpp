#pragma once

#include <string>
#include <string_view>

namespace halvane_ros2_msgs::dds {

// The DDS topic of a ROS 2 topic: "rt/" and the fully qualified name without its leading
// slash ("/cmd_vel" and "cmd_vel" are both "rt/cmd_vel"; our nodes live in the root
// namespace). Throws std::invalid_argument for a name ROS 2 would reject, with the reason.
std::string dds_topic_name(std::string_view ros_name);

}  // namespace halvane_ros2_msgs::dds
