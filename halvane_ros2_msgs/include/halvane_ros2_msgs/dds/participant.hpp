#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvane_ros2_msgs/dds/discovery.hpp"
#include "halvane_ros2_msgs/dds/domain_id.hpp"
#include "halvane_ros2_msgs/dds/entity.hpp"

namespace halvane_ros2_msgs::dds {

// Cyclone's configuration unless CYCLONEDDS_URI gives another is loopback_config()
// (discovery.hpp): the loopback interface only, no multicast, the local host as the only
// unicast peer, no shared memory. Any domain id.

// CYCLONEDDS_URI when it is set and not empty (XML, file:// URIs, or a comma-separated
// list of both, as Cyclone reads it), else loopback_config().
std::string config_from_environment();
// The same with builtin_config(discovery) in place of loopback_config(): CYCLONEDDS_URI
// replaces the ROS 2 conventions too.
std::string config_from_environment(const Discovery& discovery);

// `config` with samples larger than `bytes` (as serialized) dropped as they arrive, before
// they are reassembled, and with a warning (Cyclone's Internal/MaxSampleSize, which bounds
// every sample of the domain, discovery's too), unless `config` sets that bound itself: the
// bound comes first, and what follows it overrides it. Throws std::invalid_argument for a
// bound beyond Cyclone's 31 bits.
std::string with_max_sample_size(const std::string& config, std::size_t bytes);

// A DDS domain participant with a configuration of its own. It owns its domain (Cyclone's
// threads and sockets), so that nothing of DDS is left running once it is gone. One per
// domain id in a process: a second on the same id fails.
class Participant {
 public:
  // Throws Error with Cyclone's reason (Cyclone also logs the detail, such as the element
  // of the configuration it rejects, to its log sink: standard error unless one is set).
  // `user_data`, when not empty, is the participant's USER_DATA (ROS 2 puts its enclave there:
  // "enclave=/;").
  Participant(std::uint32_t domain_id, const std::string& config, std::string_view user_data = {});
  explicit Participant(std::uint32_t domain_id);  // config_from_environment()

  std::int32_t handle() const noexcept { return participant_.get(); }
  std::uint32_t domain_id() const noexcept { return domain_id_; }

 private:
  std::uint32_t domain_id_;
  Entity domain_;
  Entity participant_;  // goes before its domain
};

}  // namespace halvane_ros2_msgs::dds
