#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// The bridge's ROS 2 node: a DDS participant that speaks ROS 2's names and types (Cyclone
// DDS, no ROS installation needed), so that it meets the robot's nodes on their graph.
namespace halvane_ros2_bridge {
class SharedState;
}

namespace halvane_ros2_bridge::ros2_node {

// Where the node finds the robot.
struct NodeOptions {
  std::uint32_t domain_id = 0;                                 // ROS_DOMAIN_ID
  std::string odom_topic = "/odom";                            // nav_msgs/Odometry
  std::string battery_topic = "/battery_state";                // sensor_msgs/BatteryState
  std::string camera_topic = "/camera/image_raw/compressed";   // sensor_msgs/CompressedImage, JPEG
  std::string camera_raw_topic;  // sensor_msgs/Image (rgb8, bgr8, mono8); when set, in place of camera_topic
  std::string cmd_vel_topic = "/cmd_vel";                      // geometry_msgs/Twist
  std::size_t max_camera_bytes = 8 * 1024 * 1024;  // MAX_CAMERA_BYTES: the largest sample taken
};

// Body of the spin thread; returns soon after `stop` is requested, having deleted its
// participant (no DDS thread is left), except while Cyclone is still creating it (which can
// block: a CYCLONEDDS_URI that names a FIFO); a node made after the stop publishes nothing.
// Joins the domain (Cyclone's configuration from CYCLONEDDS_URI, else loopback only; samples
// over max_camera_bytes dropped as they arrive, unless that configuration bounds them
// itself), subscribes to odometry, battery and, while the camera stream or keyframe capture
// is on, the camera, and publishes SharedState::cmd_vel and its participant once its
// velocity writer exists. Samples arrive on Cyclone's threads, which only swap the newest into
// the sensor cache ("robot_status", "odometry_time", "battery", "camera_frame"). When it stops
// after a motion it sends a last zero velocity, withdraws the publisher and takes its entries
// out of the cache. The node and DDS live in the ROS 2 module
// (lib/halvane_ros2_bridge/libhalvane_bridge_ros2.so, beside this library), which the thread
// opens first. A module that cannot be opened, or a participant that cannot be created, is
// logged with the reason, and the thread ends: the node never becomes ready.
void _ros2_spin_thread(std::stop_token stop, const NodeOptions& options, std::shared_ptr<SharedState> state);

// A DDS domain id as ROS_DOMAIN_ID gives it, 0-232. Throws std::invalid_argument saying why.
std::uint32_t parse_domain_id(std::string_view text);
// Throws std::invalid_argument saying why, for a topic name that ROS 2 would refuse.
void check_topic_name(std::string_view name);

}  // namespace halvane_ros2_bridge::ros2_node
