/*
 * Reads an entry from the given SharedState and tests that it exists before asking for its kind,
 * so an absent entry and one of the other kind both come out as null.
 */
#include "halvane_test_support/sensor_cache.hpp"

#include <memory>
#include <utility>

namespace halvane_test_support {

using halvane_ros2_bridge::ImageBytes;
using halvane_ros2_bridge::SharedState;

ImageBytes image_of(std::vector<std::uint8_t> bytes) {
  // The bytes are moved, not copied, into the shared buffer.
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

boost::json::value cached_json(const SharedState& state, const char* key) {
  const auto entry = state.get_cache(key);
  return entry && entry->json() ? *entry->json() : boost::json::value();
}

ImageBytes cached_image(const SharedState& state, const char* key) {
  const auto entry = state.get_cache(key);
  return entry && entry->image() ? *entry->image() : ImageBytes();
}

}  // namespace halvane_test_support
