#include "halvane_ros2_bridge/robot/ros2_node.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/topic_name.hpp"
#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "robot/robot_status.hpp"
#include "halvane_jpeg_camera/test_pattern.hpp"

namespace halvane_ros2_bridge::ros2_node {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto step_period = std::chrono::milliseconds(50);  // 20 Hz odometry
constexpr int steps_per_frame = 4;                            // 5 camera frames a second
constexpr int camera_width = 320;
constexpr int camera_height = 240;
constexpr int jpeg_quality = 75;

// Percent per second: a slow idle drain, more while driving.
constexpr double idle_drain = 0.005;
constexpr double drain_per_mps = 0.05;
constexpr double drain_per_radps = 0.02;

// /cmd_vel of the simulated robot: the last command, read by the spin thread each step.
class SimulatedCmdVel final : public CmdVelPublisher {
 public:
  void publish(double linear_x, double angular_z) override {
    linear_.store(linear_x, std::memory_order_relaxed);
    angular_.store(angular_z, std::memory_order_relaxed);
  }
  double linear() const noexcept { return linear_.load(std::memory_order_relaxed); }
  double angular() const noexcept { return angular_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> linear_{0.0};
  std::atomic<double> angular_{0.0};
};

// Follows the last command at once (no acceleration limits); good enough to watch the
// pose respond to MOVE and TURN.
void integrate(robot::RobotState& state, const SimulatedCmdVel& cmd, double dt) {
  state.linear_velocity = std::isfinite(cmd.linear()) ? cmd.linear() : 0.0;
  state.angular_velocity = std::isfinite(cmd.angular()) ? cmd.angular() : 0.0;
  state.x += state.linear_velocity * std::cos(state.yaw) * dt;
  state.y += state.linear_velocity * std::sin(state.yaw) * dt;
  state.yaw = robot::normalize_angle(state.yaw + state.angular_velocity * dt);
  const double drain = idle_drain + drain_per_mps * std::abs(state.linear_velocity) +
                       drain_per_radps * std::abs(state.angular_velocity);
  state.battery = std::max(0.0, state.battery - drain * dt);
}

bool camera_wanted(const SensorCache& cache) {
  const auto on = [&cache](const char* key) {
    const auto it = cache.find(key);
    return it != cache.end() && it->second.is_true();
  };
  return on(cache_key::camera_stream) || on(cache_key::keyframe_capture);
}

// Sleeps until `deadline`; false when a stop was requested first.
bool sleep_until(std::stop_token stop, Clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_until(lock, stop, deadline, [] { return false; }) && !stop.stop_requested();
}

class Camera {
 public:
  Camera() : encoder_(jpeg_quality), image_(camera_width, camera_height) {}

  ImageBytes next_frame() {
    halvane_jpeg_camera::render_test_pattern(image_, frame_index_++);
    return encoder_.encode(image_);
  }

 private:
  halvane_jpeg_camera::JpegEncoder encoder_;
  halvane_jpeg_camera::RgbImage image_;
  std::int64_t frame_index_ = 0;
};

void spin(Config& cfg, std::stop_token stop) {
  auto cmd_vel = std::make_shared<SimulatedCmdVel>();
  Camera camera;
  robot::RobotState state;
  cfg._cmd_vel_pub.store(cmd_vel);

  auto last = Clock::now();
  auto next = last;
  for (std::int64_t step = 0; !stop.stop_requested(); ++step) {
    const auto now = Clock::now();
    // A stalled thread (suspended board, debugger) must not make the robot jump.
    const double dt = std::min(std::chrono::duration<double>(now - last).count(), 0.2);
    last = now;
    integrate(state, *cmd_vel, dt);

    cfg.set_cache(cache_key::robot_status, boost::json::value(robot::to_status(state)));
    if (step % steps_per_frame == 0 && cfg.read_cache(camera_wanted)) {
      cfg.set_cache(cache_key::camera_frame, camera.next_frame());
    }

    next += step_period;
    if (next < Clock::now()) next = Clock::now();  // fell behind: skip the missed steps
    if (!sleep_until(stop, next)) return;
  }
}

}  // namespace

void _ros2_spin_thread(std::stop_token stop) {
  Config& cfg = Config::shared();
  try {
    spin(cfg, stop);
  } catch (const std::exception& e) {
    // The thread's outermost frame: nothing above it could handle the failure.
    cfg.log.error(std::string("ROS 2 spin thread stopped: ") + e.what());
  }
}

std::uint32_t parse_domain_id(std::string_view text) { return halvane_ros2_msgs::dds::parse_domain_id(text); }

void check_topic_name(std::string_view name) { static_cast<void>(halvane_ros2_msgs::dds::dds_topic_name(name)); }

}  // namespace halvane_ros2_bridge::ros2_node
