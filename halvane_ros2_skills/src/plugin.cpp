// The sample plugin's entry point, which the bridge looks up when it opens the plugin.
#include "halvane_ros2_skills/sample_skills.hpp"

HALVANE_DEFINE_SKILLS_PLUGIN(halvane_ros2_skills::sample_plugin_table())
