#include "transport/proxy.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

using halvane_ros2_bridge::transport::connect_request;
using halvane_ros2_bridge::transport::describe_proxy;
using halvane_ros2_bridge::transport::no_proxy_matches;
using halvane_ros2_bridge::transport::parse_proxy_url;
using halvane_ros2_bridge::transport::ProxyUrl;
using halvane_ros2_bridge::transport::WebSocketUrl;

struct NoProxyCase {
  const char* list;
  const char* host;
  bool exempt;
};

TEST(NoProxy, MatchesHostsAsCurlDoes) {
  const NoProxyCase cases[] = {
      {"", "gw.example.com", false},
      {"*", "gw.example.com", true},
      {"*", "10.1.2.3", true},
      {" * ", "::1", true},
      {"other.example, *", "gw.example.com", true},
      // The name itself, or a domain it lies in, with or without the leading dot.
      {"gw.example.com", "gw.example.com", true},
      {"example.com", "gw.example.com", true},
      {".example.com", "gw.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "gwexample.com", false},
      {"ample.com", "example.com", false},
      {"gw.example.com", "example.com", false},
      {"example.com.org", "example.com", false},
      {"EXAMPLE.com", "gw.Example.COM", true},
      {"example.com.", "gw.example.com", true},
      {"example.com", "gw.example.com.", true},
      {".", "gw.example.com", false},
      // Lists: commas, blanks around entries, empty entries.
      {"localhost, .internal ,example.com", "gw.example.com", true},
      {"localhost,,.internal", "gw.example.com", false},
      {"localhost\t,\tgw.example.com", "gw.example.com", true},
      // IP addresses: the same address, or a network that holds it.
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.4", "10.1.2.3", false},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/16", "10.1.2.3", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"0.0.0.0/0", "10.1.2.3", true},
      {"10.0.0.0/33", "10.1.2.3", false},
      {"10.0.0.0/x", "10.1.2.3", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"0:0::1", "::1", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/16", "fd12::5", false},
      {"10.0.0.0/8", "fd12::5", false},
      // Nothing is resolved: names and addresses never match each other.
      {"localhost", "127.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      // No loopback exemption of its own.
      {"example.com", "127.0.0.1", false},
      {"example.com", "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << "NO_PROXY=\"" << c.list << "\" host " << c.host;
  }
}

struct ProxyCase {
  const char* text;
  const char* host;
  const char* port;
  std::optional<std::string> user;
  const char* password;
};

TEST(ProxyUrl, IsReadAsCurlReadsAProxy) {
  const ProxyCase cases[] = {
      {"http://proxy.example:3128", "proxy.example", "3128", std::nullopt, ""},
      {"HTTP://proxy.example:3128/", "proxy.example", "3128", std::nullopt, ""},
      {"proxy.example:3128", "proxy.example", "3128", std::nullopt, ""},    // no scheme: http://
      {"http://proxy.example", "proxy.example", "1080", std::nullopt, ""},  // curl's default port
      {"http://proxy.example:", "proxy.example", "1080", std::nullopt, ""},
      {"http://10.0.0.1:8080", "10.0.0.1", "8080", std::nullopt, ""},
      {"http://[fd00::1]:8080", "fd00::1", "8080", std::nullopt, ""},
      {"http://user:pass@proxy.example:3128", "proxy.example", "3128", "user", "pass"},
      {"http://user@proxy.example:3128", "proxy.example", "3128", "user", ""},
      {"http://:pass@proxy.example:3128", "proxy.example", "3128", "", "pass"},
      // Percent-decoded, as curl decodes user and password.
      {"http://us%3Aer:p%40ss%2Fw%25rd@proxy.example:3128", "proxy.example", "3128", "us:er", "p@ss/w%rd"},
      {"http://user:pa:ss@proxy.example:08080", "proxy.example", "8080", "user", "pa:ss"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ProxyUrl proxy = parse_proxy_url(c.text);
    EXPECT_EQ(proxy.host, c.host);
    EXPECT_EQ(proxy.port, c.port);
    EXPECT_EQ(proxy.user, c.user);
    EXPECT_EQ(proxy.password, c.password);
  }
}

TEST(ProxyUrl, WhatIsNoHttpProxyIsRefusedWithoutRepeatingIt) {
  const std::pair<const char*, const char*> refused[] = {
      {"https://user:s3cret@proxy.example:3128", "only http:// proxies are supported"},
      {"socks5://user:s3cret@proxy.example:1080", "only http:// proxies are supported"},
      {"http://user:s3cret@proxy.example:0", "the proxy's port must be a number from 1 to 65535"},
      {"http://user:s3cret@proxy.example:65536", "the proxy's port must be a number from 1 to 65535"},
      {"http://user:s3cret@proxy.example:31x", "not a URL"},
      {"http://user:s3cret@:3128", "the proxy's host is missing"},
      {"http://user:s3cret@proxy.example:3128/path", "the proxy's URL must not have a path"},
      {"http://user:s3cret@proxy.example:3128/?a=b", "the proxy's URL must not have a query or a fragment"},
      {"http://user:s3cret@proxy.example:3128#x", "the proxy's URL must not have a query or a fragment"},
      {"http://user:s3cret@prox%79.example:3128", "the proxy's host name must not hold percent escapes"},
      {"http://user:s3cret@proxy example:3128", "space or a control character"},
      {"http://user:s3cret\n@proxy.example:3128", "space or a control character"},
      {"http://user:s3cret@[fd00::1:3128", "not a URL"},
  };
  for (const auto& [text, why] : refused) {
    SCOPED_TRACE(text);
    try {
      parse_proxy_url(text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

TEST(ProxyUrl, IsShownWithItsUserInformationMasked) {
  EXPECT_EQ(describe_proxy(parse_proxy_url("http://user:s3cret@127.0.0.1:8888")), "http://***@127.0.0.1:8888");
  EXPECT_EQ(describe_proxy(parse_proxy_url("http://user@127.0.0.1:8888")), "http://***@127.0.0.1:8888");
  EXPECT_EQ(describe_proxy(parse_proxy_url("proxy.example")), "http://proxy.example:1080");
  EXPECT_EQ(describe_proxy(parse_proxy_url("http://[fd00::1]:3128")), "http://[fd00::1]:3128");
}

TEST(ConnectRequest, NamesTheGatewayAndCarriesBasicAuthorization) {
  const WebSocketUrl gateway{true, "gw.example.com", "443", "/ws/robot-1"};
  EXPECT_EQ(connect_request(parse_proxy_url("http://127.0.0.1:8888"), gateway),
            "CONNECT gw.example.com:443 HTTP/1.1\r\nHost: gw.example.com:443\r\n\r\n");
  // "Aladdin:open sesame", RFC 7617's example, from percent-escapes.
  EXPECT_EQ(connect_request(parse_proxy_url("http://Aladdin:open%20sesame@127.0.0.1:8888"), gateway),
            "CONNECT gw.example.com:443 HTTP/1.1\r\nHost: gw.example.com:443\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
  const WebSocketUrl v6{false, "fd00::7", "8080", "/ws/robot-1"};
  EXPECT_EQ(connect_request(parse_proxy_url("http://127.0.0.1:8888"), v6),
            "CONNECT [fd00::7]:8080 HTTP/1.1\r\nHost: [fd00::7]:8080\r\n\r\n");
}

}  // namespace
