#include "bridge/router.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "bridge/command_run.hpp"
#include "bridge/detail/cancellation.hpp"
#include "bridge/detail/joined_line.hpp"
#include "bridge/gateway_close.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Command types whose runs go to the background instead of holding the receive loop.
const std::unordered_set<std::string_view>& long_commands() {
  static const std::unordered_set<std::string_view> set{
      "MOVE",           "TURN",         "SAFE_MOVE",          "SAFE_NAVIGATE_PATH", "SAFE_CIRCLE",
      "CIRCLE",         "NAVIGATE_PATH", "PATROL",            "SLAM_SAVE",          "NAV2_GOAL",
      "GO_TO_LOCATION", "DOCK",         "UNDOCK",             "KEYFRAME_START",     "KEYFRAME_STOP",
      "MAP_UPLOAD",     "MAP_DOWNLOAD", "CALIBRATE_ROTATION", "CALIBRATE_DISTANCE", "CALIBRATE_FULL",
      "SAVE_FINGERPRINT", "SCAN_BLE",   "DETECT_OBJECTS",     "DETECT_AND_INGEST"};
  return set;
}

constexpr std::size_t received_log_chars = 120;

json::value* member(json::object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

// "WS RECV: " and the first characters of the payload.
void log_received(Logger& log, std::string_view payload) {
  if (!log.enabled(LogLevel::info)) return;
  detail::log_info_joined(log, "WS RECV: ", first_characters(payload, received_log_chars));
}

// Logs and routes one message. A background command starts here; what the receive loop must
// wait for before the next message (an inline command's run, a refusal) is handed back to
// it, so that a message that needs no waiting costs no coroutine of its own.
std::optional<asio::awaitable<void>> on_recv(const std::shared_ptr<GatewaySession>& session, std::string_view payload,
                                             const asio::any_io_executor& executor) {
  log_received(session->log, payload);
  InboundRoute routed = route(payload, &session->skills);
  switch (routed.route) {
    case Route::malformed:
    case Route::pong:
      return std::nullopt;
    case Route::service_response:
      session->service_calls.resolve(routed.response_data);
      return std::nullopt;
    case Route::background_command:
      if (session->background_commands >= session->settings.MAX_BACKGROUND_COMMANDS) {
        return refuse_command(session, std::move(routed.message),
                              "too many commands running (at most " +
                                  std::to_string(session->settings.MAX_BACKGROUND_COMMANDS) + ")");
      }
      ++session->background_commands;
      session->tasks->spawn(executor, run_and_respond(session, std::move(routed.message), routed.target),
                            [session](const std::exception_ptr&) { --session->background_commands; });
      return std::nullopt;
    case Route::inline_command:
      return run_and_respond(session, std::move(routed.message), routed.target);
  }
  return std::nullopt;
}

}  // namespace

InboundRoute route(std::string_view raw, const RunSkills* skills) {
  InboundRoute routed;
  json::value parsed;
  try {
    parsed = wire::parse(raw);
  } catch (const wire::ParseError&) {
    return routed;
  }
  if (!parsed.is_object()) throw std::invalid_argument("message is not a map");
  json::object& message = parsed.get_object();
  const json::value* type = member(message, "type");
  const auto is_type = [&](std::string_view name) { return type && type->is_string() && type->get_string() == name; };

  if (is_type("pong")) {
    routed.route = Route::pong;
    return routed;
  }
  json::value* data = member(message, "data");
  if (is_type("service_response")) {
    routed.route = Route::service_response;
    routed.response_data = data ? std::move(*data) : json::value(json::object());
    return routed;
  }

  if (data && !data->is_object()) throw std::invalid_argument("message data is not a map");
  const json::value* cmd_type = data ? member(data->get_object(), "command_type") : nullptr;
  if (cmd_type && (cmd_type->is_array() || cmd_type->is_object()))
    throw std::invalid_argument("command_type is not a scalar");
  bool long_command = false;
  if (cmd_type && cmd_type->is_string()) {
    const std::string_view command = cmd_type->get_string();
    if (skills) routed.target = skills->find(command);
    long_command = long_commands().contains(command) || (routed.target && routed.target->background);
  } else if (skills && !cmd_type) {
    routed.target = skills->find("");  // no command_type: the empty type
  }
  routed.route = long_command ? Route::background_command : Route::inline_command;
  routed.message = std::move(message);
  return routed;
}

asio::awaitable<void> recv_loop(std::shared_ptr<GatewaySession> session,
                                std::shared_ptr<transport::Connection> connection) {
  std::exception_ptr failure;
  try {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto received = co_await connection->receive();
      if (received.status != transport::ReceiveStatus::message) {
        log_gateway_close(*connection, session->log);
        co_return;
      }
      auto wait = on_recv(session, received.message.payload, executor);
      if (wait) co_await std::move(*wait);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  session->log.warning("recv_loop error: " + detail::describe(failure));
}

}  // namespace halvane_ros2_bridge
