#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

// The bridge's ROS 2 node: a DDS participant that speaks ROS 2's names and types (Cyclone
// DDS, no ROS installation needed), so that it meets the robot's nodes on their graph.
namespace halvane_ros2_bridge {
class SharedState;
}

namespace halvane_ros2_bridge::ros2_node {

// Where the node finds the robot.
struct NodeOptions {
  std::uint32_t domain_id = 0;                                // ROS_DOMAIN_ID
  std::string odom_topic = "/odom";                           // nav_msgs/Odometry
  std::string battery_topic = "/battery_state";               // sensor_msgs/BatteryState
  std::string camera_topic = "/camera/image_raw/compressed";  // sensor_msgs/CompressedImage, JPEG
  std::string camera_raw_topic;            // sensor_msgs/Image (rgb8, bgr8, mono8); when set, in place of camera_topic
  std::string cmd_vel_topic = "/cmd_vel";  // geometry_msgs/Twist
  std::size_t max_camera_bytes = 8 * 1024 * 1024;  // MAX_CAMERA_BYTES: the largest sample taken
  // ROS 2's discovery conventions, as check_discovery_range() and parse_static_peers() take
  // them; CYCLONEDDS_URI replaces all three.
  bool localhost_only = false;                // ROS_LOCALHOST_ONLY=1
  std::string discovery_range = "LOCALHOST";  // ROS_AUTOMATIC_DISCOVERY_RANGE
  std::vector<std::string> static_peers;      // ROS_STATIC_PEERS
  // The node on ROS 2's graph (ros_discovery_info), whose GIDs have gid_size bytes.
  std::string node_name = "halvane_bridge";  // ROS_NODE_NAME
  std::string node_namespace = "/";          // ROS_NAMESPACE, absolute
  std::size_t gid_size = 16;                 // gid_size_for(ROS_DISTRO)
  // geometry_msgs/TwistStamped in place of Twist, stamped now, in this frame.
  bool cmd_vel_stamped = false;                // CMD_VEL_STAMPED
  std::string cmd_vel_frame_id = "base_link";  // CMD_VEL_FRAME_ID
  // Each topic's QoS as check_topic_qos() takes it.
  std::string odom_qos = "best_effort,volatile,1";
  std::string battery_qos = "best_effort,volatile,1";
  std::string camera_qos = "best_effort,volatile,1";
  std::string cmd_vel_qos = "reliable,volatile,10";
};

// Body of the spin thread; returns soon after `stop` is requested, having deleted its
// participant (no DDS thread is left), except while Cyclone is still creating it (which can
// block: a CYCLONEDDS_URI that names a FIFO); a node made after the stop publishes nothing.
// Joins the domain (Cyclone's configuration from CYCLONEDDS_URI, else the built-in one for
// ROS 2's discovery conventions in `options`, this host only by default; samples
// over max_camera_bytes dropped as they arrive, unless that configuration bounds them
// itself), subscribes to odometry, battery and, while the camera stream or keyframe capture
// is on, the camera, and publishes SharedState::cmd_vel and its participant once its
// velocity writer exists. Samples arrive on Cyclone's threads, which only swap the newest into
// the sensor cache ("robot_status", "odometry_time", "battery", "camera_frame"). When it stops
// after a motion it sends a last zero velocity, withdraws the publisher and takes its entries
// out of the cache. It publishes ros_discovery_info (the node on ROS 2's graph) at start and
// when the camera's reader comes or goes. The node and DDS live in the ROS 2 module
// (halvane_ros2_bridge/libhalvane_bridge_ros2.so beside this library), which the thread
// opens first. A module that cannot be opened, or a participant that cannot be created, is
// logged with the reason, and the thread ends: the node never becomes ready.
void _ros2_spin_thread(std::stop_token stop, const NodeOptions& options, std::shared_ptr<SharedState> state);

// A DDS domain id as ROS_DOMAIN_ID gives it, 0-232. Throws std::invalid_argument saying why.
std::uint32_t parse_domain_id(std::string_view text);
// Throws std::invalid_argument saying why, for a topic name that ROS 2 would refuse.
void check_topic_name(std::string_view name);
// The checks of the other settings the node takes; each throws std::invalid_argument saying why.
void check_discovery_range(std::string_view text);                   // LOCALHOST, SUBNET, OFF or SYSTEM_DEFAULT
std::vector<std::string> parse_static_peers(std::string_view text);  // host;host;...
void check_topic_qos(std::string_view text);                         // reliability,durability,depth
void check_node_name(std::string_view name);
std::string node_namespace(std::string_view text);      // its absolute form
std::size_t gid_size_for(std::string_view ros_distro);  // 24 up to humble, 16 from iron

}  // namespace halvane_ros2_bridge::ros2_node
