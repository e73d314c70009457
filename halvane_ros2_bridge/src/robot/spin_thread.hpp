#pragma once

#include <functional>
#include <stop_token>
#include <thread>
#include <utility>

#include "halvane_ros2_bridge/robot/config.hpp"

namespace halvane_ros2_bridge::robot {

// The ROS 2 spin thread, owned by whoever started it: destroying the handle asks the body to
// stop, waits for it, and withdraws the node's publisher, so that one process can start and
// stop the robot side again and again.
class SpinThread {
 public:
  explicit SpinThread(std::function<void(std::stop_token)> body) : thread_(std::move(body)) {}
  ~SpinThread() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    Config::shared()._cmd_vel_pub.store(nullptr);
  }
  SpinThread(const SpinThread&) = delete;
  SpinThread& operator=(const SpinThread&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace halvane_ros2_bridge::robot
