/*
 * Declares the sample plugin to the bridge: a constant table holds its name, its command types
 * with their flags, and a function that creates the plugin for a host. The accessors below hand
 * out views of this static data.
 */
#include "halvane_ros2_skills/sample_skills.hpp"

#include <array>

namespace halvane_ros2_skills {

namespace {

namespace skills = halvane_ros2_bridge::skills;

constexpr auto command_types = std::to_array<skills::CommandSpec>({
    {.type = "ECHO"},
    {.type = "WAIT"},
    {.type = "MOVE", .background = true, .drives_robot = true},
    {.type = "TURN", .background = true, .drives_robot = true},
    {.type = "FAIL"},
    {.type = "NOOP"},
    {.type = "GO_TO_LOCATION", .background = true},
    {.type = "CAMERA_STREAM_START"},
    {.type = "CAMERA_STREAM_STOP"},
    {.type = "KEYFRAME_START", .background = true},
    {.type = "KEYFRAME_STOP", .background = true},
    // Inline: its answer comes once every motion has been told to stop.
    {.type = "STOP"},
});

// The plugin is given a reference to the host, and the caller owns the object returned.
std::unique_ptr<skills::Plugin> create(skills::Host& host) { return std::make_unique<SampleSkills>(host); }

// The table is constant, and so is the array its commands come from.
constexpr skills::PluginTable table{.name = "halvane_ros2_skills", .commands = command_types, .create = create};

}  // namespace

std::span<const skills::CommandSpec> sample_commands() { return command_types; }

const skills::PluginTable& sample_plugin_table() { return table; }

}  // namespace halvane_ros2_skills
