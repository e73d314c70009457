// A faulty or hostile Gateway, on 127.0.0.1: what it sends may fail one connection, never
// poison the next ones, grow the bridge's memory without a bound or drive it round a hot loop.
#include "bridge_harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "bridge/pending_calls.hpp"

namespace halvane_test {
namespace {

using halvane_gateway_sim::make_welcome;
using halvane_gateway_sim::ServiceAnswers;
using halvane_ros2_bridge::PendingCalls;
using halvane_ros2_bridge::PendingServiceCall;
using halvane_ros2_bridge::send_service_request;
using halvane_ros2_bridge::Settings;
using Clock = std::chrono::steady_clock;

// A Gateway that greets each device with the welcome the test hands it.
class HostileGateway : public BridgeTest {
 protected:
  // The Gateway has to start first, because its address is known once it runs; it replaces
  // whatever GATEWAY_URL the caller set. No welcome text is configured, so the bridge gets a
  // welcome when the test sends one and not before.
  void start(Settings settings, const TestRobot& robot = {}) {
    GatewayOptions options;
    options.welcome_text = std::nullopt;
    start_gateway(options);
    settings.GATEWAY_URL = gateway->base_url();
    start_bridge(std::move(settings), robot);
  }
  void start() { start(test_settings("")); }

  // The next session, greeted with `welcome` after its auth.
  asio::awaitable<std::shared_ptr<Session>> greeted(std::string welcome, std::chrono::milliseconds limit = 8s) {
    // Waiting for the auth keeps the order in which the two sides speak. The welcome then has to
    // arrive before the bridge stops waiting for it, so call this as soon as a new session is due.
    // The default limit of 8 s covers a 5 s pause before the session.
    auto s = co_await session(limit);
    co_await next(*s, "auth");
    co_await s->send_text(std::move(welcome));
    co_return s;
  }
};

TEST_F(HostileGateway, BadCalibrationFailsItsConnectionOnlyAndIsNotKept) {
  start();
  run([&]() -> asio::awaitable<void> {
    const std::string bad = make_welcome({{"site", "lab"}, {"calibration", {{"rotation_scale", "fast"}}}});
    const std::string good = make_welcome({{"floor", 2}});
    auto first = co_await greeted(bad);
    EXPECT_TRUE(co_await first->wait_ended(3s));
    EXPECT_TRUE(bridge_state().gateway_context.empty());
    // A later welcome without calibration streams as if the bad one had never come.
    auto second = co_await greeted(good);
    co_await next(*second, "status_update");
    co_await next(*second, "status_update");
    EXPECT_EQ(bridge_state().gateway_context, json::parse(R"({"floor": 2})"));
  });
  EXPECT_EQ(log.count("WARNING Disconnected: "), 1u);
  EXPECT_TRUE(log.contains("WARNING Disconnected: calibration rotation_scale is not a number, reconnecting in 5s..."));
  EXPECT_EQ(cfg().rotation_scale, json::value(1.0));
}

TEST_F(HostileGateway, AWelcomeWhoseMergeOutgrowsTheBoundIsKeptAloneAndTheKeptContextIsLoggedCut) {
  Settings settings = test_settings("");
  settings.MAX_CONTEXT_BYTES = 1000;
  start(settings);
  const json::object note{{"note", std::string(500, 'n')}};
  const json::object more{{"more", std::string(600, 'm')}, {"calibration", {{"rotation_scale", 1.25}}}};
  const json::object huge{{"huge", std::string(1200, 'h')}};
  run([&]() -> asio::awaitable<void> {
    auto first = co_await greeted(make_welcome(note));
    co_await next(*first, "status_update");
    // Each welcome alone is under the bound; merged with what is kept, it is over it: the
    // new one is kept alone, its calibration taken, and the connection streams.
    co_await first->close();
    auto second = co_await greeted(make_welcome(more));
    co_await next(*second, "status_update");
    EXPECT_EQ(bridge_state().gateway_context, more);
    EXPECT_EQ(cfg().rotation_scale, json::value(1.25));
    // One over the bound by itself is kept too: the message bound holds it.
    co_await second->close();
    auto third = co_await greeted(make_welcome(huge));
    co_await next(*third, "status_update");
    EXPECT_EQ(bridge_state().gateway_context, huge);
    // Calibration kept before stays in force until a welcome brings another.
    EXPECT_EQ(cfg().rotation_scale, json::value(1.25));
  });
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
  const auto size = [](const json::object& context) { return halvane_ros2_bridge::wire::to_json(context).size(); };
  json::object note_and_more = note;
  for (const auto& [key, value] : more) note_and_more[key] = value;
  json::object more_and_huge = more;
  more_and_huge["huge"] = huge.at("huge");
  EXPECT_EQ(log.count("WARNING Gateway context would grow to "), 2u);
  EXPECT_TRUE(log.contains("WARNING Gateway context would grow to " + std::to_string(size(note_and_more)) +
                           " bytes, more than 1000 (MAX_CONTEXT_BYTES): keeping the welcome's context alone (" +
                           std::to_string(size(more)) + " bytes)"));
  EXPECT_TRUE(log.contains("WARNING Gateway context would grow to " + std::to_string(size(more_and_huge)) +
                           " bytes, more than 1000 (MAX_CONTEXT_BYTES): keeping the welcome's context alone (" +
                           std::to_string(size(huge)) + " bytes)"));
  const std::string prefix = "INFO Gateway context: ";
  ASSERT_EQ(log.count(prefix), 3u);
  const auto lines = log.lines();
  EXPECT_EQ(lines.at(log.find(prefix)), prefix + R"({"note": ")" + std::string(200 - 10, 'n'));
  EXPECT_EQ(lines.at(log.find(prefix, log.find(prefix) + 1)).size(), prefix.size() + 200);
}

TEST_F(HostileGateway, AWelcomeWithALargeValidContextIsTakenAtTheDefaultBound) {
  // 70 KB of valid JSON: no bound of the kept context may keep the robot offline.
  start(test_settings(""));
  json::object context{{"calibration", {{"distance_scale", 0.75}}}};
  for (int i = 0; i < 700; ++i) context["place-" + std::to_string(i)] = std::string(90, 'p');
  run([&]() -> asio::awaitable<void> {
    auto s = co_await greeted(make_welcome(context));
    co_await next(*s, "status_update");
    EXPECT_EQ(bridge_state().gateway_context, context);
  });
  EXPECT_GT(halvane_ros2_bridge::wire::to_json(context).size(), 70000u);
  EXPECT_TRUE(log.contains("INFO Calibration loaded: rot=1.0, dist=0.75"));
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
  EXPECT_FALSE(log.contains("WARNING Gateway context "));
}

// MOVE holds for its "hold" in milliseconds, then answers "ok".
TestRobot holding_robot() {
  TestRobot robot;
  robot.skills.handle_command = [](json::object& message) -> asio::awaitable<json::value> {
    const json::object& data = message.at("data").as_object();
    if (const auto* hold = data.if_contains("hold"))
      co_await sleep_for(std::chrono::milliseconds(hold->to_number<int>()));
    co_return json::object{{"status", "ok"}};
  };
  return robot;
}

TEST_F(HostileGateway, LongCommandsBeyondTheCapAreAnsweredAtOnceWithAnError) {
  Settings settings = test_settings("");
  settings.MAX_BACKGROUND_COMMANDS = 2;
  start(settings, holding_robot());
  run([&]() -> asio::awaitable<void> {
    const std::string empty = make_welcome({});
    auto s = co_await greeted(empty);
    co_await next(*s, "status_update");
    // Two long commands of different types fill the same cap of 2, and their 1.5 s keeps them
    // running while the next commands are tried.
    co_await send_command(*s, "MOVE", "a", "hold", 1500);
    co_await send_command(*s, "GO_TO_LOCATION", "b", "hold", 1500);
    const auto refused_at = Clock::now();
    // Its hold of 0 would let it finish at once, yet it is refused: what counts is how many run
    // when it arrives. An answer within 1 s cannot have waited for the others to end.
    const json::object refused = co_await command(*s, "MOVE", "c", "hold", 0);
    EXPECT_LT(Clock::now() - refused_at, 1s);
    EXPECT_EQ(json::value(refused), json::parse(R"j({"command_id": "c", "status": "error",
                                        "message": "too many commands running (at most 2)"})j"));
    // Short commands run in the receive loop, not beside it: they are not counted.
    const json::object echoed = co_await command(*s, "ECHO", "inline");
    EXPECT_EQ(json::value(echoed), json::parse(R"({"command_id": "inline", "status": "ok"})"));
    // Once the two have ended, a long command runs again.
    EXPECT_EQ(data_of(co_await next(*s, "command_response", 3s)).at("status"), "ok");
    EXPECT_EQ(data_of(co_await next(*s, "command_response", 3s)).at("status"), "ok");
    const json::object last = co_await command(*s, "MOVE", "d", "hold", 0);
    EXPECT_EQ(json::value(last), json::parse(R"({"command_id": "d", "status": "ok"})"));
  });
  EXPECT_EQ(log.count("WARNING Command refused: "), 1u);
  EXPECT_TRUE(log.contains(R"(WARNING Command refused: too many commands running (at most 2), command_id "c")"));
}

asio::awaitable<void> request_into(std::optional<json::object>& result, json::object data, double timeout) {
  result = co_await send_service_request(data, timeout);
}

TEST_F(HostileGateway, ServiceRequestsBeyondTheCapFailAtOnce) {
  GatewayOptions options;
  options.service_answers.mode = ServiceAnswers::Mode::never;
  start_gateway(options);
  Settings settings = test_settings(gateway->base_url());
  settings.MAX_PENDING_SERVICE_REQUESTS = 2;
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    const auto executor = co_await asio::this_coro::executor;
    std::optional<json::object> first, second, third, fourth;
    asio::co_spawn(executor, request_into(first, members("service", "a"), 1.0), asio::detached);
    asio::co_spawn(executor, request_into(second, members("service", "b"), 1.0), asio::detached);
    co_await next(*s, "service_request");
    co_await next(*s, "service_request");
    json::object over{{"service", "c"}};
    third = co_await send_service_request(over, 30.0);
    EXPECT_EQ(third,
              (json::object{{"status", "error"},
                            {"message", "service request failed: too many pending service requests (at most 2)"}}));
    EXPECT_TRUE(over.contains("request_id"));  // as after any call
    EXPECT_EQ(bridge_state().service_calls.size(), 2u);
    // Timed out, the two make room again.
    EXPECT_TRUE(co_await halvane_test_support::eventually([&] { return first && second; }, 3s));
    EXPECT_EQ(first->at("message"), "service request timeout");
    asio::co_spawn(executor, request_into(fourth, members("service", "d"), 0.5), asio::detached);
    EXPECT_EQ(data_of(co_await next(*s, "service_request")).at("service"), "d");
    EXPECT_TRUE(co_await halvane_test_support::eventually([&] { return fourth.has_value(); }, 3s));
    // The refused one never reached the Gateway.
    std::vector<std::string> sent;
    for (const auto& m : s->received()) {
      const auto message = json::parse(m.payload).as_object();
      if (message.at("type") == "service_request") sent.emplace_back(data_of(message).at("service").as_string());
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "d"}));
  });
}

TEST_F(HostileGateway, RequestIdsAreDrawnAgainWhileTheyAreStillPending) {
  GatewayOptions options;  // answers every request at once
  start_gateway(options);
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    // The id the bridge draws next is pending already.
    constexpr std::uint32_t seed = 7;
    bridge_state().service_calls.seed(seed);
    const std::string taken = PendingCalls(seed).new_request_id();
    const auto waiting = std::make_shared<PendingServiceCall>(co_await asio::this_coro::executor);
    const PendingCalls::Registration earlier(bridge_state().service_calls, taken, waiting);

    json::object request{{"service", "x"}};
    const json::object answer = co_await send_service_request(request, 5.0);
    EXPECT_NE(request.at("request_id"), json::value(taken));
    EXPECT_EQ(answer.at("request_id"), request.at("request_id"));
    EXPECT_TRUE(waiting->pending());
    EXPECT_EQ(bridge_state().service_calls.size(), 1u);  // the earlier one, still in its place
  });
}

TEST_F(BridgeTest, EndpointPutsTheDevicePathBeforeTheBaseUrlsQuery) {
  start_gateway();
  start_bridge(test_settings(gateway->base_url() + "/?token=abc"));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    // Simply appended to the base URL, the path would land inside the query. It goes before the
    // `?`, and the base's own slash stays, which gives two.
    EXPECT_EQ(s->target(), "//ws/robot-7?token=abc");
    EXPECT_EQ(s->device_id(), "robot-7");
  });
}

// ---- reconnects --------------------------------------------------------------------------

struct ShortCase {
  const char* name;
  std::function<asio::awaitable<void>(Session&)> end;  // how the Gateway ends a young connection
  const char* line;                                    // what the bridge logs of it
  bool send_may_fail_first = false;                    // then the disconnect line comes instead, with its pause
  friend void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }
};

class ShortConnections : public BridgeTest, public ::testing::WithParamInterface<ShortCase> {};

// However a young connection ends, the next one comes after the 5 s pause, not at once.
TEST_P(ShortConnections, AreFollowedByTheReconnectPause) {
  start_gateway();
  start_bridge(settings_for_gateway_closes(gateway->base_url()));
  Clock::duration gap{};
  run([&]() -> asio::awaitable<void> {
    auto first = co_await streaming_session();
    co_await GetParam().end(*first);
    EXPECT_TRUE(co_await first->wait_ended(3s));
    const auto ended = Clock::now();
    auto second = co_await streaming_session(8s);
    gap = Clock::now() - ended;
  });
  // Half a second of slack, since the Gateway and the bridge do not notice the end at the same
  // moment.
  EXPECT_GE(gap, 4500ms);
  EXPECT_TRUE(log.contains(GetParam().line)) << GetParam().line;
  // The checks below take a `Connection ended` line apart, and a connection that failed on a send
  // has the disconnect line instead. The gap has been checked by now on either road.
  if (GetParam().send_may_fail_first && log.contains("WARNING Disconnected: ")) return;
  const auto lines = log.lines();
  const auto pause = log.find("WARNING Connection ended ");
  ASSERT_NE(pause, std::string::npos);
  const std::string& line = lines[pause];
  const std::string_view tail = "s after opening, reconnecting in 5s...";
  EXPECT_TRUE(line.ends_with(tail)) << line;
  // Seconds with one decimal, under the 5 s that would have reconnected at once.
  const std::size_t from = std::string_view("WARNING Connection ended ").size();
  // What is left between prefix and tail: a line with `ended 0.2s after opening` gives `0.2`,
  // three characters with a point in the middle and a first digit from 0 to 4.
  const std::string seconds = line.substr(from, line.size() - tail.size() - from);
  EXPECT_TRUE(seconds.size() == 3 && seconds[1] == '.' && seconds[0] >= '0' && seconds[0] <= '4') << line;
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, ShortConnections,
    ::testing::Values(ShortCase{"ClosedWithACode", [](Session& s) { return s.close(1008, "bad key"); },
                                "WARNING Connection closed by the Gateway: 1008 (policy violation) bad key"},
                      ShortCase{"RoutingFailure", [](Session& s) { return s.send_text("[]"); },
                                "WARNING recv_loop error: message is not a map"},
                      ShortCase{"Reset",
                                [](Session& s) -> asio::awaitable<void> {
                                  s.abort();
                                  co_return;
                                },
                                "WARNING ", true}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(BridgeTest, ConnectionThatLivedIsFollowedByAnImmediateReconnect) {
  start_gateway();
  start_bridge(settings_for_gateway_closes(gateway->base_url()));
  Clock::duration gap{};
  run([&]() -> asio::awaitable<void> {
    auto first = co_await streaming_session();
    // Just over the 5 s that divide a young connection from one that lived, so the next opening is
    // not held back.
    co_await sleep_for(5200ms);
    co_await first->close(1001, "restarting");
    EXPECT_TRUE(co_await first->wait_ended(3s));
    const auto ended = Clock::now();
    // The limit of 3 s is shorter than the reconnect pause, so a bridge that paused here could not
    // meet it.
    co_await streaming_session(3s);
    gap = Clock::now() - ended;
  });
  EXPECT_LT(gap, 3s);  // the end of one telemetry pause, and the opening
  EXPECT_TRUE(log.contains("INFO Connection closed by the Gateway: 1001 (going away) restarting"));
  EXPECT_FALSE(log.contains("WARNING Connection ended "));
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

}  // namespace
}  // namespace halvane_test
