/*
 * Takes URLs apart in two ways. split_url and split_userinfo look only for separators and accept
 * any text, while parse_uri, parse_authority and is_ipv6_address let Boost.URL judge the grammar
 * and answer nullopt or false when it is not met. The parts are views, so the caller's text must
 * outlive them; percent_decoded alone returns a string of its own. A part that is absent differs
 * from one that is empty: "a" has no query, "a?" an empty one.
 */
#include "base/url.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

namespace halvane_ros2_bridge::base {
namespace {

// Boost.URL's string_view need not be the standard one, so it is rebuilt from pointer and length
// over the same characters.
std::string_view view(boost::urls::string_view text) noexcept { return {text.data(), text.size()}; }

// The query and fragment of `text` from `at`, where its path ends.
void split_query_and_fragment(std::string_view text, std::size_t at, UrlParts& parts) noexcept {
  if (at < text.size() && text[at] == '?') {
    // Only a "#" ends the query: "p?a=1#b?c" gives the query "a=1" and the fragment "b?c".
    const std::size_t end = std::min(text.find('#', at), text.size());
    parts.query = text.substr(at + 1, end - at - 1);
    at = end;
  }
  // What stands at `at` can only be "#" here, as the path ends at "?" or "#" and a query at "#".
  if (at < text.size()) parts.fragment = text.substr(at + 1);
}

}  // namespace

UrlParts split_url(std::string_view text) noexcept {
  UrlParts parts;
  const std::size_t path_end = std::min(text.find_first_of("?#"), text.size());
  std::size_t at = 0;
  if (const std::size_t separator = text.find("://"); separator < path_end) {
    parts.scheme = text.substr(0, separator);
    at = separator + 3;
    const std::size_t authority_end = std::min(text.find_first_of("/?#", at), text.size());
    parts.authority = text.substr(at, authority_end - at);
    at = authority_end;
  }
  parts.path = text.substr(at, path_end - at);
  split_query_and_fragment(text, path_end, parts);
  return parts;
}

UserinfoParts split_userinfo(std::string_view authority) noexcept {
  UserinfoParts parts;
  // The last "@", so that one written unescaped in a password stays there: "u:p@x@h" gives the
  // password "p@x" and the host "h".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    parts.host_and_port = authority;
    return parts;
  }
  const std::string_view userinfo = authority.substr(0, at);
  const std::size_t colon = userinfo.find(':');
  // Without a colon, substr takes the whole as the user and the password stays absent; "u:" has an
  // empty password instead.
  parts.user = userinfo.substr(0, colon);
  if (colon != std::string_view::npos) parts.password = userinfo.substr(colon + 1);
  parts.host_and_port = authority.substr(at + 1);
  return parts;
}

std::optional<UrlParts> parse_uri(std::string_view text) noexcept {
  const auto parsed = boost::urls::parse_uri(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  UrlParts parts;
  // These views point into `text`, not into `parsed`, so they stay good after the return. The
  // encoded forms keep percent escapes as written.
  parts.scheme = view(parsed->scheme());
  if (parsed->has_authority()) parts.authority = view(parsed->encoded_authority());
  parts.path = view(parsed->encoded_path());
  if (parsed->has_query()) parts.query = view(parsed->encoded_query());
  if (parsed->has_fragment()) parts.fragment = view(parsed->encoded_fragment());
  return parts;
}

std::optional<Authority> parse_authority(std::string_view text) noexcept {
  const auto parsed = boost::urls::parse_authority(boost::urls::string_view(text.data(), text.size()));
  if (!parsed) return std::nullopt;
  Authority authority;
  if (parsed->has_userinfo()) authority.user = view(parsed->encoded_user());
  if (parsed->has_password()) authority.password = view(parsed->encoded_password());
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
      authority.host_kind = HostKind::ipv4;
      break;
    case boost::urls::host_type::ipv6:
      authority.host_kind = HostKind::ipv6;
      break;
    case boost::urls::host_type::ipvfuture:
      authority.host_kind = HostKind::ipv_future;
      break;
    default:
      authority.host_kind = HostKind::name;
      break;
  }
  // "[::1]:80" gives "::1" here, so a caller that writes the address back needs host_kind to know
  // that brackets belong around it.
  authority.host = view(parsed->encoded_host_address());
  if (parsed->has_port()) authority.port = view(parsed->port());
  return authority;
}

std::string percent_decoded(std::string_view text) {
  const auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(text.data(), text.size()));
  // One bad escape leaves the whole text alone, its good escapes too: "a%20b%" comes back
  // unchanged.
  if (!escaped) return std::string(text);
  // The first star opens the result, the second gives the view that decodes as it is read: "%41b"
  // is copied out as "Ab".
  const boost::urls::decode_view decoded = **escaped;
  return std::string(decoded.begin(), decoded.end());
}

bool is_ipv6_address(std::string_view text) noexcept {
  // The whole text has to be the address: "::1" passes, "::1/64" does not.
  return boost::urls::parse_ipv6_address(boost::urls::string_view(text.data(), text.size())).has_value();
}

}  // namespace halvane_ros2_bridge::base
