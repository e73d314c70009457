#pragma once

#include <cstdint>

namespace halvane_ros2_msgs::dds {

enum class Reliability { best_effort, reliable };

// The QoS a ROS 2 endpoint of ours uses: history keep last `depth`, durability volatile,
// everything else Cyclone's default (which ROS 2 matches).
struct Qos {
  Reliability reliability;
  std::int32_t depth;
};

namespace qos {
// Sensor subscriptions (odometry, battery, camera): only the newest sample counts, and best
// effort matches reliable and best-effort publishers alike.
inline constexpr Qos sensor_subscription{Reliability::best_effort, 1};
// ROS 2's default profile: /cmd_vel both ways, and the simulated robot's publishers, which
// reliable and best-effort subscribers both match.
inline constexpr Qos ros_default{Reliability::reliable, 10};
}  // namespace qos

}  // namespace halvane_ros2_msgs::dds
