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

// Whether `text` can stand unescaped as one segment of a URL path: not empty, RFC 3986
// pchar only (a "%" only as a %XX escape), so no "/", "?", "#", space or control.
bool is_path_segment(std::string_view text) noexcept;

// The device endpoint: "/ws/" and the device id appended to the base URL's path, before any
// query, nothing else escaped or normalised (a base ending in "/" gives "//ws/"). A base
// that is no URL with a host, or an id that is no path segment, is joined as text, to fail
// as it stands when the connection is opened.
std::string endpoint_url(std::string_view base_url, std::string_view device_id);

}  // namespace halvane_ros2_bridge::transport
