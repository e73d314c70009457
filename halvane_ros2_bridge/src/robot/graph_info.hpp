#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_msgs/dds/discovery_info.hpp"

namespace halvane_ros2_bridge::robot {

// The node on ROS 2's graph: ros_discovery_info names it and its readers and writers, so that
// `ros2 node list` shows it and `ros2 topic info -v` names it. Published when the node starts
// and again whenever the camera's reader comes or goes (the other endpoints last as long as
// the node). Driven by the spin thread.
class GraphInfo {
 public:
  // Publishes at once; throws halvane_ros2_msgs::dds::Error, std::invalid_argument.
  GraphInfo(const halvane_ros2_msgs::dds::Participant& participant, std::size_t gid_size, std::string node_namespace,
            std::string node_name, std::vector<std::int32_t> readers, std::vector<std::int32_t> writers);

  // Publishes again when `camera_reader` (0: none) is not the one published last; a failure
  // is logged, and tried again at the next change.
  void follow_camera(std::int32_t camera_reader, Logger& log);

 private:
  void publish();

  halvane_ros2_msgs::dds::DiscoveryInfoWriter writer_;
  halvane_ros2_msgs::dds::NodeEntities node_;
  const std::size_t fixed_readers_;
  std::int32_t camera_reader_ = 0;
};

}  // namespace halvane_ros2_bridge::robot
