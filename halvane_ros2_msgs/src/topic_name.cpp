/*
 * Checks a ROS 2 topic name and returns the DDS name that stands for it, or throws
 * std::invalid_argument with the first reason found. Checks on the whole name come first, then one
 * pass over its characters.
 */
#include "halvane_ros2_msgs/dds/topic_name.hpp"

#include <stdexcept>

namespace halvane_ros2_msgs::dds {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_name_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Above this ROS 2's middleware refuses a topic; "rt/" takes 3 of its 255 characters.
constexpr std::size_t max_name_length = 252;

}  // namespace

std::string dds_topic_name(std::string_view ros_name) {
  const auto reject = [&](const char* reason) {
    throw std::invalid_argument("ROS 2 topic name '" + std::string(ros_name) + "': " + reason);
  };
  std::string_view name = ros_name;
  // One leading slash goes, so "/cmd_vel" and "cmd_vel" both give "rt/cmd_vel"; "//a" leaves "/a",
  // which the loop refuses at i = 0.
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) reject("no name");
  // Checked here because the loop notices an empty part only at the slash after it: "a/" would
  // pass.
  if (name.back() == '/') reject("ends with '/'");
  if (name.size() > max_name_length) reject("longer than 252 characters");
  std::size_t part_start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '/') {
      if (i == part_start) reject("contains '//'");
      part_start = i + 1;
    } else if (c == '~' || c == '{' || c == '}') {
      reject("private (~) and substituted ({...}) names are not supported: give the full name");
    } else if (!is_name_char(c)) {
      reject("only letters, digits, '_' and '/' are allowed");
    } else if (i == part_start && is_digit(c)) {
      reject("a part of the name starts with a digit");
    }
  }
  return "rt/" + std::string(name);
}

}  // namespace halvane_ros2_msgs::dds
