#pragma once

#include <chrono>
#include <cstdint>

namespace halvane_ros2_bridge::wire {

// The timestamps of the Gateway's messages: milliseconds since the Unix epoch, truncated;
// 64 bits on every target (time_t is 32 bits on armhf).
inline std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace halvane_ros2_bridge::wire
