#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {

// The skills' four operations (the commands' handler and the keyframe hooks). Either all
// four are present or none is (no plugin).
struct Skills {
  std::function<boost::asio::awaitable<boost::json::value>(boost::json::object& message)> handle_command;
  std::function<bool()> should_capture_keyframe;
  std::function<void()> capture_keyframe;
  std::function<boost::asio::awaitable<void>()> maybe_upload_keyframe_batch;

  bool present() const noexcept { return static_cast<bool>(handle_command); }
};

// A plugin whose own set-up failed: a start-up failure, unlike a missing plugin.
class SkillsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A plugin that exists but cannot be used: the loader refused it (another architecture, a
// missing dependency, not a shared library) or it lacks one of the four exports. what() names
// the path and the loader's reason.
class SkillsLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the plugin at `path` (exports in skills_api.hpp) with the rules above, and runs its
// set-up when this process opens it for the first time. No plugin, without failing: an empty
// path, silently, or a file that does not exist, with one warning line. Throws
// SkillsLoadError for a plugin that cannot be used, SkillsSetupError when its set-up
// throws. The library stays loaded for the life of the process.
Skills load_skills(const std::string& path);

// The default plugin path: halvane_ros2_bridge/libhalvane_ros2_skills.so in the library
// directory as seen from the running executable's (../lib/<triplet>/ on Debian), where the
// sample plugin is built and installed.
std::string default_skills_library();

}  // namespace halvane_ros2_bridge
