#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {

// The skills' four operations. Either all four are present or none is (a plugin that
// cannot be opened, or lacks any of them, gives none).
struct Skills {
  std::function<boost::asio::awaitable<boost::json::value>(boost::json::object& message)> handle_command;
  std::function<bool()> _should_capture_keyframe;
  std::function<void()> _capture_keyframe;
  std::function<boost::asio::awaitable<void>()> _maybe_upload_keyframe_batch;

  bool present() const noexcept { return static_cast<bool>(handle_command); }
};

// A plugin whose own set-up failed: a start-up failure, unlike a missing plugin.
class SkillsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the plugin at `path` with the load rules above. Throws SkillsSetupError when the
// plugin's set-up throws; a missing file, a missing dependency or a missing symbol give
// absent skills without a word. The library stays loaded for the life of the process.
Skills load_skills(const std::string& path);

// Everything the bridge calls on the robot side, bound once.
struct Collaborators {
  std::function<void()> _ros2_spin_thread;
  std::function<boost::json::value()> get_ros2_data;
  std::function<boost::json::value(std::int64_t tick)> get_sim_data;
  Skills skills;

  // The process's own: ros2_node, sensors, and the plugin named by SKILLS_LIBRARY (by
  // default the one built beside the executable). Bound on first use.
  static std::shared_ptr<const Collaborators> bound();
};

// The default plugin path: ../lib/libhalvane_ros2_skills.so next to the running executable.
std::string default_skills_library();

}  // namespace halvane_ros2_bridge
