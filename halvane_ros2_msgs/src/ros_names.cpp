/*
 * Checks node names and namespaces against ROS 2's rules and throws with the offending text and
 * the reason. A node name is a single part, while a namespace is made absolute first and then
 * checked part by part.
 */
#include <stdexcept>
#include <string>

#include "halvane_ros2_msgs/dds/topic_name.hpp"

namespace halvane_ros2_msgs::dds {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_name_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// rmw's bound on node names and namespaces; the graph's strings hold 256.
constexpr std::size_t max_length = 255;

}  // namespace

void check_node_name(std::string_view name) {
  const auto reject = [&](const char* reason) {
    throw std::invalid_argument("ROS 2 node name '" + std::string(name) + "': " + reason);
  };
  if (name.empty()) reject("no name");
  if (name.size() > max_length) reject("longer than 255 characters");
  for (const char c : name)
    if (!is_name_char(c)) reject("only letters, digits and '_' are allowed");
  if (is_digit(name.front())) reject("starts with a digit");
}

std::string node_namespace(std::string_view text) {
  const auto reject = [&](const char* reason) {
    throw std::invalid_argument("ROS 2 namespace '" + std::string(text) + "': " + reason);
  };
  // The slash is added before the length check, so it counts towards the 255 characters.
  std::string absolute = text.starts_with('/') ? std::string(text) : "/" + std::string(text);
  if (absolute == "/") return absolute;
  if (absolute.size() > max_length) reject("longer than 255 characters");
  // The loop below would miss this: in "/a/" the last part would start at 3, past the end.
  if (absolute.back() == '/') reject("ends with '/'");
  std::size_t part_start = 1;
  for (std::size_t i = 1; i < absolute.size(); ++i) {
    const char c = absolute[i];
    if (c == '/') {
      // In "/a//b" the slash at 2 sets part_start to 3, and the next slash is at 3, so the part is
      // empty.
      if (i == part_start) reject("contains '//'");
      part_start = i + 1;
    } else if (!is_name_char(c)) {
      reject("only letters, digits, '_' and '/' are allowed");
    } else if (i == part_start && is_digit(c)) {
      reject("a part starts with a digit");
    }
  }
  return absolute;
}

}  // namespace halvane_ros2_msgs::dds
