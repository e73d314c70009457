#include "halvane_ros2_bridge/robot/sensors.hpp"

#include <cmath>
#include <numbers>

#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "robot/robot_status.hpp"

namespace halvane_ros2_bridge::sensors {

namespace {

constexpr double sim_radius = 2.0;  // metres
constexpr std::int64_t sim_passes_per_lap = 120;
constexpr double sim_step_angle = 2.0 * std::numbers::pi / sim_passes_per_lap;
constexpr double sim_speed = 0.2;                     // m/s, shown as the velocity
constexpr double sim_drain_per_pass = 0.01;           // percent
constexpr std::int64_t sim_passes_per_charge = 8000;  // 100 % down to 20 %, then charged again

// Integer wrap first, so that a large tick keeps full precision.
double phase(std::int64_t tick, std::int64_t period) {
  const std::int64_t wrapped = tick % period;
  return static_cast<double>(wrapped < 0 ? wrapped + period : wrapped);
}

}  // namespace

boost::json::value get_ros2_data(const SharedState& state) {
  struct Latest {
    boost::json::value status, time, battery;
  };
  // Copies of three small entries under one hold of the lock; the map is made after it.
  Latest latest = state.read_cache([](const SensorCache& cache) {
    const auto json_at = [&cache](const char* key) {
      const auto it = cache.find(key);
      const boost::json::value* value = it != cache.end() ? it->second.json() : nullptr;
      return value ? *value : boost::json::value();
    };
    return Latest{json_at(cache_key::robot_status), json_at(cache_key::odometry_time), json_at(cache_key::battery)};
  });
  boost::json::object* status = latest.status.if_object();
  if (status == nullptr) return nullptr;  // no odometry yet
  if (latest.battery.is_number()) (*status)["battery"] = latest.battery;
  if (const std::int64_t* time = latest.time.if_int64();
      time != nullptr && robot::steady_clock_ms() - *time > robot::odometry_stale_after.count()) {
    (*status)["stale"] = true;
  }
  return std::move(latest.status);
}

boost::json::value get_sim_data(std::int64_t tick) {
  const double angle = phase(tick, sim_passes_per_lap) * sim_step_angle;
  robot::RobotState state;
  state.x = sim_radius * std::cos(angle);
  state.y = sim_radius * std::sin(angle);
  state.yaw = robot::normalize_angle(angle + std::numbers::pi / 2.0);  // tangent, counter-clockwise
  state.linear_velocity = sim_speed;
  state.angular_velocity = sim_speed / sim_radius;
  state.battery = 100.0 - phase(tick, sim_passes_per_charge) * sim_drain_per_pass;
  boost::json::object status = robot::to_status(state);
  status["simulated"] = true;
  return status;
}

}  // namespace halvane_ros2_bridge::sensors
