#include "transport/websocket_url.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using halvane_ros2_bridge::transport::endpoint_url;
using halvane_ros2_bridge::transport::is_device_path;
using halvane_ros2_bridge::transport::parse_websocket_url;
using halvane_ros2_bridge::transport::WebSocketUrl;

struct GoodUrl {
  std::string url;
  WebSocketUrl expected;
};

TEST(WebSocketUrl, SplitsGoodUrls) {
  const GoodUrl cases[] = {
      {"ws://example.com", {false, "example.com", "80", "/"}},
      {"wss://example.com", {true, "example.com", "443", "/"}},
      {"ws://gw.local:8080/ws/robot-1", {false, "gw.local", "8080", "/ws/robot-1"}},
      {"WSS://Gw.Example:9443/a?b=c&d", {true, "Gw.Example", "9443", "/a?b=c&d"}},
      {"ws://host?token=x", {false, "host", "80", "/?token=x"}},
      {"ws://[::1]:9000/ws/x", {false, "::1", "9000", "/ws/x"}},
      {"ws://[fe80::1%1]/", {false, "fe80::1%1", "80", "/"}},  // a zone stands for the resolver
      {"wss://[2001:db8::7]/", {true, "2001:db8::7", "443", "/"}},
      {"ws://127.0.0.1:/p", {false, "127.0.0.1", "80", "/p"}},
      {"ws://127.0.0.1:00080", {false, "127.0.0.1", "80", "/"}},
      {"ws://h:65535", {false, "h", "65535", "/"}},
      // A base URL ending in "/" joined with "/ws/<id>": nothing is normalised.
      {"ws://gw//ws/caf%C3%A9", {false, "gw", "80", "//ws/caf%C3%A9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const WebSocketUrl parsed = parse_websocket_url(c.url);
    EXPECT_EQ(parsed.secure, c.expected.secure);
    EXPECT_EQ(parsed.host, c.expected.host);
    EXPECT_EQ(parsed.port, c.expected.port);
    EXPECT_EQ(parsed.target, c.expected.target);
  }
}

struct BadUrl {
  std::string url;
  // A fragment to be found in the exception's text, not the whole message.
  std::string complaint;
};

TEST(WebSocketUrl, RefusesBadUrlsWithoutRepeatingThem) {
  const BadUrl cases[] = {
      {"", "must start with ws:// or wss://"},
      {"gateway.local/ws/x", "must start with ws:// or wss://"},
      {"ws:/host", "must start with ws:// or wss://"},
      {"https://host/", "scheme must be ws or wss"},
      {"ws://", "host is missing"},
      {"ws://:8080/ws", "host is missing"},
      {"ws:///ws", "host is missing"},
      {"ws://[]/", "host is missing"},
      {"ws://[::1/", "closing bracket"},
      {"ws://[::1]x/", "unexpected text after the IPv6 address"},
      {"ws://[zz]/", "IPv6 address in brackets is malformed"},
      {"ws://[1:2]/", "IPv6 address in brackets is malformed"},  // hex and colons, yet no address
      {"ws://[::1::2]/", "IPv6 address in brackets is malformed"},
      {"ws://::1/", "an IPv6 address must be in brackets"},
      {"ws://fe80::1:8080/", "an IPv6 address must be in brackets"},
      {"ws://host:8o8o/", "port is not a number"},
      {"ws://host:0/", "out of range"},
      {"ws://host:65536/", "out of range"},
      {"ws://host:123456789012345678901/", "out of range"},
      {"ws://user:s3cret@host/", "user information"},
      {"ws://host/ws/a b", "space or a control character"},
      {"ws://host/ws/a\r\nX-Injected: 1", "space or a control character"},
      {"ws://host/ws/x#s3cret", "fragment"},
      {"ws://ho^st/", "not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_websocket_url(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(c.complaint), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
      if (c.url.size() > 8) {
        EXPECT_EQ(message.find(c.url), std::string::npos) << message;
      }
    }
  }
}

TEST(WebSocketUrl, EndpointPutsTheDevicePathBeforeTheQuery) {
  const struct {
    std::string base;
    std::string id;
    std::string endpoint;
  } cases[] = {
      {"ws://gw:8080", "robot-1", "ws://gw:8080/ws/robot-1"},
      {"wss://gw/base", "r", "wss://gw/base/ws/r"},
      {"ws://gw/", "r", "ws://gw//ws/r"},  // the doubled slash of a base ending in "/" stays
      {"ws://gw/?token=abc", "r", "ws://gw//ws/r?token=abc"},
      {"ws://gw?token=abc&x=%2F", "r", "ws://gw/ws/r?token=abc&x=%2F"},
      {"wss://gw/api?t=1", "caf%C3%A9:a@b", "wss://gw/api/ws/caf%C3%A9:a@b?t=1"},
      {"ws://[::1]:9000/p?q", "r", "ws://[::1]:9000/p/ws/r?q"},
      {"ws://gw?q", "site-a/robot-1", "ws://gw/ws/site-a/robot-1?q"},
      // Unusable as a URL or as a segment: joined as text, to fail when it is opened.
      {"http//gw?q", "r", "http//gw?q/ws/r"},
      {"ws://gw?q", "a b", "ws://gw?q/ws/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.id);
    EXPECT_EQ(endpoint_url(c.base, c.id), c.endpoint);
  }
}

TEST(WebSocketUrl, DevicePathsAreWhatARequestLineCarriesWithoutDotSegments) {
  for (const char* good : {"robot-1", "R_2.x~", "a:b@c", "!$&'()*+,;=", "%41%c3%A9", "site-a/robot-1", "a/b/c", "a%zz",
                           "caf\xc3\xa9", "...", ".a", "a.", "a/..b/c", "%2e%2e%2e", "<x>"}) {
    EXPECT_TRUE(is_device_path(good)) << good;
  }
  for (const char* bad : {"", "a b", "a?b", "a#b", "a\nb", "a\tb", "\x7f", "a\rb", ".", "..", "./a", "a/..", "a/./b",
                          "site/../other", "%2e", "%2E%2e", ".%2E/x"}) {
    EXPECT_FALSE(is_device_path(bad)) << bad;
  }
}

}  // namespace
