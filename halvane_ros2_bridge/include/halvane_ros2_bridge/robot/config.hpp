#pragma once

#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "halvane_ros2_bridge/robot/log.hpp"
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

namespace halvane_ros2_bridge {

// The state that the bridge shares with the robot side and the skills, and the process's one
// owner of mutable state. The logger, the sensor cache and _cmd_vel_pub bring their own locks
// and may be used from any thread; the scales, the speed limits and the keyframe switch
// belong to the event-loop thread. Everything that belongs to one bridge (its settings, the Gateway
// context, the connection, pending service calls) lives in that bridge's run instead.
//
// One object per process: the bridge library is a shared library so that the executable and
// every skills plugin see this same one.
class Config {
 public:
  static Config& shared();

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  Logger log;

  // The ROS 2 sensor cache (keys in cache_key): the spin thread fills it, the event loop and
  // the skills read it. Each helper holds _ros2_lock only for a copy or a swap; an image is a
  // shared buffer that is never changed, so copying one copies a pointer.
  void set_cache(std::string_view key, CacheValue value);
  std::optional<CacheValue> get_cache(std::string_view key) const;
  // Runs `read` on the cache under the lock, for several entries in one hold, and returns
  // what it returns, which must be a copy. `read` must not block.
  template <class Read>
  auto read_cache(Read&& read) const {
    const std::lock_guard lock(_ros2_lock);
    return std::forward<Read>(read)(std::as_const(_ros2_cache));
  }
  void clear_cache();

  // The ROS 2 node's velocity publisher: null until the node is ready, and again once its
  // spin thread has stopped.
  CmdVelHandle _cmd_vel_pub;

  // Calibration factors: the settings' values when a bridge starts, then the Gateway's.
  boost::json::value ROTATION_SCALE = 1.0;
  boost::json::value DISTANCE_SCALE = 1.0;

  // The fastest the sample skills drive (m/s) and turn (rad/s), either way: the settings'
  // values when a bridge starts; none: no limit.
  std::optional<double> MAX_LINEAR_SPEED;
  std::optional<double> MAX_ANGULAR_SPEED;

  // Switched by the skills; while true, every telemetry pass runs the keyframe hooks.
  bool _kf_capture_active = false;

 private:
  Config() = default;

  SensorCache _ros2_cache;
  mutable std::mutex _ros2_lock;
};

}  // namespace halvane_ros2_bridge
