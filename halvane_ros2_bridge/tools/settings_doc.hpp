#pragma once

#include <string>
#include <string_view>

// The settings table (settings_table()) as the documents show it, for the README today and
// for whatever else is generated from it.
namespace halvane_ros2_bridge::tools {

// The README's table of settings in Markdown: its header, its rule and a row per setting,
// each line ending in "\n".
std::string settings_markdown();

// The README's current table of settings: the lines from its header ("| Variable | Default
// | Meaning |") to the last row after it. Throws std::runtime_error when it has none.
std::string_view settings_table_in(std::string_view readme);

// `readme` with that table replaced by settings_markdown().
std::string with_settings_table(std::string_view readme);

}  // namespace halvane_ros2_bridge::tools
