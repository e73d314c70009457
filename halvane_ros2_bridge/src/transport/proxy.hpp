#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transport/websocket_url.hpp"

// HTTP proxies, reached with CONNECT: the WebSocket (and TLS to the Gateway) runs inside the
// tunnel. The settings are read as curl reads them (the bridge's settings table says how).
namespace halvane_ros2_bridge::transport {

struct ProxyUrl {
  std::string host;                 // without brackets for an IPv6 address
  std::string port;                 // 1080 when the URL names none, as for curl
  std::optional<std::string> user;  // percent-decoded; nullopt: the URL has no user information
  std::string password;             // percent-decoded
};

// [http://][user[:password]@]host[:port][/], as curl takes a proxy (no scheme: http://).
// Throws std::invalid_argument saying what is wrong, never repeating the text, which may
// hold a password.
ProxyUrl parse_proxy_url(std::string_view text);

// How a log line shows the proxy: "http://***@proxy.example:3128", the user information
// masked whole.
std::string describe_proxy(const ProxyUrl& proxy);

// Whether the NO_PROXY list exempts `host` (a host as WebSocketUrl holds it), as curl
// matches it: entries separated by commas (blanks around them ignored); "*" exempts every
// host; a host name matches an entry that is the name itself or a domain it lies in ("a.b"
// and ".a.b" both match "a.b" and "x.a.b", not "xa.b"), in any case, a final dot ignored; an
// IP address matches an entry that is the same address (IPv6 with or without brackets) or a
// network in CIDR notation ("10.0.0.0/8"). Names are not resolved: a name never matches an
// address entry, nor an address a name; "localhost" and loopback addresses are exempt only
// when listed.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The request that opens a tunnel to the Gateway: "CONNECT host:port HTTP/1.1", its Host
// header, and Proxy-Authorization (Basic) when the proxy's URL has user information.
std::string connect_request(const ProxyUrl& proxy, const WebSocketUrl& gateway);

}  // namespace halvane_ros2_bridge::transport
