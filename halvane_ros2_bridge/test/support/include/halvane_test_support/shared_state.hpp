#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

// The process's shared state (Config::shared()) as tests use it.
namespace halvane_test_support {

// Back to what a fresh process has: empty sensor cache, no velocity publisher, scales 1.0,
// no speed limits, keyframe capture off, log lines to standard error. Every test binary's main does this
// before each test, so a binary passes run whole as well as case by case.
void reset_shared_state();

// An image for the sensor cache.
halvane_ros2_bridge::ImageBytes image_of(std::vector<std::uint8_t> bytes);

// The cache entry `key` as JSON; null when absent or an image.
boost::json::value cached_json(const char* key);
// The cache entry `key` as an image; null when absent or not an image.
halvane_ros2_bridge::ImageBytes cached_image(const char* key);

}  // namespace halvane_test_support
