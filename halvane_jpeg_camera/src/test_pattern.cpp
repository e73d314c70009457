/*
 * Paints one frame from the image size and the frame index alone, so the same index gives the same
 * picture again. Positions are worked out once per frame, then each pixel is written once: the
 * ramp claims the rows from ramp_top down, and above it the square hides the bars.
 */
#include "halvane_jpeg_camera/test_pattern.hpp"

#include <array>
#include <cmath>

namespace halvane_jpeg_camera {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The classic eight bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Rgb, 8> bar_colours{{{235, 235, 235},
                                          {235, 235, 16},
                                          {16, 235, 235},
                                          {16, 235, 16},
                                          {235, 16, 235},
                                          {235, 16, 16},
                                          {16, 16, 235},
                                          {16, 16, 16}}};

void put(std::uint8_t* pixel, Rgb colour) {
  pixel[0] = colour.r;
  pixel[1] = colour.g;
  pixel[2] = colour.b;
}

}  // namespace

void render_test_pattern(RgbImage& image, std::int64_t frame_index) {
  const int w = image.width;
  const int h = image.height;
  if (w <= 0 || h <= 0) return;
  const int bar_width = w / 8 > 0 ? w / 8 : 1;
  // Four pixels a frame, wrapping after eight bars: at width 320 a bar is 40 wide, so frame 80 is
  // back at 0. The remainder is taken in 64 bits before narrowing.
  const int scroll = static_cast<int>((frame_index * 4) % (static_cast<std::int64_t>(bar_width) * 8));
  const int ramp_top = h * 3 / 4;

  const double phase = static_cast<double>(frame_index) * 0.15;
  const int box = h / 6 > 0 ? h / 6 : 1;
  // Maps the sine from -1..1 to 0..w - box. At 320x240 the square is 40 wide and frame 0 puts it
  // at x = 140.
  const int box_x = static_cast<int>((std::sin(phase) + 1.0) * 0.5 * (w - box));
  const int box_y = static_cast<int>((std::sin(phase * 1.3 + 1.0) + 1.0) * 0.5 * (ramp_top - box));

  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = image.pixels.data() + static_cast<std::size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      std::uint8_t* pixel = row + static_cast<std::size_t>(x) * 3;
      if (y >= ramp_top) {
        // At width 320 and scroll 4, x = 0 gives 3 and x = 319 gives 257, which wraps to 1.
        const auto level = static_cast<std::uint8_t>(((x + scroll) * 255 / w) % 256);
        put(pixel, {level, level, level});
      } else if (x >= box_x && x < box_x + box && y >= box_y && y < box_y + box) {
        put(pixel, {255, 255, 255});
      } else {
        // At width 320, x = 300 with scroll 40 gives 340 / 40 = 8, which wraps to the first bar.
        put(pixel, bar_colours[static_cast<std::size_t>((x + scroll) / bar_width) % bar_colours.size()]);
      }
    }
  }
}

}  // namespace halvane_jpeg_camera
