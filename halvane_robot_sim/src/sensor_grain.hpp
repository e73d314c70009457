#pragma once

#include <cstdint>

#include "halvane_jpeg_camera/test_pattern.hpp"

namespace halvane_robot_sim {

// Adds a camera sensor's noise to `image`: each channel of each pixel moves by up to
// `amplitude` levels either way, the same for the same `frame`. The flat test pattern
// compresses far better than a real scene; grain brings JPEG sizes to a real camera's.
void add_grain(halvane_jpeg_camera::RgbImage& image, int amplitude, std::int64_t frame) noexcept;

}  // namespace halvane_robot_sim
