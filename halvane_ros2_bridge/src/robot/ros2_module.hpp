#pragma once

#include <stop_token>

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"

// The ROS 2 node lives in a module of its own (libhalvane_bridge_ros2.so, beside the skills
// plugin), opened when the spin thread starts: a bridge that simulates its robot then keeps
// DDS (Cyclone, and the OpenSSL it links) and the JPEG encoder out of memory.
namespace halvane_ros2_bridge::ros2_node {

struct Ros2Module {
  // The build the module comes from; a module of another build is refused.
  const char* build;
  // The spin thread's body once the module is open (_ros2_spin_thread says what it does).
  void (*spin)(std::stop_token stop, const NodeOptions& options, SharedState& state);
};

// The module's one entry point, looked up by this name; it returns its Ros2Module.
inline constexpr const char* ros2_module_entry = "halvane_bridge_ros2_module";
extern "C" const void* halvane_bridge_ros2_module();

}  // namespace halvane_ros2_bridge::ros2_node
