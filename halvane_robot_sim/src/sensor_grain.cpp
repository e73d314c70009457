#include "sensor_grain.hpp"

#include <algorithm>

namespace halvane_robot_sim {

void add_grain(halvane_jpeg_camera::RgbImage& image, int amplitude, std::int64_t frame) noexcept {
  if (amplitude <= 0) return;
  const auto span = static_cast<std::uint32_t>(2 * amplitude + 1);
  // xorshift32: cheap enough for every byte of a large frame; never seeded with 0.
  std::uint32_t state = static_cast<std::uint32_t>(frame) * 2654435761u | 1u;
  for (std::uint8_t& level : image.pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const int noisy = level + static_cast<int>(state % span) - amplitude;
    level = static_cast<std::uint8_t>(std::clamp(noisy, 0, 255));
  }
}

}  // namespace halvane_robot_sim
