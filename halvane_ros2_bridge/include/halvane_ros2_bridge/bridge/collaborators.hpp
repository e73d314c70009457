#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_ros2_bridge/bridge/skills_loader.hpp"
#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_ros2_bridge {

// Everything the bridge calls on the robot side, bound when a bridge is built.
struct Collaborators {
  // Runs on a thread of its own until asked to stop (ros2_node::_ros2_spin_thread), on the
  // bridge's state, which it holds for as long as it runs.
  std::function<void(std::stop_token, std::shared_ptr<SharedState>)> spin_thread;
  std::function<boost::json::value(const SharedState&)> get_ros2_data;
  std::function<boost::json::value(std::int64_t tick)> get_sim_data;
  // In SKILLS_LIBRARY's order; no two declare one command type.
  std::vector<SkillsPlugin> skills;
  // Each plugin left out, as logged (for the service manager's status line).
  std::vector<std::string> skills_problems;

  // The process's own: ros2_node on `node`'s domain and topics, sensors, and the skills
  // plugins that `skills_library` names (SKILLS_LIBRARY; empty: the one built beside the
  // executable), logged to `log`. Throws SettingError for two plugins that declare one
  // command type.
  static std::shared_ptr<const Collaborators> bind(const std::string& skills_library,
                                                   const ros2_node::NodeOptions& node, Logger& log);
};

// The ROS 2 node's part of the settings.
ros2_node::NodeOptions node_options(const Settings& settings);

}  // namespace halvane_ros2_bridge
