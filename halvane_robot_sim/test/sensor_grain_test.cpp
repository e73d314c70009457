/*
 * Runs add_grain over uniform grey images and checks its output value by value. One test holds the
 * deviation to the amplitude and shows that the last argument decides the pattern; the other
 * covers the ends of the range and zero amplitude.
 */
#include "sensor_grain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvane_robot_sim {
namespace {

using halvane_jpeg_camera::RgbImage;

RgbImage grey(std::uint8_t level) {
  RgbImage image(64, 48);
  image.pixels.assign(image.pixels.size(), level);
  return image;
}

TEST(SensorGrain, StaysWithinItsAmplitudeAndRepeatsPerFrame) {
  RgbImage a = grey(128);
  add_grain(a, 10, 7);
  int changed = 0;
  for (const auto level : a.pixels) {
    EXPECT_LE(std::abs(level - 128), 10);
    changed += level != 128;
  }
  EXPECT_GT(changed, static_cast<int>(a.pixels.size()) / 2);

  RgbImage same = grey(128);
  add_grain(same, 10, 7);
  EXPECT_EQ(same.pixels, a.pixels);
  RgbImage next = grey(128);
  add_grain(next, 10, 8);
  EXPECT_NE(next.pixels, a.pixels);
}

TEST(SensorGrain, ClampsAtBlackAndWhiteAndZeroLeavesTheImage) {
  RgbImage black = grey(0);
  RgbImage white = grey(255);
  add_grain(black, 64, 1);
  add_grain(white, 64, 1);
  // Catches wrap-around as well as excess: 0 - 5 stored in eight bits would read 251, and 255 + 5
  // would read 4.
  for (const auto level : black.pixels) EXPECT_LE(level, 64);
  for (const auto level : white.pixels) EXPECT_GE(level, 255 - 64);
  RgbImage untouched = grey(77);
  add_grain(untouched, 0, 1);
  EXPECT_EQ(untouched.pixels, grey(77).pixels);
}

}  // namespace
}  // namespace halvane_robot_sim
