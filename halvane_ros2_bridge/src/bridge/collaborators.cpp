#include "halvane_ros2_bridge/bridge/collaborators.hpp"

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"

namespace halvane_ros2_bridge {

std::shared_ptr<const Collaborators> Collaborators::bind(const std::string& skills_library) {
  auto bound = std::make_shared<Collaborators>();
  bound->spin_thread = ros2_node::_ros2_spin_thread;
  bound->get_ros2_data = sensors::get_ros2_data;
  bound->get_sim_data = sensors::get_sim_data;
  bound->skills = load_skills(skills_library.empty() ? default_skills_library() : skills_library);
  return bound;
}

}  // namespace halvane_ros2_bridge
