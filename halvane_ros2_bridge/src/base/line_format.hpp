#pragma once

#include <string>

#include "halvane_ros2_bridge/base/log.hpp"

// How a log line starts: its time (or, for journald, its priority) and its level.
namespace halvane_ros2_bridge::base {

// "2026-12-18T14:30:00.123Z INFO " or, in the journal's form, "<6>INFO ", at the end of `out`.
void append_line_start(std::string& out, LineForm form, LogLevel level);

// "2026-12-18T14:30:00.123Z" for now, at the end of `out`.
void append_utc_timestamp(std::string& out);

}  // namespace halvane_ros2_bridge::base
