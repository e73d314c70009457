/*
 * Keeps the latest sensor values behind one mutex: a write swaps its value in, a read copies one
 * out, and what is displaced is destroyed after the mutex is released.
 */
#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_ros2_bridge {

SharedState::SharedState(std::shared_ptr<Logger> logger)
    : logger_(logger ? std::move(logger) : std::make_shared<Logger>()), log(*logger_) {}

void SharedState::set_cache(std::string_view key, CacheValue value) {
  {
    const std::lock_guard lock(cache_lock_);
    auto it = cache_.find(key);
    if (it == cache_.end()) it = cache_.emplace(std::string(key), CacheValue()).first;
    std::swap(it->second, value);
  }
  // The entry replaced (an image, say) is released here, outside the lock.
}

std::optional<CacheValue> SharedState::get_cache(std::string_view key) const {
  const std::lock_guard lock(cache_lock_);
  const auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void SharedState::clear_cache() {
  // Declared before the lock, hence destroyed after it: the old entries are freed with the mutex
  // open.
  SensorCache old;
  const std::lock_guard lock(cache_lock_);
  std::swap(cache_, old);
}

}  // namespace halvane_ros2_bridge
