#pragma once

#include <string>
#include <string_view>

namespace halvane_ros2_msgs::dds {

// The DDS topic of a ROS 2 topic: "rt/" and the fully qualified name without its leading
// slash ("/cmd_vel" and "cmd_vel" are both "rt/cmd_vel"; our nodes live in the root
// namespace). Throws std::invalid_argument for a name ROS 2 would reject, with the reason.
std::string dds_topic_name(std::string_view ros_name);

// A ROS 2 node name: letters, digits and '_', not starting with a digit, at most 255
// characters. Throws std::invalid_argument saying why.
void check_node_name(std::string_view name);

// A ROS 2 node namespace in its absolute form: "/" or "/a/b" ("a/b" is taken as "/a/b").
// Parts as in a node name, no "//", no '/' at the end. Throws std::invalid_argument saying why.
std::string node_namespace(std::string_view text);

}  // namespace halvane_ros2_msgs::dds
