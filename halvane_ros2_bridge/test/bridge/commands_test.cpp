// Inbound messages: routing, command runs and their responses.
#include "bridge_harness.hpp"

#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace halvane_test {
namespace {

using halvane_ros2_bridge::wire::to_json;

// Skills whose handler does what the command's data asks: hold for a while, fail, answer
// nothing, or answer with a given result. Every message it is handed is recorded.
TestRobot scripted_robot(std::shared_ptr<std::vector<json::object>> handled) {
  TestRobot robot;
  robot.skills.handle_command = [handled](json::object& message) -> asio::awaitable<json::value> {
    handled->push_back(message);
    json::object data;
    if (auto* d = message.if_contains("data"); d && d->is_object()) data = d->get_object();
    if (auto* hold = data.if_contains("hold"))
      co_await sleep_for(std::chrono::milliseconds(hold->to_number<std::int64_t>()));
    const auto type = data.contains("command_type") && data.at("command_type").is_string()
                          ? std::string(data.at("command_type").as_string())
                          : std::string();
    if (type == "FAIL") throw std::runtime_error("asked to fail");
    if (auto* result = data.if_contains("result")) co_return *result;
    co_return json::object{{"status", "ok"}, {"type", type}};
  };
  return robot;
}

class Commands : public BridgeTest {
 protected:
  std::shared_ptr<std::vector<json::object>> handled = std::make_shared<std::vector<json::object>>();
  void start() {
    start_gateway();
    start_bridge(scripted_robot(handled));
  }
  // A short command answered on `s` proves the receive loop still reads.
  asio::awaitable<bool> still_reading(Session& s, const std::string& id) {
    // Responses to other commands are skipped until the one with `id` arrives; false comes after 3
    // s without any response. The id must not have been used earlier in the test, or an older
    // response could pass for the probe's.
    co_await send_command(s, "PROBE", id.c_str());
    for (;;) {
      auto response = co_await s.next_of_type("command_response", 3s);
      if (!response) co_return false;
      if (data_of(*response).at("command_id") == json::value(id)) co_return true;
    }
  }
};

struct RouteCase {
  const char* name;
  std::string payload;
  bool binary;
  bool handled;    // reached the command handler
  bool loop_ends;  // a routing failure ended the receive loop

  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class Routing : public Commands, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, EachMessageTakesItsRoad) {
  const RouteCase& c = GetParam();
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // A first status update shows that the welcome stage is over, so the receive loop reads the
    // payload and it is not taken for a welcome.
    co_await next(*s, "status_update");
    if (c.binary) co_await s->send_binary(c.payload);
    else co_await s->send_text(c.payload);
    // The probe goes out on the connection that is still read: the same one after a message that
    // was handled or dropped, the next one after a failed route. The 8 s limit leaves room for the
    // 5 s pause.
    if (c.loop_ends) {
      EXPECT_TRUE(co_await log.wait_for("WARNING recv_loop error: ", 3s));
      // Given up at the end of the pass; a connection this short is followed by the pause.
      auto reconnected = co_await session(8s);
      co_await next(*reconnected, "status_update");
      EXPECT_TRUE(co_await still_reading(*reconnected, "after"));
    } else {
      EXPECT_TRUE(co_await still_reading(*s, "probe"));
    }
  });
  // The probe is always handled; the case's own message only when it is a command.
  EXPECT_EQ(handled->size(), c.handled ? 2u : 1u);
  EXPECT_TRUE(log.contains("INFO WS RECV: "));
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, Routing,
    ::testing::Values(
        RouteCase{"Pong", R"({"type": "pong", "data": {"command_type": "X"}})", false, false, false},
        RouteCase{"ServiceResponseWithoutData", R"({"type": "service_response"})", false, false, false},
        RouteCase{"ServiceResponseWithData", R"({"type": "service_response", "data": {"request_id": "00000000"}})",
                  false, false, false},
        RouteCase{"ServiceResponseDataNotAMap", R"({"type": "service_response", "data": null})", false, false, true},
        RouteCase{"ServiceResponseIdIsAList", R"({"type": "service_response", "data": {"request_id": [1]}})", false,
                  false, true},
        RouteCase{"Malformed", "{not json", false, false, false}, RouteCase{"Empty", "", false, false, false},
        RouteCase{"TopLevelArray", "[1, 2]", false, false, true},
        RouteCase{"TopLevelString", R"("command")", false, false, true},
        RouteCase{"DataNotAMap", R"({"type": "command", "data": [1]})", false, false, true},
        RouteCase{"CommandTypeIsAList", R"({"data": {"command_type": ["MOVE"]}})", false, false, true},
        // No plugin declares a type that is no text: answered as unknown by the bridge.
        RouteCase{"CommandTypeIsANumber", R"({"data": {"command_type": 7}})", false, false, false},
        RouteCase{"EmptyObjectIsACommand", "{}", false, true, false},
        RouteCase{"PingIsACommand", R"({"type": "ping"})", false, true, false},
        RouteCase{"BinaryFrame", R"({"type": "command", "data": {"command_type": "ECHO"}})", true, true, false}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(Commands, LongCommandsRunBesideAnInlineCommand) {
  start();
  // Filled in order of arrival. With holds of 600, 600, 300 and 0 ms, WAIT ends at about 300, the
  // lower-case command straight after it, and the two moves at about 600. Had the moves run in the
  // loop, move-1 would have come first.
  std::vector<std::string> order;
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    co_await send_command(*s, "MOVE", "move-1", "hold", 600);
    co_await send_command(*s, "MOVE", "move-2", "hold", 600);
    co_await send_command(*s, "WAIT", "wait", "hold", 300);  // inline: holds the loop
    co_await send_command(*s, "move", "lower", "hold", 0);   // inline too
    for (int i = 0; i < 4; ++i)
      order.emplace_back(data_of(co_await next(*s, "command_response", 3s)).at("command_id").as_string());
  });
  // Both moves ran at once, beside the inline run; the lower-case one waited for WAIT.
  EXPECT_EQ(order, (std::vector<std::string>{"wait", "lower", "move-1", "move-2"}));
}

// A message that ends the loop is reached in its turn: the commands read before it still run.
TEST_F(Commands, AMessageThatEndsTheLoopWaitsForTheCommandsBeforeIt) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    co_await send_command(*s, "WAIT", "before", "hold", 300);
    co_await s->send_text("[1, 2]");
    co_await send_command(*s, "ECHO", "after");  // never read: the loop ends before it
    EXPECT_EQ(data_of(co_await next(*s, "command_response", 3s)).at("command_id"), "before");
    EXPECT_TRUE(co_await log.wait_for("WARNING recv_loop error: ", 3s));
  });
  EXPECT_LT(log.find("INFO Command response sent: ok"), log.find("WARNING recv_loop error: "));
  for (const auto& message : *handled) EXPECT_NE(data_of(message).at("command_id"), "after");
}

TEST_F(Commands, ResponseEchoesTheIdWithItsTypeThenTheResultInOrder) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    json::object result{{"status", "done"}, {"result", {{"x", 1}}}, {"note", "caf\xc3\xa9"}};
    co_await send_command(*s, "ECHO", 42, "result", result);
    auto response = co_await next(*s, "command_response");
    EXPECT_EQ(
        to_json(response),
        R"({"type": "command_response", "data": {"command_id": 42, "status": "done", "result": {"x": 1}, "note": "caf\u00e9"}})");
  });
  EXPECT_TRUE(log.contains("INFO Command response sent: done"));
}

TEST_F(Commands, ResponseIdCases) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    co_await s->send_text(R"({"type": "command", "data": {"command_type": "ECHO"}})");
    EXPECT_EQ(data_of(co_await next(*s, "command_response")).at("command_id"), "");
    co_await s->send_text(R"({"type": "command"})");
    EXPECT_EQ(data_of(co_await next(*s, "command_response")).at("command_id"), "");
    // The result's own command_id wins over the echoed one, yet the member keeps its first place:
    // the value changes, the position does not.
    co_await send_command(*s, "ECHO", "theirs", "result", members("status", "ok", "command_id", "mine"));
    const auto data = data_of(co_await next(*s, "command_response"));
    EXPECT_EQ(data.begin()->key(), "command_id");
    EXPECT_EQ(data.at("command_id"), "mine");
  });
}

TEST_F(Commands, FailuresAndEmptyResultsSendNothing) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    // Each text serves both as the id and as the JSON to parse. These six are the empty kinds of
    // value, which end without a response and without an error line.
    for (const char* result : {"null", "{}", "false", "0", "\"\"", "[]"})
      co_await send_command(*s, "ECHO", result, "result", json::parse(result));
    co_await send_command(*s, "FAIL", "fail");
    // A list or a text that is not empty gives no members to build a response from, so both count
    // as execution errors, like FAIL.
    co_await send_command(*s, "ECHO", "list", "result", json::parse("[1]"));
    co_await send_command(*s, "ECHO", "text", "result", "done");
    // These commands run in the loop one after another, so once the probe is answered the earlier
    // ones have ended, and a response missing from received() will not come later.
    EXPECT_TRUE(co_await still_reading(*s, "last"));
    for (const auto& m : s->received()) {
      const auto message = json::parse(m.payload).as_object();
      if (message.at("type") == "command_response") {
        EXPECT_EQ(data_of(message).at("command_id"), "last");
      }
    }
  });
  EXPECT_TRUE(log.contains("ERROR Command execution error: asked to fail"));
  EXPECT_EQ(log.count("ERROR Command execution error: "), 3u);
  EXPECT_EQ(log.count("INFO Command response sent: "), 1u);
}

TEST_F(Commands, ResponseAfterAReconnectGoesOutOnTheNewConnection) {
  start_gateway();
  halvane_ros2_bridge::Settings settings = test_settings(gateway->base_url());
  // A pause of 0.3 s between telemetry passes is wide enough for the close, 100 ms after the
  // command is sent, to fall inside it rather than meet a send.
  settings.INTERVAL = 0.3;
  start_bridge(settings, scripted_robot(handled));
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    // Of the 6.5 s, about 0.3 go to the rest of the first connection and 5 to the pause, so the
    // new connection is up roughly a second before the command ends.
    co_await send_command(*first, "MOVE", "slow", "hold", 6500);
    // Closed in the middle of a telemetry pause: the bridge reconnects 5 s after its end
    // (the connection was that young), before the command ends.
    co_await sleep_for(100ms);
    co_await first->close();
    auto second = co_await session(8s);
    co_await next(*second, "status_update");
    EXPECT_EQ(data_of(co_await next(*second, "command_response", 3s)).at("command_id"), "slow");
  });
}

TEST_F(Commands, LongCommandEndingBetweenConnectionsLogsAnError) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto first = co_await session();
    co_await next(*first, "status_update");
    // A long command does not end with its connection: it runs on for its 400 ms, finds no open
    // connection for its response, and that failure is what logs the error.
    co_await send_command(*first, "MOVE", "orphan", "hold", 400);
    // The command ends during the 5 s pause that follows so short a connection, while the
    // bridge still holds the closed one; the next connection is refused.
    co_await first->close();
    gateway->stop();
    // A pass whose send meets the closed connection before the receive loop has ended takes
    // the failure road; either way the 5 s pause follows.
    EXPECT_TRUE(co_await halvane_test_support::eventually(
        [&] {
          return log.contains("WARNING Connection ended ") ||
                 log.contains("WARNING Disconnected: connection closed by the peer, ");
        },
        3s));
    EXPECT_TRUE(co_await log.wait_for("ERROR Command execution error: ", 3s));
  });
}

TEST_F(BridgeTest, WithoutSkillsEveryCommandFailsAndTheLoopGoesOn) {
  start_gateway();
  start_bridge();  // no skills
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    // ECHO runs in the receive loop and MOVE beside it, so both roads must report the missing
    // skills; hence the wait for two lines below.
    co_await send_command(*s, "ECHO", 1);
    co_await send_command(*s, "MOVE", 2);
    EXPECT_TRUE(co_await log.wait_for("ERROR Command execution error: ", 3s, 2));
    co_await next(*s, "status_update");
  });
  EXPECT_FALSE(log.contains("WARNING recv_loop error: "));
  EXPECT_TRUE(log.contains("ERROR Command execution error: skills not loaded: handle_command is unavailable"));
}

TEST_F(BridgeTest, ReceivedMessagesAreLoggedWithTheirFirst120Characters) {
  start_gateway();
  start_bridge();
  const std::string accents(130, 'x');
  std::string multibyte;
  for (int i = 0; i < 130; ++i) multibyte += "\xc3\xa9";
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    co_await s->send_text(R"({"type": "pong", "data": ")" + accents + "\"}");
    co_await s->send_text(multibyte);
    EXPECT_TRUE(co_await log.wait_for("INFO WS RECV: ", 3s, 2));
  });
  const auto lines = log.lines();
  const std::string& ascii_line = lines.at(log.find("INFO WS RECV: {"));
  EXPECT_EQ(ascii_line.size(), std::string("INFO WS RECV: ").size() + 120);
  std::string cut;
  for (int i = 0; i < 120; ++i) cut += "\xc3\xa9";
  EXPECT_TRUE(log.contains("INFO WS RECV: " + cut));
  EXPECT_FALSE(log.contains("INFO WS RECV: " + cut + "\xc3"));
}

}  // namespace
}  // namespace halvane_test
