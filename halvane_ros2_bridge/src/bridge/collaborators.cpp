/*
 * Gathers what the bridge works with into one shared object and turns the settings into the
 * options of its ROS 2 node. Binding fills in the spin thread's function, the two data readers and
 * the loaded skills, then hands the object out as const. The node options are computed separately
 * from the settings, with each topic name resolved against the namespace first.
 */
#include "halvane_ros2_bridge/bridge/collaborators.hpp"

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"

namespace halvane_ros2_bridge {

std::shared_ptr<const Collaborators> Collaborators::bind(const std::string& skills_library,
                                                         const ros2_node::NodeOptions& node, Logger& log) {
  auto bound = std::make_shared<Collaborators>();
  // The options are captured by copy, since the function is kept in the returned object and may
  // run after the caller's reference has gone.
  bound->spin_thread = [node](std::stop_token stop, std::shared_ptr<SharedState> state) {
    ros2_node::_ros2_spin_thread(stop, node, std::move(state));
  };
  bound->get_ros2_data = sensors::get_ros2_data;
  bound->get_sim_data = sensors::get_sim_data;
  // An empty path selects the default library. The loader gets the address of skills_problems, a
  // member of the same object, so what it reports there stays with the skills.
  bound->skills =
      load_skills(skills_library.empty() ? default_skills_library() : skills_library, log, &bound->skills_problems);
  check_command_types(bound->skills);
  return bound;
}

namespace {

// A topic name as ROS 2 resolves it for a node in `ns`: one without a leading '/' is in it.
std::string in_namespace(const std::string& topic, const std::string& ns) {
  // With ns "/robot1", "odom" becomes "/robot1/odom" while "/odom" stays as it is. The root
  // namespace is left out because joining would give "//odom"; an empty topic stays empty rather
  // than turning into a bare "/robot1/".
  if (topic.empty() || topic.front() == '/' || ns == "/") return topic;
  return ns + "/" + topic;
}

}  // namespace

ros2_node::NodeOptions node_options(const Settings& settings) {
  ros2_node::NodeOptions node;
  const std::string& ns = settings.ROS_NAMESPACE;
  node.domain_id = settings.ROS_DOMAIN_ID;
  node.odom_topic = in_namespace(settings.ODOM_TOPIC, ns);
  node.battery_topic = in_namespace(settings.BATTERY_TOPIC, ns);
  node.camera_topic = in_namespace(settings.CAMERA_TOPIC, ns);
  node.camera_raw_topic = in_namespace(settings.CAMERA_RAW_TOPIC, ns);
  node.cmd_vel_topic = in_namespace(settings.CMD_VEL_TOPIC, ns);
  node.max_camera_bytes = settings.MAX_CAMERA_BYTES;
  node.localhost_only = settings.ROS_LOCALHOST_ONLY;
  node.discovery_range = settings.ROS_AUTOMATIC_DISCOVERY_RANGE;
  node.static_peers = settings.ROS_STATIC_PEERS;
  node.node_name = settings.ROS_NODE_NAME;
  node.node_namespace = ns;
  node.gid_size = ros2_node::gid_size_for(settings.ROS_DISTRO);
  node.cmd_vel_stamped = settings.CMD_VEL_STAMPED;
  node.cmd_vel_frame_id = settings.CMD_VEL_FRAME_ID;
  node.odom_qos = settings.ODOM_QOS;
  node.battery_qos = settings.BATTERY_QOS;
  node.camera_qos = settings.CAMERA_QOS;
  node.cmd_vel_qos = settings.CMD_VEL_QOS;
  return node;
}

}  // namespace halvane_ros2_bridge
