#pragma once

#include <string>
#include <string_view>

namespace halvane_ros2_bridge::transport {

// The parts of a ws:// or wss:// URL. Throws std::invalid_argument naming what is wrong
// (never repeating the URL, which may carry credentials).
struct WebSocketUrl {
  bool secure = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // "80"/"443" when absent
  std::string target;  // path and query, "/" when absent
};
WebSocketUrl parse_websocket_url(std::string_view url);

// Whether `text` can stand unescaped after "/ws/" in the endpoint's path, as a device id
// does: not empty, nothing a request line cannot carry (space, control) or that would end
// the path ("?", "#"), and no "." or ".." segment (also as %2E), which a server or proxy may
// resolve to another path. "/" may stand in it.
bool is_device_path(std::string_view text) noexcept;

// The device endpoint: "/ws/" and the device id appended to the base URL's path, before any
// query, nothing else escaped or normalised (a base ending in "/" gives "//ws/"). A base
// that is no URL with a host, or an id that is no device path, is joined as text, to fail
// as it stands when the connection is opened.
std::string endpoint_url(std::string_view base_url, std::string_view device_id);

}  // namespace halvane_ros2_bridge::transport
