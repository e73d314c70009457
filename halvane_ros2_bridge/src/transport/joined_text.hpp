#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace halvane_ros2_bridge::transport {

// The parts one after another, in one allocation: a chain of operator+ on strings inlines a
// temporary and its clean-up for every part, several KB of code in a function of a few lines.
inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace halvane_ros2_bridge::transport
