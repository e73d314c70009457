#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/entity.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"

// ROS 2's graph on DDS: the ros_discovery_info topic, where each participant says which ROS 2
// nodes it holds and which readers and writers are theirs (rmw_dds_common's
// ParticipantEntitiesInfo). `ros2 node list` and `ros2 topic info -v` read it.
namespace halvane_ros2_msgs::dds {

inline constexpr const char* discovery_info_topic = "ros_discovery_info";
// As ROS 2's middlewares publish it: reliable, transient local, the newest sample only, so
// that a tool that starts later still gets it.
inline constexpr Qos discovery_info_qos{Reliability::reliable, 1, Durability::transient_local};

// The type of ros_discovery_info for GIDs of `gid_size` bytes (gid_size_for(ROS_DISTRO): 24 up
// to Humble, 16 from Iron on), under ROS 2's type name and without type information, as ROS 2
// sends it. Lives as long as the program. Throws std::invalid_argument for another size.
const dds_topic_descriptor_t& discovery_info_type(std::size_t gid_size);

// A ROS 2 GID as rmw_cyclonedds makes it from a DDS GUID: the GUID's 16 bytes, then zeros.
std::vector<std::uint8_t> gid_of(const Guid& guid, std::size_t gid_size);

struct NodeEntities {
  std::string node_namespace;  // "/" or "/a/b"
  std::string node_name;
  std::vector<Guid> readers;
  std::vector<Guid> writers;
};

// The participant's one sample of ros_discovery_info: its GID and one node.
class DiscoveryInfoWriter {
 public:
  // Throws Error, std::invalid_argument for a gid_size of no release.
  DiscoveryInfoWriter(const Participant& participant, std::size_t gid_size);

  // Replaces what the graph knows of this participant. Throws Error, std::invalid_argument for
  // a name or namespace longer than 256 bytes.
  void publish(const NodeEntities& node);

  std::size_t matched_readers() const { return writer_.matched_readers(); }

 private:
  std::size_t gid_size_;
  Guid participant_;
  detail::WriterCore writer_;
};

// What a sample of ros_discovery_info says, as a reader of the graph sees it.
struct ParticipantEntities {
  std::vector<std::uint8_t> gid;
  std::vector<NodeEntities> nodes;  // GUIDs: the first 16 bytes of each GID
};
// Reads a sample of discovery_info_type(gid_size), as Cyclone hands it to a reader.
ParticipantEntities read_discovery_info(const void* sample, std::size_t gid_size);

}  // namespace halvane_ros2_msgs::dds
