#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "transport/proxy.hpp"

namespace halvane_ros2_bridge {

// The proxy to reach the Gateway through, as curl would choose it: HTTP_PROXY for ws://,
// HTTPS_PROXY for wss://, none for a host that NO_PROXY exempts.
struct ProxyChoice {
  std::optional<transport::ProxyUrl> proxy;
  // What the start of a run says of it ("Using proxy http://***@host:port for wss://");
  // empty when no proxy is set for the scheme.
  std::string line;
};

// For the endpoint `endpoint_url`; none when it is no URL (connecting says what is wrong).
// Throws SettingError for a proxy setting that is no proxy's URL.
ProxyChoice choose_proxy(const Settings& settings, std::string_view endpoint_url);

}  // namespace halvane_ros2_bridge
