#pragma once

#include <cstdint>
#include <string_view>

namespace halvane_ros2_msgs::dds {

// A domain id as ROS_DOMAIN_ID writes it: a decimal integer from 0 to 232.
// Throws std::invalid_argument naming the text.
std::uint32_t parse_domain_id(std::string_view text);

}  // namespace halvane_ros2_msgs::dds
