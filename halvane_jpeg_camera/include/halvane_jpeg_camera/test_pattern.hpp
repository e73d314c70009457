#pragma once

#include <cstdint>
#include <vector>

namespace halvane_jpeg_camera {

// A packed 8-bit RGB image, rows top to bottom, no padding.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3

  RgbImage(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 3) {}
};

// Draws frame `frame_index` of a moving test pattern into `image`: colour bars that scroll
// sideways, a grey ramp, and a white square on a Lissajous path, so consecutive frames
// differ visibly and the image compresses like a real scene more than a flat one would.
void render_test_pattern(RgbImage& image, std::int64_t frame_index);

}  // namespace halvane_jpeg_camera
