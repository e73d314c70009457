/*
 * Keeps one node entry of names and endpoint GUIDs and publishes it whole each time, with the
 * camera's reader, if there is one, after the fixed readers.
 */
#include "robot/graph_info.hpp"

#include <exception>
#include <utility>

namespace halvane_ros2_bridge::robot {

namespace dds = halvane_ros2_msgs::dds;

namespace {

std::vector<dds::Guid> guids_of(const std::vector<std::int32_t>& entities) {
  std::vector<dds::Guid> guids;
  for (const std::int32_t entity : entities) guids.push_back(dds::guid_of(entity));
  return guids;
}

}  // namespace

GraphInfo::GraphInfo(const dds::Participant& participant, std::size_t gid_size, std::string node_namespace,
                     std::string node_name, std::vector<std::int32_t> readers, std::vector<std::int32_t> writers)
    : writer_(participant, gid_size),
      node_{std::move(node_namespace), std::move(node_name), guids_of(readers), guids_of(writers)},
      fixed_readers_(readers.size()) {
  publish();
}

void GraphInfo::follow_camera(std::int32_t camera_reader, Logger& log) {
  if (camera_reader == camera_reader_) return;
  // Noted before the attempt, so a failure is not repeated and logged on every call with the same
  // handle.
  camera_reader_ = camera_reader;
  try {
    // Drops the previous camera's GUID before adding the new one: with 3 fixed readers the list
    // holds 3 or 4.
    node_.readers.resize(fixed_readers_);
    if (camera_reader != 0) node_.readers.push_back(dds::guid_of(camera_reader));
    publish();
  } catch (const std::exception& e) {
    log.warning(std::string("ROS 2 node: ros_discovery_info not published: ") + e.what());
  }
}

void GraphInfo::publish() { writer_.publish(node_); }

}  // namespace halvane_ros2_bridge::robot
