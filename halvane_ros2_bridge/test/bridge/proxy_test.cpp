// The bridge through an HTTP proxy: the settings as curl reads them, and a real proxy
// (Debian's tinyproxy) on 127.0.0.1 between the bridge and the test Gateway.
#include "bridge_harness.hpp"

#include <map>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "halvane_test_support/throwaway_ca.hpp"
#include "halvane_test_support/tinyproxy.hpp"

namespace halvane_test {
namespace {

using halvane_gateway_sim::TlsFiles;
using halvane_ros2_bridge::SettingError;
using halvane_ros2_bridge::Settings;
using halvane_test_support::Tinyproxy;

Settings::Lookup lookup_in(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* key) -> std::optional<std::string> {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxySettings, AreReadAsCurlReadsThemLowerCaseFirst) {
  const struct {
    std::map<std::string, std::string> environment;
    const char* http;
    const char* https;
    const char* no_proxy;
  } cases[] = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "http://upper:3128"}, {"HTTPS_PROXY", "http://upper:3129"}, {"NO_PROXY", "upper.example"}},
       "http://upper:3128",
       "http://upper:3129",
       "upper.example"},
      {{{"http_proxy", "http://lower:3128"},
        {"HTTP_PROXY", "http://upper:3128"},
        {"https_proxy", "http://lower:3129"},
        {"HTTPS_PROXY", "http://upper:3129"},
        {"no_proxy", "lower.example"},
        {"NO_PROXY", "upper.example"}},
       "http://lower:3128",
       "http://lower:3129",
       "lower.example"},
      // Set but empty counts as unset, as curl has it.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:3129"}, {"no_proxy", ""}, {"NO_PROXY", "*"}},
       "",
       "http://upper:3129",
       "*"},
      // Not checked further: curl passes over what it cannot use.
      {{{"NO_PROXY", "10.0.0.0/99, ,.example.com"}}, "", "", "10.0.0.0/99, ,.example.com"},
  };
  for (const auto& c : cases) {
    auto environment = c.environment;
    environment.insert({{"DEVICE_ID", "d"}, {"GATEWAY_URL", "ws://127.0.0.1:1"}, {"API_KEY", "k"}});
    const Settings settings = Settings::from_lookup(lookup_in(environment));
    EXPECT_EQ(settings.HTTP_PROXY, c.http);
    EXPECT_EQ(settings.HTTPS_PROXY, c.https);
    EXPECT_EQ(settings.NO_PROXY, c.no_proxy);
  }
}

// Each under the name it was set by, all of them at once, never with the password.
TEST(ProxySettings, AProxyThatIsNoHttpProxysUrlIsASettingsError) {
  try {
    Settings::from_lookup(lookup_in({{"DEVICE_ID", "d"},
                                     {"GATEWAY_URL", "ws://127.0.0.1:1"},
                                     {"API_KEY", "k"},
                                     {"http_proxy", "http://robot:s3cret-pass@proxy.example:99999"},
                                     {"HTTPS_PROXY", "socks5://robot:s3cret-pass@proxy.example:1080"}}));
    ADD_FAILURE() << "accepted";
  } catch (const SettingError& e) {
    EXPECT_EQ(e.problems(),
              (std::vector<std::string>{"setting http_proxy: the proxy's port must be a number from 1 to 65535",
                                        "setting HTTPS_PROXY: only http:// proxies are supported"}));
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos);
  }
}

class ProxiedBridge : public BridgeTest {
 protected:
  // A port nothing listens on: a proxy there would fail every connection.
  std::uint16_t closed_port() {
    asio::ip::tcp::acceptor released(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return released.local_endpoint().port();
  }

  // No line shows `secret`, whatever the proxy or the Gateway did.
  void expect_no_line_shows(const std::string& secret) {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
};

TEST_F(ProxiedBridge, ReachesAGatewayOverWssThroughAProxyThatWantsALogin) {
  SKIP_WITHOUT_TINYPROXY();
  halvane_test_support::ThrowawayCa ca;
  const auto files = ca.issue_localhost();
  GatewayOptions options;
  options.tls = TlsFiles{files.certificate_chain, files.private_key};
  start_gateway(options);
  const Tinyproxy proxy(
      {.user_and_password = std::pair<std::string, std::string>("robot", "proxy-pass-1234"), .connect_ports = {}});
  Settings settings = test_settings(gateway->base_url());
  settings.GATEWAY_CA_FILE = ca.ca_file();
  settings.HTTPS_PROXY = proxy.url("robot:proxy-pass-1234");
  settings.HTTP_PROXY = "http://127.0.0.1:" + std::to_string(closed_port());  // for ws://: not used
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    const auto auth = co_await s->next_message(5s);
    CO_ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, R"({"type": "auth", "data": {"api_key": "test-key-123"}})");
    co_await next(*s, "status_update");
  });
  EXPECT_TRUE(log.contains("INFO Using proxy http://***@127.0.0.1:" + std::to_string(proxy.port()) + " for wss://"));
  EXPECT_LT(log.find("INFO Using proxy "), log.find("INFO Connected to "));
  EXPECT_EQ(proxy.tunnels_to("127.0.0.1:" + std::to_string(gateway->port())), 1u) << proxy.log();
  expect_no_line_shows("proxy-pass-1234");
}

// A refusal is the connection's failure: the proxy's status line, the pause, another try.
TEST_F(ProxiedBridge, AProxyThatRefusesIsLoggedWithItsStatusLineAndTriedAgain) {
  SKIP_WITHOUT_TINYPROXY();
  start_gateway();
  const Tinyproxy proxy(
      {.user_and_password = std::pair<std::string, std::string>("robot", "proxy-pass-1234"), .connect_ports = {}});
  Settings settings = test_settings(gateway->base_url());
  settings.HTTP_PROXY = proxy.url("robot:wrong-pass-5678");
  start_bridge(settings);
  run(
      [&]() -> asio::awaitable<void> {
        EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s));
        EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 15s, 2));
      },
      30s);
  EXPECT_EQ(log.count("WARNING Disconnected: proxy refused the tunnel: HTTP/1.0 401 Unauthorized (check the user and "
                      "password in the proxy's URL), reconnecting in 5s..."),
            log.count("WARNING Disconnected: "));
  EXPECT_EQ(gateway->sessions_accepted(), 0u);
  expect_no_line_shows("wrong-pass-5678");
}

// ws:// takes HTTP_PROXY; a Gateway host in NO_PROXY is reached directly, and the start says so.
TEST_F(ProxiedBridge, APlainGatewayGoesThroughHttpProxyUnlessNoProxyNamesIt) {
  SKIP_WITHOUT_TINYPROXY();
  start_gateway();
  const Tinyproxy proxy({});
  Settings settings = test_settings(gateway->base_url());
  settings.HTTP_PROXY = proxy.url();
  settings.NO_PROXY = "localhost, .example.com";
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
  EXPECT_TRUE(log.contains("INFO Using proxy " + proxy.url() + " for ws://"));
  EXPECT_EQ(proxy.tunnels_to("127.0.0.1:" + std::to_string(gateway->port())), 1u) << proxy.log();

  start_gateway();
  settings = test_settings(gateway->base_url());
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  settings.HTTP_PROXY = dead_proxy;
  settings.NO_PROXY = "localhost,127.0.0.1";
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
  EXPECT_TRUE(log.contains("INFO Not using proxy " + dead_proxy + " for 127.0.0.1: NO_PROXY names it"));
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

}  // namespace
}  // namespace halvane_test
