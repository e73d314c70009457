#include "halvane_ros2_msgs/dds/domain_id.hpp"

#include <charconv>
#include <stdexcept>
#include <string>

namespace halvane_ros2_msgs::dds {

namespace {

// ROS 2's limit on Linux: higher ids take ports beyond 65535.
constexpr std::uint32_t max_domain_id = 232;

}  // namespace

std::uint32_t parse_domain_id(std::string_view text) {
  std::uint32_t id = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || id > max_domain_id) {
    throw std::invalid_argument("a DDS domain id is an integer from 0 to 232, not '" + std::string(text) + "'");
  }
  return id;
}

}  // namespace halvane_ros2_msgs::dds
