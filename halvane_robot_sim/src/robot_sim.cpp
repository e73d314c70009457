/*
 * Runs the robot's main loop on the calling thread: take new velocity commands, advance the state
 * by the time really elapsed, publish, then sleep until the next step or a stop signal. The camera
 * shares the participant but works on its own thread.
 */
#include "robot_sim.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>

#include "camera.hpp"
#include "drive_model.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "robot_messages.hpp"

namespace halvane_robot_sim {

namespace {

namespace dds = halvane_ros2_msgs::dds;
using Clock = std::chrono::steady_clock;

constexpr auto odometry_period = std::chrono::milliseconds(20);  // 50 Hz
constexpr int steps_per_battery = 50;                            // 1 Hz
constexpr double max_step = 0.2;  // seconds: a stalled process must not make the robot jump

// Waits for a stop signal until `deadline`; true when one came.
bool stop_signal_before(const sigset_t& signals, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(left);
    // timespec wants whole seconds apart from nanoseconds below one second: 20 ms becomes 0 s and
    // 20000000 ns.
    const timespec wait{static_cast<std::time_t>(seconds.count()),
                        static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    if (::sigtimedwait(&signals, nullptr, &wait) > 0) return true;
    if (errno == EAGAIN) return false;
    // EINTR means some other signal was handled, so the loop waits again for what is left.
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "sigtimedwait");
  }
}

}  // namespace

void run(const Options& options, const sigset_t& stop_signals) {
  const dds::Participant participant(options.domain_id);
  dds::Writer<msg::Odometry> odometry(participant, options.odom_topic, dds::qos::ros_default);
  dds::Writer<msg::BatteryState> battery(participant, options.battery_topic, dds::qos::ros_default);
  dds::Reader<msg::Twist> cmd_vel(participant, options.cmd_vel_topic, dds::qos::ros_default);
  // Declared after the participant, so on return the camera's thread is joined before the
  // participant is deleted.
  std::optional<Camera> camera;
  if (options.camera.mode != CameraMode::off) camera.emplace(participant, options.camera);

  DriveState state;
  VelocityCommand command;
  auto last = Clock::now();
  auto next = last;
  for (std::int64_t step = 0;; ++step) {
    // Of several waiting commands the last one taken wins; with none, the previous command stays
    // in force.
    cmd_vel.take([&](const msg::Twist& twist) { command = {twist.linear.x, twist.angular.z}; });
    const auto now = Clock::now();
    // After a 3 s stall at 0.5 m/s the robot moves 0.1 m, not 1.5 m.
    advance(state, command, std::min(std::chrono::duration<double>(now - last).count(), max_step));
    last = now;

    const msg::Time stamp = halvane_ros2_msgs::to_ros_time(std::chrono::system_clock::now());
    odometry.write(to_odometry(state, stamp));
    // True at step 0 too, so the first battery message goes out at once.
    if (step % steps_per_battery == 0) battery.write(to_battery_state(state, stamp));

    next += odometry_period;
    if (next < Clock::now()) next = Clock::now();  // fell behind: skip the missed steps
    if (stop_signal_before(stop_signals, next)) return;
  }
}

}  // namespace halvane_robot_sim
