// The CONNECT request; compiled into the library and the TLS module, which both open tunnels.
#include <string>

#include <boost/beast/core/detail/base64.hpp>

#include "transport/proxy.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

std::string base64(const std::string& bytes) {
  namespace base64 = boost::beast::detail::base64;
  std::string text(base64::encoded_size(bytes.size()), '\0');
  text.resize(base64::encode(text.data(), bytes.data(), bytes.size()));
  return text;
}

}  // namespace

std::string connect_request(const ProxyUrl& proxy, const WebSocketUrl& gateway) {
  // Always with the port: the proxy has no scheme to take a default from.
  const std::string authority =
      (gateway.host.find(':') != std::string::npos ? "[" + gateway.host + "]" : gateway.host) + ":" + gateway.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.user) request += "Proxy-Authorization: Basic " + base64(*proxy.user + ":" + proxy.password) + "\r\n";
  return request + "\r\n";
}

}  // namespace halvane_ros2_bridge::transport
