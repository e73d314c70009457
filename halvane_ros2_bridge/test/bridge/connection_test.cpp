// The life of the Gateway connection: endpoint, auth, welcome, context, calibration,
// reconnects, keep-alive and limits, against the test Gateway on 127.0.0.1.
#include "bridge_harness.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace halvane_test {
namespace {

using halvane_gateway_sim::make_welcome;
using halvane_ros2_bridge::Settings;

// Throws when the text is not valid JSON or its top level is no object, so a malformed message
// fails the test that reads it.
json::object parse_object(const std::string& text) { return json::parse(text).as_object(); }

TEST_F(BridgeTest, AuthIsTheFirstMessageOnTheEndpointBuiltFromTheBaseUrl) {
  start_gateway();
  Settings settings = test_settings(gateway->base_url() + "/");  // a trailing slash is kept
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // The path "/ws/robot-7" is appended to a base that already ends in a slash, hence the two
    // slashes; the expectation fails if the join ever tidies them.
    EXPECT_EQ(s->target(), "//ws/robot-7");
    // Takes whatever comes first, of any type. Asking for a type here would not prove that nothing
    // was sent ahead of the auth message.
    auto first = co_await s->next_message(5s);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"type": "auth", "data": {"api_key": "test-key-123"}})");
    co_await next(*s, "status_update");
  });
  EXPECT_TRUE(log.contains("INFO Connected to " + gateway->base_url() + "/ as robot-7 (mode=sim)"));
  EXPECT_TRUE(log.contains("INFO Auth message sent"));
  // Goes through every captured line, since the key must stay out of the connect and auth lines as
  // well as the rest.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("test-key-123"), std::string::npos) << line;
}

TEST_F(BridgeTest, ADeviceIdWithSlashesStandsInTheEndpointAsItIs) {
  start_gateway();
  const std::map<std::string, std::string> environment{{"DEVICE_ID", "site-a/robot-1"},
                                                       {"GATEWAY_URL", gateway->base_url() + "/?token=t"},
                                                       {"API_KEY", "k"},
                                                       {"MODE", "sim"},
                                                       {"INTERVAL", "0.05"}};
  // Names missing from the map come back as nullopt, as unset variables do, so these settings go
  // through the same reading of text as a real environment ("0.05" for the interval).
  start_bridge(Settings::from_lookup([&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  }));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // The base URL has the path "/" and a query. "/ws/" and the id go in after that path and
    // before "?token=t", and the slash inside the id is not percent-encoded.
    EXPECT_EQ(s->target(), "//ws/site-a/robot-1?token=t");
    EXPECT_EQ(s->device_id(), "site-a/robot-1");
    EXPECT_EQ(s->request_header("Origin"), "");  // a device is no browser: the Gateway may tell
    EXPECT_EQ(data_of(co_await next(*s, "status_update")).at("device_id"), "site-a/robot-1");
  });
}

struct WelcomeCase {
  const char* name;
  std::optional<std::string> welcome;  // nullopt: none is sent
  bool binary = false;
  std::chrono::milliseconds delay{0};
  const char* expected_line;  // a line that must be logged
  // Decides two checks: whether the bridge's context holds "calibration", and whether a "Gateway
  // context" line was logged.
  bool context_merged = false;

  friend void PrintTo(const WelcomeCase& c, std::ostream* os) { *os << c.name; }
};

class WelcomePaths : public BridgeTest, public ::testing::WithParamInterface<WelcomeCase> {};

TEST_P(WelcomePaths, EachWelcomeLeavesTheConnectionStreaming) {
  const WelcomeCase& c = GetParam();
  GatewayOptions options;
  options.welcome_text = c.welcome;
  options.welcome_binary = c.binary;
  options.welcome_delay = c.delay;
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // The connection is published and used whatever the welcome was.
    co_await next(*s, "status_update", 10s);
    // Waits instead of looking once: in the Late case streaming has begun before the welcome
    // arrives, 5.5 s in, so its line comes after the first status_update. The text is matched as a
    // prefix of the line.
    EXPECT_TRUE(co_await log.wait_for(c.expected_line, 10s)) << c.expected_line;
    // Has to be read inside the body, because bridge_state() fails the test once no bridge runs.
    // Test and bridge share one thread, so the context cannot change during the read.
    EXPECT_EQ(bridge_state().gateway_context.contains("calibration"), c.context_merged);
  });
  EXPECT_EQ(log.contains("INFO Gateway context: "), c.context_merged);
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

// Used by three cases: the same text is merged when it comes in time as a text frame, but not as a
// binary frame and not 5.5 s late.
const std::string calibrated = make_welcome({{"calibration", {{"rotation_scale", 1.5}}}});

// The fields stand in the order name, welcome, binary, delay, expected line, merged; a case that
// leaves out the last one expects no merge. Unreadable JSON, a list and a null "data" are all
// tolerated here, unlike a context of the wrong kind, which ends the connection.
INSTANTIATE_TEST_SUITE_P(
    Bridge, WelcomePaths,
    ::testing::Values(WelcomeCase{"WithContext", calibrated, false, 0ms, "INFO Calibration loaded: rot=1.5, dist=1.0",
                                  true},
                      WelcomeCase{"None", std::nullopt, false, 0ms, "WARNING Welcome message timeout"},
                      WelcomeCase{"Malformed", "not json {", false, 0ms, "INFO Welcome received: not json {"},
                      WelcomeCase{"Binary", calibrated, true, 0ms, "INFO Welcome received: "},
                      WelcomeCase{"NotAnObject", "[1, 2]", false, 0ms, "INFO Welcome received: [1, 2]"},
                      WelcomeCase{"DataNotAnObject", R"({"type": "welcome", "data": null})", false, 0ms,
                                  R"(INFO Welcome received: {"type": "welcome", "data": null})"},
                      // Too late for the welcome: the receive loop reads it as a command.
                      WelcomeCase{"Late", calibrated, false, 5500ms, R"(INFO WS RECV: {"type": "welcome")"}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(BridgeTest, WelcomeIsLoggedWithItsFirst200Characters) {
  GatewayOptions options;
  options.welcome_text = std::string(300, 'w');
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await log.wait_for("INFO Welcome received: ", 5s)); });
  // Lines are matched by prefix, so finding 200 characters shows that no fewer were kept, and not
  // finding 201 shows that the cut is there.
  EXPECT_TRUE(log.contains("INFO Welcome received: " + std::string(200, 'w')));
  EXPECT_FALSE(log.contains("INFO Welcome received: " + std::string(201, 'w')));
}

TEST_F(BridgeTest, WelcomeTextCannotForgeLogLines) {
  GatewayOptions options;
  // The part after the newline imitates a whole log line, timestamp included.
  options.welcome_text = "hello\n2026-01-01T00:00:00.000Z ERROR forged";
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await log.wait_for("INFO Welcome received: ", 5s)); });
  // In this raw string \n is a backslash and an n: the newline must appear escaped, with the rest
  // of the text on the same line.
  EXPECT_TRUE(log.contains(R"(INFO Welcome received: hello\n2026-01-01T00:00:00.000Z ERROR forged)"));
  // The prefix match finds a line that itself begins with "ERROR forged", not the same words
  // inside the welcome line.
  EXPECT_FALSE(log.contains("ERROR forged"));
}

TEST_F(BridgeTest, ContextThatIsTrueButNoMapFailsTheConnection) {
  GatewayOptions options;
  // The list is not empty, so it counts as a context that was given, yet it has no keys to merge.
  options.welcome_text = R"({"type": "welcome", "data": {"context": [1]}})";
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    EXPECT_TRUE(co_await s->wait_ended(6s));
  });
  EXPECT_TRUE(log.contains("WARNING Disconnected: welcome context is not a map, reconnecting in 5s..."));
}

TEST_F(BridgeTest, ContextMergesAndCalibrationHoldsAcrossReconnects) {
  GatewayOptions options;
  options.welcome_text =
      make_welcome({{"site", "lab"}, {"calibration", {{"rotation_scale", 1.1}, {"distance_scale", 0.3}}}});
  start_gateway(options);
  start_bridge(settings_for_gateway_closes(gateway->base_url()));
  std::int64_t last_tick_first = -1;
  std::int64_t first_tick_second = -1;
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    // Changes the options of the running Gateway before the close, so that the next session gets
    // this welcome. It has no calibration, which makes the first one's survival visible.
    gateway->options().welcome_text = make_welcome({{"site", "yard"}, {"floor", 2}});
    co_await first->close();
    // Each status_update overwrites the value, which leaves the tick of the last one the first
    // session received.
    for (const auto& m : first->received()) {
      const auto message = parse_object(m.payload);
      if (message.at("type") == "status_update") last_tick_first = data_of(message).at("tick").as_int64();
    }
    auto second = co_await session(8s);  // after the pause that follows a connection this short
    first_tick_second = data_of(co_await next(*second, "status_update")).at("tick").as_int64();
    // The second line comes although the second welcome has no calibration: the one held in the
    // merged context is applied again.
    EXPECT_TRUE(co_await log.wait_for("INFO Calibration loaded: ", 5s, 2));
    // The merge goes key by key at the top level: "site" changes from lab to yard, "calibration"
    // stays and "floor" is added. Comparing JSON objects ignores key order; the logged text
    // checked further down fixes it.
    EXPECT_EQ(bridge_state().gateway_context, json::parse(R"({"site": "yard", "calibration": {"rotation_scale": 1.1,
        "distance_scale": 0.3}, "floor": 2})"));
  });
  // The line reads dist=1.0 although the context carries a distance_scale of 0.3; the context
  // itself keeps the 0.3.
  EXPECT_EQ(log.count("INFO Calibration loaded: rot=1.1, dist=1.0"), 2u);
  EXPECT_TRUE(log.contains(
      R"(INFO Gateway context: {"site": "yard", "calibration": {"rotation_scale": 1.1, "distance_scale": 0.3}, "floor": 2})"));
  // A Gateway-initiated close: no disconnect line, the pass counter goes on.
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
  EXPECT_TRUE(log.contains("INFO Connection closed by the Gateway: 1000 (normal)"));
  EXPECT_GT(first_tick_second, last_tick_first);
  // Guards the comparison above: had no status_update been found, the value would still be -1, and
  // a counter restarted at 0 would pass as greater.
  EXPECT_GE(last_tick_first, 0);
}

// The test Gateway with a key of its own: the bridge's key is turned away, the bridge says
// so and tries again after its pause, and is let in once the Gateway takes that key.
TEST_F(BridgeTest, AGatewayThatRefusesTheKeyIsLoggedAndTriedAgain) {
  GatewayOptions options;
  options.api_key = "another-key-456";
  start_gateway(options);
  start_bridge(settings_for_gateway_closes(gateway->base_url()));
  run([&]() -> asio::awaitable<void> {
    // The Gateway hands out a session before it judges the key, so a refused connection shows up
    // here too.
    auto refused = co_await session();
    const bool ended = co_await refused->wait_ended(5s);
    EXPECT_TRUE(ended);
    const bool logged =
        co_await log.wait_for("WARNING Connection closed by the Gateway: 1008 (policy violation) wrong API key", 5s);
    EXPECT_TRUE(logged);
    // Changed after the refusal has been logged, so the first verdict is surely on the old key,
    // and within the pause, so the next attempt meets the new one.
    gateway->options().api_key = "test-key-123";
    auto let_in = co_await session(8s);
    co_await next(*let_in, "status_update");
  });
  EXPECT_TRUE(
      log.contains("WARNING Disconnected: connection closed while waiting for the welcome, reconnecting in 5s..."));
  EXPECT_EQ(log.count("WARNING Connection closed by the Gateway: "), 1u);
}

// A lone surrogate is kept in the context as Python keeps it, and written back as its escape,
// so the kept context serialises on every later connection.
TEST_F(BridgeTest, LoneSurrogateInTheContextLeavesLaterConnectionsStreaming) {
  GatewayOptions options;
  // In the raw string the escapes reach the bridge as JSON escapes: a low surrogate alone, and a
  // high one followed by a plain A instead of its partner.
  options.welcome_text = R"({"type": "welcome", "data": {"context": {"name": "\udc00", "tag": "\ud800A"}}})";
  start_gateway(options);
  start_bridge(settings_for_gateway_closes(gateway->base_url()));
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    gateway->options().welcome_text = make_welcome({{"floor", 2}});
    co_await first->close();
    auto second = co_await session(8s);
    co_await next(*second, "status_update");
    // These three bytes are U+DC00 in the three-byte UTF-8 pattern, a form that strict UTF-8
    // forbids; a string check added to the bridge would break this.
    EXPECT_EQ(bridge_state().gateway_context.at("name").as_string(), "\xed\xb0\x80");
  });
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
  // The closing brace matters: without it, this prefix would also match the second connection's
  // line, which goes on with "floor".
  EXPECT_TRUE(log.contains(R"(INFO Gateway context: {"name": "\udc00", "tag": "\ud800A"})"));
  EXPECT_TRUE(log.contains(R"(INFO Gateway context: {"name": "\udc00", "tag": "\ud800A", "floor": 2})"));
}

TEST_F(BridgeTest, EmptyCalibrationReplacesTheStoredOneAndIsNotLogged) {
  GatewayOptions options;
  options.welcome_text = make_welcome({{"calibration", {{"rotation_scale", 0.8}}}});
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    gateway->options().welcome_text = make_welcome({{"calibration", json::object()}});
    co_await first->close();
    auto second = co_await session(8s);
    co_await next(*second, "status_update");
    gateway->options().welcome_text = "no context at all";
    co_await second->close();
    auto third = co_await session(8s);
    co_await next(*third, "status_update");
  });
  // Had the empty map been ignored, the second connection would have logged the held 0.8 again, as
  // a welcome without calibration does.
  EXPECT_EQ(log.count("INFO Calibration loaded: "), 1u);
  // An empty calibration replaces the map in the context but does not reset the scale already
  // applied to the shared state.
  EXPECT_EQ(cfg().rotation_scale, json::value(0.8));
}

TEST_F(BridgeTest, RefusedConnectionIsRetriedEveryFiveSeconds) {
  std::uint16_t closed_port = 0;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens there and connecting is refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  start_bridge(test_settings("ws://127.0.0.1:" + std::to_string(closed_port)));
  std::chrono::steady_clock::duration gap{};
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s));
    const auto first = std::chrono::steady_clock::now();
    // Counts from the start of the log, so 2 means one more line after the first.
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 8s, 2));
    gap = std::chrono::steady_clock::now() - first;
  });
  // The first line may be noticed a little after it was logged, which shortens the measured gap;
  // the bound therefore stands 100 ms under the 5 s.
  EXPECT_GE(gap, 4900ms);
  const auto line = log.lines().at(log.find("WARNING Disconnected: "));
  EXPECT_NE(line.find("refused"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(", reconnecting in 5s...")) << line;
}

// RECONNECT_MAX_DELAY: each failure in a row doubles the pause up to the ceiling, and the line
// names the pause; LOG_LEVEL=DEBUG says what made it.
TEST_F(BridgeTest, RefusedConnectionsBackOffToTheirCeiling) {
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  halvane_ros2_bridge::Settings settings = test_settings("ws://127.0.0.1:" + std::to_string(closed_port));
  settings.RECONNECT_DELAY = 0.2;
  // With 0.2 as the start, the pauses run 0.2, 0.4, 0.8, and the next doubling to 1.6 is held at
  // 0.8.
  settings.RECONNECT_MAX_DELAY = 0.8;
  logger->set_threshold(halvane_ros2_bridge::LogLevel::debug);
  start_bridge(settings);
  // Four pauses come before the fifth line, 0.2 + 0.4 + 0.8 + 0.8 = 2.2 s, well inside the limit.
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 20s, 5)); });
  std::vector<std::string> pauses;
  for (const std::string& line : log.lines()) {
    if (line.starts_with("WARNING Disconnected: ")) pauses.push_back(line.substr(line.rfind(", reconnecting in ")));
  }
  // Drops lines logged after the fifth; if there were fewer, the empty strings added here make the
  // comparison fail.
  pauses.resize(5);
  EXPECT_EQ(pauses, (std::vector<std::string>{", reconnecting in 0.2s...", ", reconnecting in 0.4s...",
                                              ", reconnecting in 0.8s...", ", reconnecting in 0.8s...",
                                              ", reconnecting in 0.8s..."}));
  EXPECT_TRUE(log.contains("DEBUG Reconnect: in 0.2 s, after 1 failed attempt (back-off 0.2 s, jitter 0)"));
  EXPECT_TRUE(log.contains("DEBUG Reconnect: in 0.8 s, after 3 failed attempts in a row (back-off 0.8 s, jitter 0)"));
}

TEST_F(BridgeTest, OversizedMessageEndsTheConnectionAndTheBridgeReconnects) {
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    // One byte over the limit of 1048576.
    co_await first->send_text(std::string(1048577, ' '));
    auto second = co_await session(8s);
    co_await next(*second, "status_update");
  });
  // The receive loop usually reports it; a telemetry send that the failed connection refuses
  // first reports it as "Disconnected" (seen under qemu-user). Either way the reason is named.
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("WARNING ") && line.find("inbound message larger than 1048576 bytes") != std::string::npos;
  }));
}

TEST_F(BridgeTest, MessageOfExactlyTheLimitIsRead) {
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    std::string message = R"({"type": "pong", "data": {"pad": ")";
    // The opening text is 34 bytes and the closing quote and braces are 3, so 1048539 bytes of
    // padding bring the message to exactly 1048576. The size is read before anything is appended.
    // A pong is used because it calls for no response.
    message += std::string(1048576 - message.size() - 3, 'x') + "\"}}";
    co_await s->send_text(message);
    EXPECT_TRUE(co_await log.wait_for("INFO WS RECV: {\"type\": \"pong\"", 5s));
    // Leaves time for a late failure to show before the log and the session count are checked.
    co_await sleep_for(200ms);
  });
  EXPECT_FALSE(log.contains("WARNING recv_loop error: "));
  EXPECT_EQ(gateway->sessions_accepted(), 1u);
}

TEST_F(BridgeTest, PeerThatStopsAnsweringPingsIsDropped) {
  start_gateway();
  start_bridge();
  // Takes about 35 s, 30 until the drop and 5 of pause, which is more than run's default limit of
  // 30 s.
  run(
      [&]() -> asio::awaitable<void> {
        auto first = co_await session();
        co_await next(*first, "status_update");
        // The socket stays open, so the missing pong is the one sign that the peer is gone.
        first->stop_reading();
        // A ping after 20 s, no pong 10 s later: the connection is broken.
        auto second = co_await session(45s);
        co_await next(*second, "status_update");
      },
      60s);
}

TEST_F(BridgeTest, CancellationClosesTheConnectionWithACloseFrame) {
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    stop_bridge();
    // Polls for up to 2 s. Each sleep gives the shared loop back to the bridge and the Gateway,
    // which need it to exchange their close frames.
    for (int i = 0; i < 200 && s->is_open(); ++i) co_await sleep_for(10ms);
    EXPECT_FALSE(s->is_open());
    EXPECT_TRUE(bridge_finished);
  });
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

// A Gateway that echoes the auth message: the key never reaches the log, whole or cut.
class EchoedAuth : public BridgeTest {
 protected:
  // `echo`: what the Gateway sends back, else the auth message as it came.
  void expect_masked(const std::string& key, const std::string& echo = {}) {
    start_gateway();
    Settings settings = test_settings(gateway->base_url());
    settings.API_KEY = key;
    start_bridge(settings);
    run([&]() -> asio::awaitable<void> {
      auto s = co_await session();
      // Has to be read before next() looks for a status_update, because its payload is what gets
      // echoed.
      const auto auth = co_await s->next_message(5s);
      CO_ASSERT_TRUE(auth);
      co_await next(*s, "status_update");
      co_await s->send_text(echo.empty() ? auth->payload : echo);
      // The prefix contains the mask itself, so an unmasked echo ends in a timeout here.
      EXPECT_TRUE(co_await log.wait_for(R"(INFO WS RECV: {"type": "auth", "data": {"api_key": "***)", 5s));
    });
    for (const auto& line : log.lines()) {
      // The first and last five bytes are searched for separately, so a key masked in part or cut
      // off by the line's length is caught too. The key must have at least five bytes, or the
      // second substr throws.
      EXPECT_EQ(line.find(key.substr(0, 5)), std::string::npos) << line;
      EXPECT_EQ(line.find(key.substr(key.size() - 5)), std::string::npos) << line;
      EXPECT_EQ(line.find(R"(k\u00e9y-)"), std::string::npos) << line;
    }
    EXPECT_FALSE(log.contains("WARNING API_KEY is too short"));
  }
};

TEST_F(EchoedAuth, KeyWholeInTheLine) { expect_masked("test-key-123"); }
// Its JSON form, cut off at the line's 120 characters.
TEST_F(EchoedAuth, KeyCutOffByTheLine) { expect_masked("k\xc3\xa9y-" + std::string(200, '7')); }
// Escaped otherwise than the bridge writes it: a slash as \/, & and the first letter as \u.
TEST_F(EchoedAuth, KeyInOtherEscapes) {
  // Decoded, the echo holds the same key, but a plain search for the key's text would not find it.
  expect_masked("A/b&3f9c2a7e51d8", R"({"type": "auth", "data": {"api_key": "\u0041\/b\u00263f9c2a7e51d8"}})");
}

}  // namespace
}  // namespace halvane_test
