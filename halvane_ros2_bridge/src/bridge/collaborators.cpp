#include "halvane_ros2_bridge/bridge/collaborators.hpp"

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"

namespace halvane_ros2_bridge {

std::shared_ptr<const Collaborators> Collaborators::bind(const std::string& skills_library,
                                                        const ros2_node::NodeOptions& node, Logger& log) {
  auto bound = std::make_shared<Collaborators>();
  bound->spin_thread = [node](std::stop_token stop, std::shared_ptr<SharedState> state) {
    ros2_node::_ros2_spin_thread(stop, node, std::move(state));
  };
  bound->get_ros2_data = sensors::get_ros2_data;
  bound->get_sim_data = sensors::get_sim_data;
  bound->skills = load_skills(skills_library.empty() ? default_skills_library() : skills_library, log,
                              &bound->skills_problems);
  check_command_types(bound->skills);
  return bound;
}

ros2_node::NodeOptions node_options(const Settings& settings) {
  ros2_node::NodeOptions node;
  node.domain_id = settings.ROS_DOMAIN_ID;
  node.odom_topic = settings.ODOM_TOPIC;
  node.battery_topic = settings.BATTERY_TOPIC;
  node.camera_topic = settings.CAMERA_TOPIC;
  node.camera_raw_topic = settings.CAMERA_RAW_TOPIC;
  node.cmd_vel_topic = settings.CMD_VEL_TOPIC;
  node.max_camera_bytes = settings.MAX_CAMERA_BYTES;
  return node;
}

}  // namespace halvane_ros2_bridge
