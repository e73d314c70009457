// The proxy settings read: the proxy's URL and the NO_PROXY list. The library's alone (the
// TLS module gets a ProxyUrl made here), so Boost.URL stays out of the module.
#include "transport/proxy.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include "transport/joined_text.hpp"

namespace halvane_ros2_bridge::transport {

namespace {

namespace ip = boost::asio::ip;

[[noreturn]] void invalid(const char* why) { throw std::invalid_argument(why); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view without_final_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

std::string_view without_brackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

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
  if (!network_address || network_address->is_v4() != host.is_v4()) return false;
  if (slash == std::string_view::npos) return *network_address == host;
  const std::string_view bits_text = entry.substr(slash + 1);
  unsigned bits = 0;
  const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (ec != std::errc() || end != bits_text.data() + bits_text.size()) return false;
  if (host.is_v4()) {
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
  if (entry.empty()) return false;
  if (host.size() == entry.size()) return equal_ignoring_case(host, entry);
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         equal_ignoring_case(host.substr(host.size() - entry.size()), entry);
}

std::string proxy_port(std::string_view text) {
  if (text.empty()) return "1080";
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    invalid("the proxy's port must be a number from 1 to 65535");
  return std::to_string(value);
}

}  // namespace

ProxyUrl parse_proxy_url(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) invalid("the proxy's URL holds a space or a control character");
  }
  // curl takes a proxy without a scheme for http://.
  const std::string url = text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  const auto parsed = boost::urls::parse_uri(url);
  // Boost.URL 1.81 takes "host:80x" for port 80 and the path "x".
  if (!parsed || !parsed->has_authority() || (!parsed->encoded_path().empty() && parsed->encoded_path().front() != '/')) {
    invalid("not a URL: expected http://[user:password@]host[:port]");
  }
  if (!equal_ignoring_case(parsed->scheme(), "http")) invalid("only http:// proxies are supported");
  if (!parsed->encoded_path().empty() && parsed->encoded_path() != "/") invalid("the proxy's URL must not have a path");
  if (parsed->has_query() || parsed->has_fragment()) invalid("the proxy's URL must not have a query or a fragment");

  ProxyUrl proxy;
  switch (parsed->host_type()) {
    case boost::urls::host_type::name:
      if (parsed->encoded_host().find('%') != boost::urls::string_view::npos) invalid("the proxy's host name must not hold percent escapes");
      proxy.host = std::string(parsed->encoded_host());
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      proxy.host = parsed->host_address();
      break;
    default:
      break;
  }
  if (proxy.host.empty()) invalid("the proxy's host is missing");
  proxy.port = proxy_port(parsed->port());
  if (parsed->has_userinfo()) {
    proxy.user = parsed->user();
    proxy.password = parsed->password();
  }
  return proxy;
}

std::string describe_proxy(const ProxyUrl& proxy) {
  const bool v6 = proxy.host.find(':') != std::string::npos;
  return joined({"http://", proxy.user ? "***@" : "", v6 ? "[" : "", proxy.host, v6 ? "]:" : ":", proxy.port});
}

bool no_proxy_matches(std::string_view no_proxy, std::string_view host) {
  const auto address = address_of(host);
  for (std::string_view rest = no_proxy;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view entry = trimmed(rest.substr(0, comma));
    if (entry == "*") return true;
    if (!entry.empty() && (address ? address_matches(entry, *address) : name_matches(entry, host))) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace halvane_ros2_bridge::transport
