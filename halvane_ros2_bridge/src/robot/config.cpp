#include "halvane_ros2_bridge/robot/config.hpp"

namespace halvane_ros2_bridge {

Config& Config::shared() {
  // Never destroyed: a thread of an embedding process may still log at exit.
  static Config* const instance = new Config();
  return *instance;
}

void Config::set_cache(std::string_view key, CacheValue value) {
  {
    const std::lock_guard lock(_ros2_lock);
    auto it = _ros2_cache.find(key);
    if (it == _ros2_cache.end()) it = _ros2_cache.emplace(std::string(key), CacheValue()).first;
    std::swap(it->second, value);
  }
  // The entry replaced (an image, say) is released here, outside the lock.
}

std::optional<CacheValue> Config::get_cache(std::string_view key) const {
  const std::lock_guard lock(_ros2_lock);
  const auto it = _ros2_cache.find(key);
  if (it == _ros2_cache.end()) return std::nullopt;
  return it->second;
}

void Config::clear_cache() {
  SensorCache old;
  const std::lock_guard lock(_ros2_lock);
  std::swap(_ros2_cache, old);
}

}  // namespace halvane_ros2_bridge
