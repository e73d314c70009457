#pragma once

#include <cstddef>

namespace halvane_ros2_bridge::wire {

// Nesting deeper than this is refused both ways, so neither side can exhaust the stack.
inline constexpr std::size_t max_depth = 512;

}  // namespace halvane_ros2_bridge::wire
