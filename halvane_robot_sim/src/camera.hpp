#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "options.hpp"

namespace halvane_robot_sim {

// The simulated camera: a thread of its own renders the moving test pattern at the set
// rate and publishes it as JPEG, raw rgb8, or both, so that encoding a large image never
// delays odometry.
class Camera {
 public:
  // Creates the writers, then starts the thread. Throws halvane_ros2_msgs::dds::Error.
  Camera(const halvane_ros2_msgs::dds::Participant& participant, const CameraOptions& options);
  ~Camera() = default;  // the thread is stopped and joined first
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

 private:
  void run(std::stop_token stop);

  CameraOptions options_;
  std::optional<halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::CompressedImage>> jpeg_;
  std::optional<halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::Image>> raw_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stops before the writers go
};

}  // namespace halvane_robot_sim
