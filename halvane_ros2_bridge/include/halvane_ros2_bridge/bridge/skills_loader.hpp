#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_bridge/skills/plugin.hpp"

namespace halvane_ros2_bridge {

// One skills plugin as a bridge uses it: opened from a library, or given by an embedding
// process (then `path` is empty).
struct SkillsPlugin {
  std::string name;
  std::string path;
  std::string build;  // the release of the headers it was built against, when known
  std::vector<skills::CommandSpec> commands;
  std::function<std::unique_ptr<skills::Plugin>(skills::Host& host)> create;

  // The plugin that `table` describes (its command types copied; the texts stay the
  // table's, which must outlive the plugin).
  static SkillsPlugin from_table(const skills::PluginTable& table, std::string path = {});
};

// A plugin that exists but cannot be used: the loader refused it (another architecture, a
// missing dependency, not a shared library), it lacks the entry point, or it is for another
// skills API. what() names the path and the reason.
class SkillsLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the plugin at `path` and takes its table. Throws SkillsLoadError. The library stays
// loaded for the life of the process: code of it may run as long as anything refers to it.
SkillsPlugin load_skills_plugin(const std::string& path);

// The plugins that SKILLS_LIBRARY names, `paths` colon-separated (empty entries ignored), in
// that order. A path that does not exist is left out with a warning; a plugin that cannot
// be used with an error line naming its path and the reason, which `problems` also gets.
std::vector<SkillsPlugin> load_skills(std::string_view paths, Logger& log,
                                      std::vector<std::string>* problems = nullptr);

// Throws SettingError (of SKILLS_LIBRARY) when two plugins declare one command type, naming
// both and the type.
void check_command_types(const std::vector<SkillsPlugin>& plugins);

// The default plugin path: halvane_ros2_bridge/libhalvane_ros2_skills.so in the library
// directory as seen from the running executable's (../lib/<triplet>/ on Debian), where the
// sample plugin is built and installed.
std::string default_skills_library();

}  // namespace halvane_ros2_bridge
