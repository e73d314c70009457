/*
 * Translates between NodeEntities and the C samples of ROS 2's discovery topic, in two layouts
 * that differ in GID size: 24 bytes for the humble types and 16 for the current ones. The size is
 * checked, then selects both the topic descriptor and the template instance, and these must agree
 * because samples travel as untyped pointers. Writing lends the vectors' memory to the sample for
 * one write, while reading copies everything out, so its result outlives the sample.
 */
#include "halvane_ros2_msgs/dds/discovery_info.hpp"

#include <dds/dds.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rmw_dds_common/msg/ParticipantEntitiesInfo.h"
#include "rmw_dds_common/msg/humble/ParticipantEntitiesInfo.h"

namespace halvane_ros2_msgs::dds {

namespace {

constexpr const char* type_name = "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_";

// idlc's descriptor under ROS 2's type name, without the XTypes type information: ROS 2's
// middlewares send none for this topic, and the Humble layout's would name our own module.
dds_topic_descriptor_t as_ros_sends_it(const dds_topic_descriptor_t& d) {
  // The values are positional, so their order must follow Cyclone's struct. The cleared flag and
  // the two empty blobs belong together: with the flag set, Cyclone would expect type information
  // that is not there.
  return dds_topic_descriptor_t{
      d.m_size,     d.m_align,    d.m_flagset & ~static_cast<std::uint32_t>(DDS_TOPIC_XTYPES_METADATA),
      d.m_nkeys,    type_name,    d.m_keys,
      d.m_nops,     d.m_ops,      d.m_meta,
      {nullptr, 0}, {nullptr, 0}, d.restrict_data_representation};
}

// Cyclone keeps pointers to these for as long as a topic of theirs exists.
const dds_topic_descriptor_t current_type = as_ros_sends_it(rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc);
const dds_topic_descriptor_t humble_type = as_ros_sends_it(rmw_dds_common_msg_humble__ParticipantEntitiesInfo__desc);

template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text, const char* what) {
  // N counts the terminator, so N - 1 bytes is the longest text that fits; a longer one is
  // refused, not cut.
  if (text.size() >= N) throw std::invalid_argument(std::string("a ROS 2 ") + what + " is at most 256 bytes long");
  std::memcpy(field, text.data(), text.size());
  field[text.size()] = '\0';
}

template <class Gid>
Gid gid_struct(const Guid& guid) {
  // Zeroed first: in a 24-byte Gid the 16 GUID bytes are followed by eight zeros, in a 16-byte one
  // nothing is left over.
  Gid gid{};
  std::copy(guid.begin(), guid.end(), gid.data);
  return gid;
}

template <class Sequence, class Element>
void borrow_sequence(Sequence& sequence, std::vector<Element>& elements) {
  sequence._buffer = elements.data();
  sequence._length = static_cast<std::uint32_t>(elements.size());
  sequence._maximum = sequence._length;
  // The vector keeps ownership: false tells Cyclone not to free the buffer with the sample.
  sequence._release = false;
}

// Fills one layout's C sample from `node` and writes it: the GID arrays differ in size only.
template <class Info, class Node, class Gid>
void write_as(detail::WriterCore& writer, const Guid& participant, const NodeEntities& node) {
  std::vector<Gid> readers, writers;
  for (const Guid& guid : node.readers) readers.push_back(gid_struct<Gid>(guid));
  for (const Guid& guid : node.writers) writers.push_back(gid_struct<Gid>(guid));
  std::vector<Node> nodes(1);
  copy_text(nodes[0].node_namespace, node.node_namespace, "namespace");
  copy_text(nodes[0].node_name, node.node_name, "node name");
  // The vectors are filled before they are borrowed, since a later push_back could move their
  // buffers, and they live until the write returns.
  borrow_sequence(nodes[0].reader_gid_seq, readers);
  borrow_sequence(nodes[0].writer_gid_seq, writers);
  Info info{};
  info.gid = gid_struct<Gid>(participant);
  borrow_sequence(info.node_entities_info_seq, nodes);
  writer.write(&info, "rmw_dds_common/msg/ParticipantEntitiesInfo");
}

template <class Info>
ParticipantEntities read_as(const void* sample) {
  const auto& info = *static_cast<const Info*>(sample);
  ParticipantEntities read;
  read.gid.assign(std::begin(info.gid.data), std::end(info.gid.data));
  for (std::uint32_t i = 0; i < info.node_entities_info_seq._length; ++i) {
    const auto& node = info.node_entities_info_seq._buffer[i];
    NodeEntities entities{node.node_namespace, node.node_name, {}, {}};
    const auto guids = [](const auto& sequence, std::vector<Guid>& into) {
      for (std::uint32_t j = 0; j < sequence._length; ++j) {
        Guid guid{};
        // Takes the GUID's own bytes only, which drops the zero padding of a 24-byte GID.
        std::copy_n(sequence._buffer[j].data, guid.size(), guid.begin());
        into.push_back(guid);
      }
    };
    guids(node.reader_gid_seq, entities.readers);
    guids(node.writer_gid_seq, entities.writers);
    read.nodes.push_back(std::move(entities));
  }
  return read;
}

void check_gid_size(std::size_t gid_size) {
  if (gid_size != 16 && gid_size != 24) throw std::invalid_argument("a ROS 2 GID has 16 or 24 bytes");
}

}  // namespace

const dds_topic_descriptor_t& discovery_info_type(std::size_t gid_size) {
  check_gid_size(gid_size);
  return gid_size == 24 ? humble_type : current_type;
}

// Pads as gid_struct() does, so the result equals the gid that read_as() returns for the same
// participant and size.
std::vector<std::uint8_t> gid_of(const Guid& guid, std::size_t gid_size) {
  check_gid_size(gid_size);
  std::vector<std::uint8_t> gid(gid_size, 0);
  std::copy(guid.begin(), guid.end(), gid.begin());
  return gid;
}

DiscoveryInfoWriter::DiscoveryInfoWriter(const Participant& participant, std::size_t gid_size)
    : gid_size_(gid_size),
      participant_(guid_of(participant.handle())),
      writer_(participant, discovery_info_type(gid_size), DdsTopic{discovery_info_topic}, discovery_info_qos) {}

void DiscoveryInfoWriter::publish(const NodeEntities& node) {
  // The constructor's call to discovery_info_type() throws for sizes other than 16 and 24, so the
  // else branch means 16.
  if (gid_size_ == 24) {
    write_as<rmw_dds_common_msg_humble__ParticipantEntitiesInfo_, rmw_dds_common_msg_humble__NodeEntitiesInfo_,
             rmw_dds_common_msg_humble__Gid_>(writer_, participant_, node);
  } else {
    write_as<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_, rmw_dds_common_msg_dds__NodeEntitiesInfo_,
             rmw_dds_common_msg_dds__Gid_>(writer_, participant_, node);
  }
}

// The size must be the one whose descriptor the sample's reader was created with: read_as() casts
// without a check, and the other layout would put the fields at wrong offsets.
ParticipantEntities read_discovery_info(const void* sample, std::size_t gid_size) {
  check_gid_size(gid_size);
  if (gid_size == 24) return read_as<rmw_dds_common_msg_humble__ParticipantEntitiesInfo_>(sample);
  return read_as<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_>(sample);
}

}  // namespace halvane_ros2_msgs::dds
