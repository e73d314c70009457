// The proxy settings read: the proxy's URL and the NO_PROXY list. The library's alone (the
// TLS module gets a ProxyUrl made here), so the URL parser stays out of the module.
#include "transport/proxy.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "transport/joined_text.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

namespace ip = boost::asio::ip;

// Takes a fixed text, so callers have no way to build a message from the URL they were given.
[[noreturn]] void invalid(const char* why) { throw std::invalid_argument(why); }

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // A first non-blank exists here, so the search from the end finds one too and the length is at
  // least 1.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Takes off one dot at most: "a.b.." keeps its first.
std::string_view without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string_view without_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

// nullopt is how the callers tell a name from an address; the error_code overload keeps a name
// from throwing.
std::optional<ip::address> address_of(std::string_view text) {
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// An entry "address" or "address/bits" against an address; an entry that is neither never
// matches, as for curl.
bool address_matches(std::string_view entry, const ip::address& host) {
  const std::size_t slash = entry.find('/');
  const auto network_address = address_of(without_brackets(entry.substr(0, slash)));
  // The families must agree before to_v4() and to_v6() below, which throw on an address of the
  // other one.
  if (!network_address || network_address->is_v4() != host.is_v4()) return false;
  if (slash == std::string_view::npos) return *network_address == host;
  const std::string_view bits_text = entry.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size()) return false;
  if (host.is_v4()) {
    // Checked before the network is made, since its constructor throws on a longer prefix.
    if (bits > 32) return false;
    const ip::network_v4 network(network_address->to_v4(), static_cast<unsigned short>(bits));
    return ip::network_v4(host.to_v4(), static_cast<unsigned short>(bits)).network() == network.network();
  }
  if (bits > 128) return false;
  const ip::network_v6 network(network_address->to_v6(), static_cast<unsigned short>(bits));
  return ip::network_v6(host.to_v6(), static_cast<unsigned short>(bits)).network() == network.network();
}

// "a.b" and ".a.b" both stand for the name a.b and every name below it.
bool name_matches(std::string_view entry, std::string_view host) {
  if (entry.starts_with('.')) entry.remove_prefix(1);
  entry = without_final_dot(entry);
  host = without_final_dot(host);
  // An entry of dots alone, such as ".", is empty by now and names no domain.
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return base::equal_ignoring_case(host, entry);
  // The size test comes first, or the subtraction would wrap. For host "x.a.b" and entry "a.b",
  // index 5 - 3 - 1 = 1 is the dot; for "xa.b", index 0 is "x", so no match.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         base::equal_ignoring_case(host.substr(host.size() - entry.size()), entry);
}

std::string proxy_port(std::string_view text) {
  if (text.empty()) return "1080";
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    invalid("the proxy's port must be a number from 1 to 65535");
  // Written anew from the number, so "0080" becomes "80".
  return std::to_string(value);
}

}  // namespace

ProxyUrl parse_proxy_url(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, a byte from 0x80 up would be negative and pass
    // for a control character.
    if (byte <= 0x20 || byte == 0x7f) invalid("the proxy's URL holds a space or a control character");
  }
  // curl takes a proxy without a scheme for http://.
  const std::string url =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  const auto parsed = base::parse_uri(url);
  // Boost.URL 1.81 takes "host:80x" for port 80 and the path "x".
  if (!parsed || !parsed->authority || (!parsed->path.empty() && parsed->path.front() != '/')) {
    invalid("not a URL: expected http://[user:password@]host[:port]");
  }
  if (!base::equal_ignoring_case(*parsed->scheme, "http")) invalid("only http:// proxies are supported");
  if (!parsed->path.empty() && parsed->path != "/") invalid("the proxy's URL must not have a path");
  if (parsed->query || parsed->fragment) invalid("the proxy's URL must not have a query or a fragment");
  // A URI's authority is one.
  const base::Authority authority = *base::parse_authority(*parsed->authority);

  ProxyUrl proxy;
  switch (authority.host_kind) {
    case base::HostKind::name:
      // The host is kept as written, not decoded as the user and password are, so an escape would
      // stay in the name literally.
      if (authority.host.find('%') != std::string_view::npos)
        invalid("the proxy's host name must not hold percent escapes");
      proxy.host = std::string(authority.host);
      break;
    case base::HostKind::ipv4:
    case base::HostKind::ipv6:
      proxy.host = std::string(authority.host);
      break;
    default:
      break;
  }
  // Catches an empty name, and also the host kinds that the switch leaves without a host.
  if (proxy.host.empty()) invalid("the proxy's host is missing");
  // "host" and "host:" both arrive as an empty text and get the default port.
  proxy.port = proxy_port(authority.port.value_or(""));
  if (authority.user) {
    // Decoded only after the authority was split, so "%40" in a password becomes "@" without
    // moving where the host starts.
    proxy.user = base::percent_decoded(*authority.user);
    proxy.password = base::percent_decoded(authority.password.value_or(""));
  }
  return proxy;
}

std::string describe_proxy(const ProxyUrl& proxy) {
  // The host is held without brackets, so a colon in it marks an IPv6 address, which needs them
  // back before a port.
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return joined({"http://", proxy.user ? "***@" : "", v6 ? "[" : "", proxy.host, v6 ? "]:" : ":", proxy.port});
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  // Parsed once: the form of the host picks the matcher for every entry.
  const auto address = address_of(host);
  for (std::string_view rest = no_proxy;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    // Only an entry that is "*" alone is a wildcard; in "*.a.b" the star is compared as a plain
    // character.
    if (entry == "*") return true;
    if (!entry.empty() && (address ? address_matches(entry, *address) : name_matches(entry, host))) return true;
    // Tested after the entry, so the last one, which no comma follows, is still compared; an empty
    // list ends here on the first pass.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace halvane_ros2_bridge::transport
