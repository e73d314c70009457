#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "bridge/gateway_session.hpp"
#include "halvane_gateway_sim/gateway.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/sensor_cache.hpp"

// Runs a real bridge against the test Gateway on 127.0.0.1, both on one io_context on the
// test's thread. Each test has a logger and a bridge state of its own.
namespace halvane_test {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_gateway_sim::Session;

// Every log line of the bridge, as "LEVEL message" (the timestamp cut off).
class LogCapture {
 public:
  explicit LogCapture(halvane_ros2_bridge::Logger& logger);
  ~LogCapture();
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view line_prefix) const;
  bool contains(std::string_view line_prefix) const { return count(line_prefix) > 0; }
  // Index of the first line starting with `line_prefix` at or after `from`, or npos.
  std::size_t find(std::string_view line_prefix, std::size_t from = 0) const;
  // Waits until a line starting with `line_prefix` has been logged `times` times.
  asio::awaitable<bool> wait_for(std::string line_prefix, std::chrono::milliseconds limit, std::size_t times = 1) const;

 private:
  halvane_ros2_bridge::Logger& logger_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A skills plugin made of the test's functions: it declares `types` (those in `background`
// run in the background, those in `driving` drive the robot) and hands every command to
// handle_command. No handle_command: no plugin.
struct TestSkills {
  std::vector<std::string> types{"", "X", "PROBE", "ECHO", "WAIT", "MOVE", "move", "FAIL", "ASK", "GO_TO_LOCATION"};
  std::vector<std::string> background;
  std::vector<std::string> driving;
  std::function<asio::awaitable<json::value>(json::object& message)> handle_command;
  std::function<bool()> should_capture_keyframe = [] { return false; };
  std::function<void()> capture_keyframe = [] {};
  std::function<asio::awaitable<void>()> maybe_upload_keyframe_batch = []() -> asio::awaitable<void> { co_return; };
  // Called with the run's host when the plugin's object is made.
  std::function<void(halvane_ros2_bridge::skills::Host&)> created;
  // Not empty: making the plugin's object throws std::runtime_error with this text.
  std::string create_failure;

  halvane_ros2_bridge::SkillsPlugin plugin(std::string name = "test_skills") const;
};

// Robot-side collaborators under the test's control.
struct TestRobot {
  std::function<json::value(std::int64_t)> sim_data = [](std::int64_t tick) {
    return json::value(json::object{{"tick", tick}});
  };
  std::function<json::value(const halvane_ros2_bridge::SharedState&)> ros2_data =
      [](const halvane_ros2_bridge::SharedState&) { return json::value(); };
  std::function<void(std::stop_token, std::shared_ptr<halvane_ros2_bridge::SharedState>)> spin_thread;  // empty: none
  TestSkills skills;                                           // no handle_command: no skills
  std::vector<halvane_ros2_bridge::SkillsPlugin> more_skills;  // after `skills`

  std::shared_ptr<const halvane_ros2_bridge::Collaborators> collaborators() const;
};

halvane_ros2_bridge::Settings test_settings(std::string gateway_url);
// Passes 0.5 s apart, for tests that close from the Gateway and expect the receive loop's
// end: with 50 ms a loaded machine may start a pass between the close and that end, and the
// pass's send then meets the closed connection first (the failure road, with its pause).
halvane_ros2_bridge::Settings settings_for_gateway_closes(std::string gateway_url);

class BridgeTest : public ::testing::Test {
 protected:
  // Starts the Gateway (not yet the bridge).
  void start_gateway(GatewayOptions options = {});
  // Starts _run of a bridge for the running Gateway (or `gateway_url`).
  void start_bridge(halvane_ros2_bridge::Settings settings, const TestRobot& robot = {});
  void start_bridge(const TestRobot& robot = {}) { start_bridge(test_settings(gateway->base_url()), robot); }
  // Starts _run of `made` as it is.
  void start_bridge(std::unique_ptr<halvane_ros2_bridge::DeviceBridge> made);
  // A bridge for `settings` on the test's logger and state, with the process's own robot side
  // (or `collaborators`).
  std::unique_ptr<halvane_ros2_bridge::DeviceBridge> make_bridge(
      halvane_ros2_bridge::Settings settings,
      std::shared_ptr<const halvane_ros2_bridge::Collaborators> collaborators = nullptr);

  // Runs `body` on the loop until it ends; fails the test when it takes longer than
  // `limit`. Then cancels the bridge and lets it close.
  void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 30s);

  // Cancels the bridge's _run, as a signal does.
  void stop_bridge() { stop_bridge_.emit(asio::cancellation_type::terminal); }

  // The next device session, or a test failure.
  asio::awaitable<std::shared_ptr<Session>> session(std::chrono::milliseconds limit = 5s);
  // The next session, once the bridge streams on it (its welcome handled, the connection
  // published): what the test sends then is routed, not taken as the welcome.
  asio::awaitable<std::shared_ptr<Session>> streaming_session(std::chrono::milliseconds limit = 5s);
  // The next message of `type` on `s`, or a test failure (then an empty map).
  asio::awaitable<json::object> next(Session& s, std::string type, std::chrono::milliseconds limit = 5s);
  // Sends the command {"command_type": type, "command_id": id, members...} and waits up to 30 s
  // for its response's data. Not a coroutine, so that the members may be temporaries.
  template <class... Members>
  asio::awaitable<json::object> command(Session& s, std::string_view type, json::value id, Members&&... key_values);
  asio::awaitable<json::object> answered(Session& s, json::object data);

  halvane_ros2_bridge::SharedState& cfg() { return *shared_state; }
  // The state of the bridge running on the loop (its context, its pending service calls);
  // a test failure when none runs.
  halvane_ros2_bridge::GatewaySession& bridge_state();

  asio::io_context io{1};
  const std::shared_ptr<halvane_ros2_bridge::Logger> logger = std::make_shared<halvane_ros2_bridge::Logger>();
  const std::shared_ptr<halvane_ros2_bridge::SharedState> shared_state =
      std::make_shared<halvane_ros2_bridge::SharedState>(logger);
  LogCapture log{*logger};
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<halvane_ros2_bridge::DeviceBridge> bridge;
  bool bridge_finished = false;
  std::exception_ptr bridge_outcome;

 private:
  asio::cancellation_signal stop_bridge_;
};

// The data member of a message.
const json::object& data_of(const json::object& message);

// A map from its members given as key, value, key, value, ... A braced list cannot stand
// inside a co_await expression (g++ 12: see docs/gcc12-coroutines.md), so the
// helpers below take members this way.
inline void put_members(json::object&) {}
template <class Key, class Value, class... Rest>
void put_members(json::object& object, Key&& key, Value&& value, Rest&&... rest) {
  object[std::string_view(key)] = json::value(std::forward<Value>(value));
  put_members(object, std::forward<Rest>(rest)...);
}
template <class... Members>
json::object members(Members&&... key_values) {
  static_assert(sizeof...(Members) % 2 == 0, "members come as key, value pairs");
  json::object object;
  put_members(object, std::forward<Members>(key_values)...);
  return object;
}

// Sends {"type": type, "data": data} in the wire form. Not a coroutine: the text is made at
// once, so `data` may be a temporary.
asio::awaitable<void> send(Session& s, std::string_view type, const json::object& data);
// Sends {"type": type, "data": {members...}}.
template <class... Members>
asio::awaitable<void> send_message(Session& s, std::string_view type, Members&&... key_values) {
  return send(s, type, members(std::forward<Members>(key_values)...));
}
// Sends the command {"type": "command", "data": {"command_type": type, "command_id": id,
// members...}}.
template <class... Members>
asio::awaitable<void> send_command(Session& s, std::string_view type, json::value id, Members&&... key_values) {
  json::object data = members("command_type", type, "command_id", std::move(id), std::forward<Members>(key_values)...);
  return send(s, "command", data);
}
template <class... Members>
asio::awaitable<json::object> BridgeTest::command(Session& s, std::string_view type, json::value id,
                                                  Members&&... key_values) {
  return answered(s, members("command_type", type, "command_id", std::move(id), std::forward<Members>(key_values)...));
}

// ASSERT_* cannot return from a coroutine: this fails the test and co_returns.
#define CO_ASSERT_TRUE(condition)                       \
  do {                                                  \
    if (!(condition)) {                                 \
      ADD_FAILURE() << "assertion failed: " #condition; \
      co_return;                                        \
    }                                                   \
  } while (false)

// Pauses the test coroutine.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace halvane_test
