#pragma once

#include <string>
#include <string_view>

namespace halvane_ros2_bridge::transport {

// The parts of a ws:// or wss:// URL. Throws std::invalid_argument naming what is wrong
// (never repeating the URL, which may carry credentials).
struct WebSocketUrl {
  bool secure = false;
  std::string host;  // without brackets for IPv6 literals
  std::string port;  // "80"/"443" when absent
  std::string target;  // path and query, "/" when absent
};
WebSocketUrl parse_websocket_url(std::string_view url);

}  // namespace halvane_ros2_bridge::transport
