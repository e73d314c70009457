/*
 * Splits a WebSocket URL into the parts a connection needs, and builds the URL of one device from
 * a base URL. Parsing first rejects characters that are barred anywhere in the URL, then settles
 * the scheme, fragment and authority, and last fills in port and target. The port comes after the
 * scheme because its default depends on it. The functions share no state, only the small character
 * tests at the top; parsing reports bad input by throwing, while the device path test answers
 * false.
 */
#include "transport/websocket_url.hpp"

#include "base/ascii.hpp"
#include "base/url.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>

// The URL may carry secrets (a device id, a token in the query), so no error repeats it.
namespace halvane_ros2_bridge::transport {
namespace {

[[noreturn]] void invalid(const char* what) { throw std::invalid_argument(what); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 reg-name: unreserved, sub-delims and percent escapes.
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Would break the request line or let a header be injected.
bool is_space_or_control(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and count as controls without this
  // cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f;
}

// ".", "..", or either with its dots escaped (RFC 3986 takes %2E for ".").
bool is_dot_segment(std::string_view segment) {
  std::size_t dots = 0;
  // Each pass consumes one dot, plain or escaped, so "%2e." counts two and matches, while "..."
  // counts three and an empty segment none; neither of those matches.
  for (std::size_t i = 0; i < segment.size(); ++dots) {
    if (segment[i] == '.') {
      i += 1;
    } else if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      i += 3;
    } else {
      return false;
    }
  }
  return dots == 1 || dots == 2;
}

std::string parse_port(std::string_view text, bool secure) {
  if (text.empty()) return secure ? "443" : "80";
  for (char c : text) {
    if (!is_digit(c)) invalid("port is not a number");
  }
  const std::size_t first = text.find_first_not_of('0');
  // Leading zeros don't count towards the length: "00080" has two digits left and gives "80". A
  // port of only zeros has no first digit and is refused here. Five digits at most keep the sum
  // below within 99999, so it cannot overflow.
  if (first == std::string_view::npos || text.size() - first > 5) invalid("port is out of range (1-65535)");
  unsigned long value = 0;
  for (char c : text.substr(first)) value = value * 10 + static_cast<unsigned long>(c - '0');
  if (value > 65535) invalid("port is out of range (1-65535)");
  return std::to_string(value);
}

}  // namespace

WebSocketUrl parse_websocket_url(std::string_view url) {
  // This is the only check on the characters of path and query, which are copied into the target
  // as they stand.
  for (char c : url) {
    if (is_space_or_control(c)) invalid("URL contains a space or a control character");
  }
  const base::UrlParts parts = base::split_url(url);
  if (!parts.scheme) invalid("URL must start with ws:// or wss://");

  WebSocketUrl result;
  if (base::equal_ignoring_case(*parts.scheme, "wss")) {
    result.secure = true;
  } else if (!base::equal_ignoring_case(*parts.scheme, "ws")) {
    invalid("URL scheme must be ws or wss");
  }

  if (parts.fragment) invalid("URL must not contain a fragment");
  const std::string_view authority = *parts.authority;
  if (authority.find('@') != std::string_view::npos) invalid("URL must not contain user information");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) invalid("IPv6 address is missing its closing bracket");
    // For "[::1]:8080" the bracket closes at 4, so the host is the three characters "::1" and the
    // rest is ":8080".
    host = authority.substr(1, close - 1);
    if (host.empty()) invalid("host is missing");
    for (char c : host) {
      if (!is_hex(c) && c != ':' && c != '.' && c != '%') invalid("IPv6 address in brackets is malformed");
    }
    // What follows a "%" is a zone, the resolver's to read.
    if (!base::is_ipv6_address(host.substr(0, host.find('%')))) invalid("IPv6 address in brackets is malformed");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') invalid("unexpected text after the IPv6 address");
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      invalid("an IPv6 address must be in brackets");
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
    if (host.empty()) invalid("host is missing");
    for (char c : host) {
      if (!is_host_char(c)) invalid("host contains a character that is not allowed");
    }
  }

  result.host = std::string(host);
  result.port = parse_port(port, result.secure);
  result.target = parts.path.empty() ? "/" : std::string(parts.path);
  if (parts.query) {
    result.target += '?';
    result.target += *parts.query;
  }
  return result;
}

bool is_device_path(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (is_space_or_control(c) || c == '?' || c == '#') return false;
  }
  // The bound includes the size itself, so the empty segment after a trailing "/" is visited too;
  // stepping past the last segment then ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (is_dot_segment(text.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string endpoint_url(std::string_view base_url, std::string_view device_id) {
  std::string tail = "/ws/";
  tail += device_id;
  const auto parsed = base::parse_uri(base_url);
  if (!parsed || !parsed->authority || !is_device_path(device_id)) return std::string(base_url) + tail;
  // Spliced into the text where the parsed path ends (Boost's url::set_encoded_path would turn
  // the doubled slash into "/.//").
  const std::string_view path = parsed->path;
  const auto path_end = static_cast<std::size_t>(path.data() - base_url.data()) + path.size();
  return std::string(base_url.substr(0, path_end)) + tail + std::string(base_url.substr(path_end));
}

}  // namespace halvane_ros2_bridge::transport
