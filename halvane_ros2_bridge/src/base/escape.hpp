#pragma once

#include <string>
#include <string_view>

// What a log line quotes, escaped so that it can neither split a line nor forge one, nor make
// a terminal or a viewer show it as other than it is (halvane_ros2_bridge/base/log.hpp:
// escape_control_characters, first_characters).
namespace halvane_ros2_bridge::base {

// escape_control_characters(text) at the end of `out`, where the logger builds its lines.
void append_escaped(std::string& out, std::string_view text);

}  // namespace halvane_ros2_bridge::base
