#pragma once

#include <string>
#include <string_view>
#include <vector>

// The settings table (settings_table()) as the documents show it: the README's table and
// the manual page.
namespace halvane_ros2_bridge::tools {

// The README's table of settings in Markdown: its header, its rule and a row per setting,
// each line ending in "\n".
std::string settings_markdown();

// The README's current table of settings: the lines from its header ("| Variable | Default
// | Meaning |") to the last row after it. Throws std::runtime_error when it has none.
std::string_view settings_table_in(std::string_view readme);

// `readme` with that table replaced by settings_markdown().
std::string with_settings_table(std::string_view readme);

// What the manual page says besides the table, from the build that makes it.
struct ManualFacts {
  std::string_view version;     // "0.1.0"
  std::string_view date;        // of the changelog's newest entry, "2027-01-04"
  std::string_view plugin_dir;  // where the package puts the plugin and the modules
};

// halvane-bridge(8) in roff with the man macros; its ENVIRONMENT is the table.
std::string manual_page(const ManualFacts& facts);

// A text of the table (Markdown: `code` spans) as roff text lines: code in bold, typed as
// it stands (\-, \(aq); backslashes escaped, characters beyond ASCII named (\[u00E9]),
// and no line that starts with a control character.
std::string roff_text(std::string_view markdown);

// What is wrong with a settings file in the packaged form (packaging/bridge.env): each
// setting of the table once, with a line of explanation above it, either commented out
// with its default ("#INTERVAL=0.5", "#GATEWAY_CA_FILE=") or set to a value the bridge
// takes ("LOG_LEVEL=WARNING"; empty leaves it unset). No other settings, no API key.
// One text per fault, naming its line; empty when there is none.
std::vector<std::string> settings_file_problems(std::string_view text);

}  // namespace halvane_ros2_bridge::tools
