#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace halvane_robot_sim {

enum class CameraMode { jpeg, raw, both, off };

struct CameraOptions {
  CameraMode mode = CameraMode::jpeg;
  std::string jpeg_topic = "/camera/image_raw/compressed";  // sensor_msgs/CompressedImage
  std::string raw_topic = "/camera/image_raw";              // sensor_msgs/Image, rgb8
  int width = 640;
  int height = 480;
  int quality = 80;
  int grain = 0;  // sensor noise amplitude, levels
  double fps = 10.0;

  bool jpeg() const noexcept { return mode == CameraMode::jpeg || mode == CameraMode::both; }
  bool raw() const noexcept { return mode == CameraMode::raw || mode == CameraMode::both; }
};

struct Options {
  std::uint32_t domain_id = 0;
  std::string odom_topic = "/odom";
  std::string battery_topic = "/battery_state";
  std::string cmd_vel_topic = "/cmd_vel";
  CameraOptions camera;
};

struct CommandLine {
  Options options;
  bool help = false;
};

// `--name value` or `--name=value` for each option; the domain id defaults to
// `ros_domain_id` (ROS_DOMAIN_ID, may be null), else 0. Throws std::invalid_argument
// naming the option and what it takes.
CommandLine parse_command_line(std::span<const std::string_view> args, const char* ros_domain_id);

// What --help prints.
std::string usage();

}  // namespace halvane_robot_sim
