#include "bridge/proxy_choice.hpp"

#include <stdexcept>

#include "transport/joined_text.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

ProxyChoice choose_proxy(const Settings& settings, std::string_view endpoint_url) {
  transport::WebSocketUrl gateway;
  try {
    gateway = transport::parse_websocket_url(endpoint_url);
  } catch (const std::invalid_argument&) {
    return {};
  }
  const std::string& text = gateway.secure ? settings.HTTPS_PROXY : settings.HTTP_PROXY;
  if (text.empty()) return {};
  ProxyChoice choice;
  try {
    choice.proxy = transport::parse_proxy_url(text);
  } catch (const std::invalid_argument& e) {
    throw SettingError(
        {transport::joined({"setting ", gateway.secure ? "HTTPS_PROXY" : "HTTP_PROXY", ": ", e.what()})});
  }
  const std::string proxy = transport::describe_proxy(*choice.proxy);
  if (transport::no_proxy_matches(settings.NO_PROXY, gateway.host)) {
    choice.proxy.reset();
    choice.line = transport::joined({"Not using proxy ", proxy, " for ", gateway.host, ": NO_PROXY names it"});
  } else {
    choice.line = transport::joined({"Using proxy ", proxy, " for ", gateway.secure ? "wss://" : "ws://"});
  }
  return choice;
}

}  // namespace halvane_ros2_bridge
