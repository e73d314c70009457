#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ROS 2's discovery conventions (ROS_AUTOMATIC_DISCOVERY_RANGE, ROS_STATIC_PEERS,
// ROS_LOCALHOST_ONLY) as Cyclone configurations, mapped as rmw_cyclonedds maps them. No Cyclone
// here: the settings are checked without joining a domain.
namespace halvane_ros2_msgs::dds {

enum class DiscoveryRange { localhost, subnet, off, system_default };

// ROS_AUTOMATIC_DISCOVERY_RANGE's values: LOCALHOST, SUBNET, OFF, SYSTEM_DEFAULT. Throws
// std::invalid_argument naming the text.
DiscoveryRange parse_discovery_range(std::string_view text);
std::string_view name_of(DiscoveryRange range) noexcept;

// ROS_STATIC_PEERS: host names or addresses separated by ';' (empty entries are skipped).
// Each goes into Cyclone's configuration, so only what a host, an IPv4 or IPv6 address (and
// a port) is written with is allowed. Throws std::invalid_argument saying why.
std::vector<std::string> parse_static_peers(std::string_view text);

struct Discovery {
  DiscoveryRange range = DiscoveryRange::localhost;
  std::vector<std::string> static_peers;  // none with OFF and SYSTEM_DEFAULT
};

// The three variables taken together as ROS 2 (Jazzy's rcl, then rmw_cyclonedds) takes them:
// ROS_LOCALHOST_ONLY=1 is LOCALHOST and overrides the other two; OFF and SYSTEM_DEFAULT
// ignore the static peers. `notes` says what was overridden or ignored, for the log.
struct ResolvedDiscovery {
  Discovery discovery;
  std::vector<std::string> notes;
};
ResolvedDiscovery resolve_discovery(bool localhost_only, DiscoveryRange range, std::vector<std::string> static_peers);

// The built-in Cyclone configuration for `discovery`, any domain id. Every range keeps the
// bridge's own parts (key hashes for Fast DDS peers, one receive thread, 256 KiB receive
// buffers, no shared memory); the ranges differ in discovery:
//   LOCALHOST       the loopback interface, no multicast, 127.0.0.1 as the unicast peer at 60
//                   participant indices, an announcement every 0.8 s; with static peers also
//                   those, on Cyclone's default interface (lo cannot reach them)
//   SUBNET          Cyclone's default interface and multicast, the same indices and interval,
//                   and the static peers
//   OFF             no multicast, no peers, no participant index, and a domain tag of this
//                   process (`pid`) alone, on the loopback interface: only this process
//   SYSTEM_DEFAULT  Cyclone's own discovery defaults
std::string builtin_config(const Discovery& discovery, long pid);

// The built-in configuration for LOCALHOST without static peers.
std::string_view loopback_config() noexcept;

// "LOCALHOST" or "SUBNET, static peers 10.0.0.2, robot.local", for the log.
std::string describe(const Discovery& discovery);

// The size of rmw_dds_common/msg/Gid in the given ROS 2 release (ROS_DISTRO's names): 24
// bytes up to Humble, 16 from Iron on. Throws std::invalid_argument for a name it does not
// know.
std::size_t gid_size_for(std::string_view ros_distro);

}  // namespace halvane_ros2_msgs::dds
