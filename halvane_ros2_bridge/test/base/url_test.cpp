/*
 * Checks the functions that take URLs, request targets and authorities apart, from lenient to
 * strict. split_url, split_request_target and split_userinfo divide whatever text they get, while
 * parse_uri and parse_authority refuse malformed input. The tests are tables of a text and its
 * expected parts, and the tables for whole URLs and request targets share one row type and one
 * comparison. A part that is absent is kept distinct from one that is present but empty.
 */
#include "base/url.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using halvane_ros2_bridge::base::HostKind;
using halvane_ros2_bridge::base::parse_authority;
using halvane_ros2_bridge::base::parse_uri;
using halvane_ros2_bridge::base::percent_decoded;
using halvane_ros2_bridge::base::split_request_target;
using halvane_ros2_bridge::base::split_url;
using halvane_ros2_bridge::base::split_userinfo;
using halvane_ros2_bridge::base::UrlParts;

using Part = std::optional<std::string_view>;

// A text and the parts expected of it. The path is not optional: a text without one has an empty
// path, whereas the other parts can be missing altogether.
struct Split {
  const char* text;
  Part scheme;
  Part authority;
  std::string_view path;
  Part query;
  Part fragment;
};

void expect_parts(const UrlParts& got, const Split& want) {
  EXPECT_EQ(got.scheme, want.scheme);
  EXPECT_EQ(got.authority, want.authority);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.query, want.query);
  EXPECT_EQ(got.fragment, want.fragment);
}

constexpr std::nullopt_t none = std::nullopt;

TEST(Url, SplitTakesAnyTextApartWhereAUrlsPartsMeet) {
  const Split cases[] = {
      {"ws://gw", "ws", "gw", "", none, none},
      {"ws://gw/", "ws", "gw", "/", none, none},
      {"ws://[::1]:9000/p", "ws", "[::1]:9000", "/p", none, none},
      {"ws://[fe80::1%25eth0]/p", "ws", "[fe80::1%25eth0]", "/p", none, none},
      {"ws://user:pa:ss@h:1/p?k=v", "ws", "user:pa:ss@h:1", "/p", "k=v", none},
      {"ws://gw//ws/r", "ws", "gw", "//ws/r", none, none},
      {"ws://gw?q#f", "ws", "gw", "", "q", "f"},
      {"ws://gw/p?#", "ws", "gw", "/p", "", ""},
      {"ws://gw/p#f?not-a-query", "ws", "gw", "/p", none, "f?not-a-query"},
      {"ws://gw/ws/site-a/robot-1", "ws", "gw", "/ws/site-a/robot-1", none, none},
      {"ws://gw/ws/caf\xc3\xa9 x", "ws", "gw", "/ws/caf\xc3\xa9 x", none, none},  // nothing checked
      {"ws://", "ws", "", "", none, none},
      {"not a url?secret", none, none, "not a url", "secret", none},
      {"h?x=a://b", none, none, "h", "x=a://b", none},  // a "://" in the query is no scheme's
      {"", none, none, "", none, none},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.text);
    expect_parts(split_url(c.text), c);
  }
}

// A request target has no scheme or authority, so a leading "//" and a "://" both stay in the
// path. Only the first question mark divides it.
TEST(Url, ARequestTargetIsItsPathThenItsQuery) {
  const Split cases[] = {
      {"/ws/robot-1", none, none, "/ws/robot-1", none, none},
      {"//ws/r?token=abc", none, none, "//ws/r", "token=abc", none},
      {"/ws/site-a/robot-1?", none, none, "/ws/site-a/robot-1", "", none},
      {"/p?a#b", none, none, "/p", "a#b", none},  // no fragment in a request target
      {"/ws/a://b", none, none, "/ws/a://b", none, none},
      {"", none, none, "", none, none},
  };
  for (const Split& c : cases) {
    SCOPED_TRACE(c.text);
    expect_parts(split_request_target(c.text), c);
  }
}

// Unlike split_url, parse_uri wants a scheme and valid characters. Escapes are checked but not
// decoded: "%2F" stays in the path as written.
TEST(Url, AUriIsReadAsRfc3986HasIt) {
  const Split good[] = {
      {"http://h", "http", "h", "", none, none},
      {"http://[2001:db8::7]:8080/", "http", "[2001:db8::7]:8080", "/", none, none},
      {"ws://u:p@h//ws/r?q=1#f", "ws", "u:p@h", "//ws/r", "q=1", "f"},
      {"ws://gw/ws/site-a%2Frobot-1", "ws", "gw", "/ws/site-a%2Frobot-1", none, none},
      {"mailto:a@b", "mailto", none, "a@b", none, none},
  };
  for (const Split& c : good) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_uri(c.text);
    // Stops the test here on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(parsed);
    expect_parts(*parsed, c);
  }
  for (const char* bad : {"", "h", "//h/p", "ws://gw/a b", "ws://[::1/", "ws://h/caf\xc3\xa9", "ws://h/%zz"}) {
    EXPECT_FALSE(parse_uri(bad)) << bad;
  }
}

// The brackets of an IP literal are dropped from the host and show only in its kind. The password
// begins after the first colon and keeps its escapes: "u:p%40ss:x@h" gives "p%40ss:x". "h:" has an
// empty port, "h" has none.
TEST(Url, AnAuthorityNamesItsUserPasswordHostAndPort) {
  struct Case {
    const char* text;
    Part user;
    Part password;
    HostKind kind;
    std::string_view host;
    Part port;
  };
  const Case cases[] = {
      {"h", none, none, HostKind::name, "h", none},
      {"h:", none, none, HostKind::name, "h", ""},
      {"127.0.0.1:80", none, none, HostKind::ipv4, "127.0.0.1", "80"},
      {"[::1]:9000", none, none, HostKind::ipv6, "::1", "9000"},
      {"[v7.x]", none, none, HostKind::ipv_future, "v7.x", none},
      {"u@h", "u", none, HostKind::name, "h", none},
      {"u:@h", "u", "", HostKind::name, "h", none},
      {"u:p%40ss:x@h", "u", "p%40ss:x", HostKind::name, "h", none},
      {"", none, none, HostKind::name, "", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_authority(c.text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->host_kind, c.kind);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
  // A second "@" is an error here, though split_userinfo accepts it. The last port holds the
  // letter o, not a zero.
  for (const char* bad : {"[::1", "[zz]", "[::1]x", "u@h@i", "h:8o"}) EXPECT_FALSE(parse_authority(bad)) << bad;
}

// In "u:p:q@r@h" the last "@" leaves "u:p:q@r" before the host, and the first colon in that
// divides "u" from "p:q@r". Without an "@", colons are left alone, as in "[::1]:1".
TEST(Url, UserInformationEndsAtTheLastAt) {
  struct Case {
    const char* text;
    Part user;
    Part password;
    std::string_view host_and_port;
  };
  const Case cases[] = {
      {"h:1", none, none, "h:1"},   {"u@h", "u", none, "h"},
      {"u:p@h:1", "u", "p", "h:1"}, {"u:p:q@r@h", "u", "p:q@r", "h"},  // what no URI may hold, split as a log shows it
      {"@h", "", none, "h"},        {"[::1]:1", none, none, "[::1]:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = split_userinfo(c.text);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password);
    EXPECT_EQ(got.host_and_port, c.host_and_port);
  }
}

TEST(Url, PercentEscapesAreDecoded) {
  EXPECT_EQ(percent_decoded("p%40ss%3A"), "p@ss:");
  EXPECT_EQ(percent_decoded("plain"), "plain");
  EXPECT_EQ(percent_decoded(""), "");
  EXPECT_EQ(percent_decoded("100%"), "100%");  // no escape: as it stands
  // One malformed escape leaves the whole text undecoded: the result is not "A%zz".
  EXPECT_EQ(percent_decoded("%41%zz"), "%41%zz");
}

}  // namespace
