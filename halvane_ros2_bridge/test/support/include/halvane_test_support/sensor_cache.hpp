#pragma once

#include <cstdint>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/shared_state.hpp"

// A bridge's sensor cache as tests use it.
namespace halvane_test_support {

// An image for the sensor cache.
halvane_ros2_bridge::ImageBytes image_of(std::vector<std::uint8_t> bytes);

// The cache entry `key` as JSON; null when absent or an image.
boost::json::value cached_json(const halvane_ros2_bridge::SharedState& state, const char* key);
// The cache entry `key` as an image; null when absent or not an image.
halvane_ros2_bridge::ImageBytes cached_image(const halvane_ros2_bridge::SharedState& state, const char* key);

}  // namespace halvane_test_support
