#pragma once

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "halvane_ros2_bridge/base/log.hpp"

namespace halvane_ros2_bridge::detail {

// An INFO line of `prefix` and `text`, put together on the stack when short: for the lines
// written for every message and every command.
inline void log_info_joined(Logger& log, std::string_view prefix, std::string_view text) {
  std::array<char, 512> line;  // a received message's first 120 characters, 4 bytes each at most, fit
  if (prefix.size() + text.size() > line.size()) {
    log.info(std::string(prefix) + std::string(text));
    return;
  }
  std::memcpy(line.data(), prefix.data(), prefix.size());
  std::memcpy(line.data() + prefix.size(), text.data(), text.size());
  log.info({line.data(), prefix.size() + text.size()});
}

}  // namespace halvane_ros2_bridge::detail
