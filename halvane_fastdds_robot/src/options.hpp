#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_fastdds_robot {

struct Options {
  std::uint32_t domain_id = 0;
  std::size_t camera_bytes = 0;  // 0: no camera
  double camera_fps = 5.0;
  // Participants of this process on the domain that only sit there, created before the robot's
  // own: a crowded graph, as a robot that runs many ROS 2 processes has.
  int idle_participants = 0;
  // As ROS 2's localhost-only mode sets up Fast DDS: UDP on 127.0.0.1 alone, no shared memory.
  // Otherwise Fast DDS's defaults (UDP with multicast discovery, shared memory).
  bool localhost_only = false;
};

struct CommandLine {
  Options options;
  bool help = false;
};

// Throws std::invalid_argument naming the option. `domain_env` is ROS_DOMAIN_ID, if set.
CommandLine parse_command_line(const std::vector<std::string_view>& args, const char* domain_env);
std::string usage();

}  // namespace halvane_fastdds_robot
