#pragma once

#include <optional>
#include <string>
#include <string_view>

// URLs taken apart, in one place: the WebSocket endpoint, what the log shows of a URL, the
// test Gateway's request targets, the proxy settings. Where RFC 3986's grammar decides (a whole URI, an
// authority, an IPv6 address) Boost.URL reads it. Every part is a view into the text given,
// as written: nothing decoded.
namespace halvane_ros2_bridge::base {

struct UrlParts {
  std::optional<std::string_view> scheme;     // without "://"
  std::optional<std::string_view> authority;  // [userinfo "@"] host [":" port]
  std::string_view path;
  std::optional<std::string_view> query;     // without "?"
  std::optional<std::string_view> fragment;  // without "#"
};

// Any text, split where a URL's parts meet: "scheme://authority" when the text has a "://"
// before any "?" or "#" (the authority up to the next "/", "?" or "#"), then the path up to
// "?" or "#", the query up to "#", the fragment. Nothing is checked: the bridge's endpoint
// carries its device id as it stands (UTF-8, say), which no URI may, and a log line shows
// whatever it is given.
UrlParts split_url(std::string_view text) noexcept;

// An authority as split_url gives it, its user information (up to the last "@") apart: the
// user up to its first ":", then the password. Nothing is checked.
struct UserinfoParts {
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  std::string_view host_and_port;
};
UserinfoParts split_userinfo(std::string_view authority) noexcept;

// A request target of HTTP in origin form: the path up to the first "?", then the query. A
// path may start with "//" (a base URL ending in "/" gives the endpoint "//ws/<id>"). Inline:
// the test Gateway, built alone against the installed library, has our headers, not base/.
inline UrlParts split_request_target(std::string_view target) noexcept {
  UrlParts parts;
  const std::size_t path_end = target.find('?');
  parts.path = target.substr(0, path_end);
  if (path_end != std::string_view::npos) parts.query = target.substr(path_end + 1);
  return parts;
}

// A URI as RFC 3986 has it; nullopt for any other text.
std::optional<UrlParts> parse_uri(std::string_view text) noexcept;

enum class HostKind { name, ipv4, ipv6, ipv_future };

struct Authority {
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  HostKind host_kind = HostKind::name;
  std::string_view host;                 // an IP literal without its brackets; a name may be empty
  std::optional<std::string_view> port;  // digits, perhaps none
};

// An authority as RFC 3986 has it ([userinfo "@"] host [":" port]); nullopt for any other
// text.
std::optional<Authority> parse_authority(std::string_view text) noexcept;

// `text` with its percent escapes decoded; text with a "%" that starts no escape, as it stands.
std::string percent_decoded(std::string_view text);

// An IPv6 address as RFC 3986 writes one between brackets (without them).
bool is_ipv6_address(std::string_view text) noexcept;

}  // namespace halvane_ros2_bridge::base
