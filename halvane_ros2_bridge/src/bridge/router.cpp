#include "bridge/router.hpp"

#include <exception>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/command_run.hpp"
#include "bridge/detail/cancellation.hpp"
#include "bridge/detail/joined_line.hpp"
#include "bridge/gateway_close.hpp"
#include "bridge/inbox.hpp"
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

// The end of a command run that the runner waits for.
struct Finished {
  explicit Finished(const asio::any_io_executor& executor) : waiters(executor) {}
  bool done = false;
  transport::detail::WaitQueue waiters;
};

asio::awaitable<void> wait_until_finished(std::shared_ptr<Finished> finished) {
  while (!finished->done) co_await finished->waiters.wait();
}

// A command that drives the robot, as a task whose cancellation signal the session keeps
// while it runs; `ended` when it has ended.
template <class Ended>
void spawn_driving(const std::shared_ptr<GatewaySession>& session, InboundRoute routed,
                   const asio::any_io_executor& executor, Ended ended) {
  // The run may even end inside spawn(), before it is listed: then it never is.
  struct Listing {
    std::optional<std::list<asio::cancellation_signal*>::iterator> entry;
    bool ended = false;
  };
  const auto listing = std::make_shared<Listing>();
  asio::cancellation_signal& signal =
      session->tasks->spawn(executor, run_and_respond(session, std::move(routed.message), routed.target),
                            [session, listing, ended = std::move(ended)](const std::exception_ptr&) mutable {
                              if (listing->entry) session->driving_commands.erase(*listing->entry);
                              listing->ended = true;
                              ended();
                            });
  if (!listing->ended) listing->entry = session->driving_commands.insert(session->driving_commands.end(), &signal);
}

// Starts a command as its route says: a background one as a task of its own, or refused
// at the cap; what the runner must wait for before the next command (an inline command's
// run, a refusal) is handed back to it.
std::optional<asio::awaitable<void>> dispatch(const std::shared_ptr<GatewaySession>& session, InboundRoute routed,
                                              const asio::any_io_executor& executor) {
  const bool driving = routed.target && routed.target->drives_robot;
  if (routed.route == Route::background_command) {
    if (session->background_commands >= session->settings.MAX_BACKGROUND_COMMANDS) {
      return refuse_command(session, std::move(routed.message),
                            "too many commands running (at most " +
                                std::to_string(session->settings.MAX_BACKGROUND_COMMANDS) + ")");
    }
    ++session->background_commands;
    if (!driving) {
      session->tasks->spawn(executor, run_and_respond(session, std::move(routed.message), routed.target),
                            [session](const std::exception_ptr&) { --session->background_commands; });
      return std::nullopt;
    }
    spawn_driving(session, std::move(routed), executor, [session] { --session->background_commands; });
    return std::nullopt;
  }
  if (!driving) return run_and_respond(session, std::move(routed.message), routed.target);
  // A task of its own, so that the connection's end can cancel it; the runner still waits.
  auto finished = std::make_shared<Finished>(executor);
  spawn_driving(session, std::move(routed), executor, [finished] {
    finished->done = true;
    finished->waiters.notify_all();
  });
  return wait_until_finished(std::move(finished));
}

// The reader of one connection: logs and routes each message as it arrives. Service
// responses are handled and pongs dropped at once; commands go to the inbox in order, and so
// does the end of the stream or a failure, after which nothing more is read.
asio::awaitable<void> read_messages(std::shared_ptr<GatewaySession> session,
                                    std::shared_ptr<transport::Connection> connection, std::shared_ptr<Inbox> inbox) {
  try {
    for (;;) {
      auto received = co_await connection->receive();
      if (received.status != transport::ReceiveStatus::message) {
        inbox->close(InboxItem{InboxItem::Kind::ended, {}, nullptr, 0});
        co_return;
      }
      const std::string_view payload = received.message.payload;
      log_received(session->log, payload);
      InboundRoute routed = route(payload, &session->skills);
      switch (routed.route) {
        case Route::malformed:
        case Route::pong:
          break;
        case Route::service_response:
          session->service_calls.resolve(routed.response_data);
          break;
        case Route::inline_command:
        case Route::background_command: {
          // Named first, not an aggregate inside the co_await (see "Coroutines and g++ 12").
          InboxItem command{InboxItem::Kind::command, std::move(routed), nullptr, payload.size()};
          co_await inbox->push(std::move(command));
          break;
        }
      }
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (detail::is_cancellation(failure)) throw;
    inbox->close(InboxItem{InboxItem::Kind::failed, {}, std::move(failure), 0});
  }
}

// Commands read ahead of the runner: as many bytes as the transport reads ahead of the reader.
std::size_t connection_inbound_bound(const GatewaySession&) { return transport::ConnectionOptions().inbound_queue_bytes; }

// Cancels the reader however the receive loop is left.
struct StopReading {
  explicit StopReading(std::shared_ptr<asio::cancellation_signal> stop) : signal(std::move(stop)) {}
  StopReading(const StopReading&) = delete;
  StopReading& operator=(const StopReading&) = delete;
  ~StopReading() { signal->emit(asio::cancellation_type::terminal); }
  std::shared_ptr<asio::cancellation_signal> signal;
};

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
    const auto inbox = std::make_shared<Inbox>(executor, connection_inbound_bound(*session));
    // The reader's own signal, which outlives it: its completion handler holds it.
    const auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, read_messages(session, connection, inbox),
                   asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
    const StopReading stop_reading(stop);
    for (;;) {
      InboxItem item = co_await inbox->pop();
      if (item.kind == InboxItem::Kind::ended) {
        log_gateway_close(*connection, session->log);
        co_return;
      }
      if (item.kind == InboxItem::Kind::failed) std::rethrow_exception(item.failure);
      auto wait = dispatch(session, std::move(item.routed), executor);
      if (wait) co_await std::move(*wait);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  session->log.warning("recv_loop error: " + detail::describe(failure));
}

}  // namespace halvane_ros2_bridge
