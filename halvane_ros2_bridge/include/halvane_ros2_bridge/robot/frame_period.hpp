#pragma once

#include <chrono>
#include <cmath>

namespace halvane_ros2_bridge {

// Whether a camera stream can run at `fps` frames per second: a rate above zero whose period
// 1/fps is finite and fits the steady clock, so that both the telemetry loop's frame cadence
// and the raw camera's encoding interval can be computed from it. A rate below about one
// frame in 292 years is refused, not stretched.
inline bool usable_frame_rate(double fps) noexcept {
  if (!(fps > 0)) return false;
  const double period = 1.0 / fps;
  const double longest = std::chrono::duration<double>(std::chrono::steady_clock::duration::max()).count();
  return std::isfinite(period) && period < longest;
}

}  // namespace halvane_ros2_bridge
