#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "halvane_ros2_bridge/robot/link_health.hpp"
#include "halvane_ros2_bridge/robot/log.hpp"
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

namespace halvane_ros2_bridge {

// What one bridge shares with its robot side and its skills: the logger, the sensor cache,
// the ROS 2 node's velocity publisher and participant, the calibration and the keyframe
// switch. The bridge owns it and hands it down; the ROS 2 spin thread holds it by shared_ptr,
// as it may outlive a stop. The logger, the cache and the publisher bring their own locks
// and may be used from any thread; the scales and the keyframe switch belong to the
// event-loop thread.
class SharedState {
 public:
  // Logs to `logger`; null: a logger of its own, on standard error.
  explicit SharedState(std::shared_ptr<Logger> logger = nullptr);

  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

 private:
  std::shared_ptr<Logger> logger_;  // first: log refers to it

 public:
  Logger& log;
  const std::shared_ptr<Logger>& logger() const noexcept { return logger_; }

  // The ROS 2 sensor cache (keys in cache_key): the spin thread fills it, the event loop and
  // the skills read it. Each helper holds the lock only for a copy or a swap; an image is a
  // shared buffer that is never changed, so copying one copies a pointer.
  void set_cache(std::string_view key, CacheValue value);
  std::optional<CacheValue> get_cache(std::string_view key) const;
  // Runs `read` on the cache under the lock, for several entries in one hold, and returns
  // what it returns, which must be a copy. `read` must not block.
  template <class Read>
  auto read_cache(Read&& read) const {
    const std::lock_guard lock(cache_lock_);
    return std::forward<Read>(read)(std::as_const(cache_));
  }
  void clear_cache();

  // The ROS 2 node's velocity publisher: null until the node is ready, and again once its
  // spin thread has stopped.
  CmdVelHandle cmd_vel;
  // The node's DDS participant (a Cyclone entity handle, 0 while there is none) and its
  // domain, published with the velocity publisher.
  std::atomic<std::int32_t> participant{0};
  std::atomic<std::uint32_t> participant_domain{0};

  // Calibration factors: the settings' values when a bridge starts, then the Gateway's.
  boost::json::value rotation_scale = 1.0;
  boost::json::value distance_scale = 1.0;

  // Switched by the skills; while true, every telemetry pass runs the keyframe hooks.
  bool keyframe_capture = false;

  // The Gateway connection's health for the node's /diagnostics, and the node's for the
  // service manager's status; any thread.
  LinkHealth health;

 private:
  SensorCache cache_;
  mutable std::mutex cache_lock_;
};

}  // namespace halvane_ros2_bridge
