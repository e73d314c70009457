#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvane_ros2_msgs::dds {

enum class Reliability { best_effort, reliable };
enum class Durability { volatile_, transient_local };

// History keep all instead of keep last `depth`.
inline constexpr std::int32_t keep_all = 0;

// The QoS a ROS 2 endpoint of ours uses: history keep last `depth` (keep_all: every sample),
// durability volatile unless said, everything else Cyclone's default (which ROS 2 matches).
struct Qos {
  Reliability reliability;
  std::int32_t depth;
  Durability durability = Durability::volatile_;

  friend bool operator==(const Qos&, const Qos&) = default;
};

namespace qos {
// Sensor subscriptions (odometry, battery, camera): only the newest sample counts, and best
// effort matches reliable and best-effort publishers alike.
inline constexpr Qos sensor_subscription{Reliability::best_effort, 1};
// ROS 2's default profile: /cmd_vel both ways, and the simulated robot's publishers, which
// reliable and best-effort subscribers both match.
inline constexpr Qos ros_default{Reliability::reliable, 10};
}  // namespace qos

// A QoS as a setting writes it: "reliability,durability,depth", with reliability `reliable`
// or `best_effort`, durability `volatile` or `transient_local`, and depth a whole number from
// 1 or `keep_all` ("reliable,volatile,10" is ROS 2's default profile). Throws
// std::invalid_argument saying why.
Qos parse_qos(std::string_view text);
// The same form back: parse_qos(to_text(q)) == q.
std::string to_text(const Qos& qos);

}  // namespace halvane_ros2_msgs::dds
