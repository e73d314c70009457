#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench.hpp"
#include "process.hpp"

namespace halvane_bench {

// The bench's DDS domain ids (the list of all: halvane_ros2_msgs/test/CMakeLists.txt); the
// children get no CYCLONEDDS_URI of the environment, so they stay on the loopback interface.
inline constexpr std::uint32_t bench_domain_id = 225;
// The command bursts' robot, a domain apart from the others' (225 and 226).
inline constexpr std::uint32_t burst_domain_id = 227;

// halvane-robot-sim's options for a camera that publishes about 100 KB JPEG files.
std::vector<std::string> robot_with_100_kb_camera();

// halvane-bridge as a child process, connected to a test Gateway on the bench's Gateway
// thread, with halvane-robot-sim beside it when the plan has a robot.
struct BridgeProcessPlan {
  std::string mode = "rclpy";
  double interval = 0.1;
  std::optional<std::vector<std::string>> robot;  // its options; none: no robot
  std::string cyclone_config;                     // CYCLONEDDS_URI for the bridge; empty: the built-in one
  std::vector<std::string> environment;           // more NAME=value settings for the bridge
  std::vector<std::string> wrapper;               // a program the bridge runs under (valgrind ...)
};

class BridgeProcessRun {
 public:
  // Returns once the bridge has connected (and, with a robot, once the robot's odometry shows
  // in its status). Throws with the log's path when it does not.
  BridgeProcessRun(EventLoop& gateway_loop, const BridgeProcessPlan& plan);
  ~BridgeProcessRun();
  BridgeProcessRun(const BridgeProcessRun&) = delete;
  BridgeProcessRun& operator=(const BridgeProcessRun&) = delete;

  pid_t pid() const noexcept { return bridge_->pid(); }
  // Sends CAMERA_STREAM_START with `fps` (the sample skills plugin switches the stream on).
  void start_stream(int fps);
  // Writes a message to the bridge; `sending` as in send_to_device.
  void send(std::string text, std::function<void()> sending = {});
  std::uint64_t responses() const noexcept;
  // Sleeps, failing when the bridge exits meanwhile.
  void run_for(std::chrono::milliseconds duration);
  std::uint64_t frames() const noexcept;
  std::uint64_t frame_bytes() const noexcept;  // the frame_data messages' wire size, all told
  // SIGTERM; throws unless the bridge exits with 0.
  void stop();

 private:
  EventLoop& gateway_loop_;
  GatewayRun gateway_;
  std::shared_ptr<DeviceWatch> watch_;
  std::future<void> watching_;
  std::string log_path_;
  std::unique_ptr<ChildProcess> robot_;
  std::unique_ptr<ChildProcess> bridge_;
  bool stopped_ = false;
};

}  // namespace halvane_bench
