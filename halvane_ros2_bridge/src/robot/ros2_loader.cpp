/*
 * Carries the ROS 2 node's thread up to the point where the separately built module takes over,
 * and forwards setting texts to the parsers of halvane_ros2_msgs. The thread opens the module and
 * then stays inside its spin function until that returns. The parsing and checking functions hold
 * no state and do not touch the module, so settings can be examined without opening it.
 */
#include <pthread.h>

#include <exception>
#include <string>

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_msgs/dds/discovery.hpp"
#include "halvane_ros2_msgs/dds/domain_id.hpp"
#include "halvane_ros2_msgs/dds/qos.hpp"
#include "halvane_ros2_msgs/dds/topic_name.hpp"
#include "modules/module_loader.hpp"
#include "robot/ros2_module.hpp"

namespace halvane_ros2_bridge::ros2_node {

void _ros2_spin_thread(std::stop_token stop, const NodeOptions& options, std::shared_ptr<SharedState> state) {
  SharedState& cfg = *state;  // held until the thread ends
  pthread_setname_np(pthread_self(), "ros2_spin");
  const Ros2Module* module = nullptr;
  try {
    // Only the opening is guarded: a failure here ends the thread without another attempt, unlike
    // a participant that cannot be made, which the module retries.
    module = &modules::open_module_beside_library<Ros2Module>(HALVANE_ROS2_MODULE, ros2_module_entry,
                                                              HALVANE_ROS2_MODULE_BUILD);
  } catch (const std::exception& e) {  // the thread's outermost frame: nothing above could handle it
    const std::string why = std::string("cannot open the ROS 2 module: ") + e.what();
    cfg.health.set_node_problem(why);
    cfg.log.error("ROS 2 node not started: " + why + "; the status stays simulated");
    return;
  }
  module->spin(stop, options, cfg);
}

std::uint32_t parse_domain_id(std::string_view text) { return halvane_ros2_msgs::dds::parse_domain_id(text); }

// The converted name is dropped: returning normally is the only sign of acceptance, and an
// exception from the conversion passes to the caller.
void check_topic_name(std::string_view name) { static_cast<void>(halvane_ros2_msgs::dds::dds_topic_name(name)); }

void check_discovery_range(std::string_view text) {
  static_cast<void>(halvane_ros2_msgs::dds::parse_discovery_range(text));
}

std::vector<std::string> parse_static_peers(std::string_view text) {
  return halvane_ros2_msgs::dds::parse_static_peers(text);
}

void check_topic_qos(std::string_view text) { static_cast<void>(halvane_ros2_msgs::dds::parse_qos(text)); }

void check_node_name(std::string_view name) { halvane_ros2_msgs::dds::check_node_name(name); }

std::string node_namespace(std::string_view text) { return halvane_ros2_msgs::dds::node_namespace(text); }

std::size_t gid_size_for(std::string_view ros_distro) { return halvane_ros2_msgs::dds::gid_size_for(ros_distro); }

}  // namespace halvane_ros2_bridge::ros2_node
