// The CONNECT request; compiled into the library and the TLS module, which both open tunnels.
#include <string>

#include <boost/beast/core/detail/base64.hpp>

#include "transport/joined_text.hpp"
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
  const bool v6 = gateway.host.find(':') != std::string::npos;
  const std::string authority = joined({v6 ? "[" : "", gateway.host, v6 ? "]:" : ":", gateway.port});
  std::string request = joined({"CONNECT ", authority, " HTTP/1.1\r\nHost: ", authority, "\r\n"});
  if (proxy.user) {
    request += joined({"Proxy-Authorization: Basic ", base64(joined({*proxy.user, ":", proxy.password})), "\r\n"});
  }
  request += "\r\n";
  return request;
}

}  // namespace halvane_ros2_bridge::transport
