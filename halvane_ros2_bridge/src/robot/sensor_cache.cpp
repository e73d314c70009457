/*
 * Decides whether a cached value counts as true; an image does when its pointer is set and it
 * holds bytes.
 */
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

#include "halvane_ros2_bridge/wire/truth.hpp"

namespace halvane_ros2_bridge {

bool CacheValue::is_true() const noexcept {
  if (const auto* value = json()) return halvane_ros2_bridge::is_true(*value);
  const ImageBytes& bytes = *image();
  return bytes && !bytes->empty();
}

}  // namespace halvane_ros2_bridge
