#include "bridge/command_run.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/detail/cancellation.hpp"
#include "bridge/detail/joined_line.hpp"
#include "bridge/outbound.hpp"
#include "halvane_ros2_bridge/bridge/service_calls.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t refused_id_log_chars = 80;

// The command_id of a message's data, as the handler left the message; "" when absent.
// Valid while the message is unchanged.
const json::value& command_id_of(const json::object& message) {
  static const json::value none("");
  const auto data = message.find("data");
  if (data == message.end()) return none;
  if (!data->value().is_object()) throw std::invalid_argument("message data is not a map");
  const json::object& fields = data->value().get_object();
  const auto id = fields.find("command_id");
  return id == fields.end() ? none : id->value();
}

// Parity with the Python peers: an absent status reads "None", as str(None) does.
std::string status_text(const json::object& result) {
  const auto status = result.find("status");
  if (status == result.end()) return "None";
  if (status->value().is_string()) return std::string(status->value().get_string());
  return wire::to_json(status->value());
}

// The command type as the unknown-command answer names it: its text, another value in JSON.
std::string command_type_text(const json::object& message) {
  const auto data = message.find("data");
  if (data == message.end() || !data->value().is_object()) return {};
  const json::value* type = data->value().get_object().if_contains("command_type");
  if (type == nullptr) return {};
  if (type->is_string()) return std::string(type->get_string());
  return wire::to_json(*type);
}

// For LOG_LEVEL=DEBUG: a plugin's handle_command and how long it took, however it ended
// (its type read before the handler may change the message). Costs nothing otherwise.
class PluginCall {
 public:
  PluginCall(Logger& log, const json::object& message) : log_(log) {
    if (!log.enabled(LogLevel::debug)) return;
    type_ = command_type_text(message);
    started_ = std::chrono::steady_clock::now();
    log.debug("Skills: " + type_ + " handed to its plugin");
  }
  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;
  ~PluginCall() { finish(returned_ ? "returned" : "ended without a result (failed or cancelled)"); }
  void returned() const noexcept { returned_ = true; }

 private:
  void finish(const char* how) const noexcept {
    if (!started_) return;
    try {
      const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - *started_;
      char ms[32];
      std::snprintf(ms, sizeof ms, "%.1f", took.count());
      log_.debug("Skills: " + type_ + " " + how + " after " + ms + " ms");
    } catch (...) {
      // A destructor's line: none when there is no memory for it.
    }
  }
  Logger& log_;
  std::string type_;
  std::optional<std::chrono::steady_clock::time_point> started_;
  mutable bool returned_ = false;
};

void log_response_sent(Logger& log, std::string_view status) {
  detail::log_info_joined(log, "Command response sent: ", status);
}

}  // namespace

asio::awaitable<void> run_and_respond(std::shared_ptr<GatewaySession> session, json::object message,
                                      const CommandRoute* target) {
  std::exception_ptr failure;
  try {
    if (!target && !session->skills.any()) throw std::logic_error("skills not loaded: handle_command is unavailable");
    std::string response;
    std::string status;
    {
      // Named first, not a conditional inside the co_await (see docs/gcc12-coroutines.md).
      json::value result;
      if (target) {
        const PluginCall call(session->log, message);
        result = co_await target->plugin->handle_command(message);
        call.returned();
      } else {
        result = failure_result("unknown command: " + command_type_text(message));
      }
      if (!is_true(result)) co_return;
      if (!result.is_object()) throw std::invalid_argument("command result is not a map");
      response = outbound::command_response(command_id_of(message), result.get_object());
      status = status_text(result.get_object());
      // Nothing of the command is needed while its answer waits to be sent: the commands of
      // a burst give their memory back to the ones behind them.
      message = json::object();
    }

    const auto connection = session->ws;  // the current connection, not the one the command came on
    co_await connection->send_text(std::move(response));
    log_response_sent(session->log, status);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  session->log.error("Command execution error: " + detail::describe(failure));
}

asio::awaitable<void> refuse_command(std::shared_ptr<GatewaySession> session, json::object message, std::string why) {
  Logger& log = session->log;
  std::exception_ptr failure;
  try {
    const json::value& id = command_id_of(message);
    log.warning("Command refused: " + why + ", command_id " +
                std::string(first_characters(wire::to_json(id), refused_id_log_chars)));
    std::string response = outbound::command_response(id, failure_result(std::move(why)));
    const auto connection = session->ws;
    co_await connection->send_text(std::move(response));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  log.error("Command execution error: " + detail::describe(failure));
}

}  // namespace halvane_ros2_bridge
