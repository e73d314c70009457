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

#include "bridge/command_queue.hpp"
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

constexpr std::size_t received_log_chars = 120;

// Not const, so that route can move the found value out of the message.
json::value* member(json::object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

// "WS RECV: " and the first characters of the payload.
void log_received(Logger& log, std::string_view payload) {
  if (!log.enabled(LogLevel::info)) return;
  detail::log_info_joined(log, "WS RECV: ", first_characters(payload, received_log_chars));
}

// A command that drives the robot, as a task whose cancellation signal the session keeps
// while it runs; `ended` when it has ended.
template <class Ended>
void spawn_driving(const std::shared_ptr<GatewaySession>& session, InboundRoute routed,
                   const asio::any_io_executor& executor, Ended ended) {
  // Listed first; the run's end never comes inside spawn() (co_spawn posts the completion of
  // a run that did not wait), so its signal is in place before anything can emit it.
  const auto entry = session->driving_commands.insert(session->driving_commands.end(), nullptr);
  *entry = &session->tasks->spawn(executor, run_and_respond(session, std::move(routed.message), routed.target),
                                  [session, entry, ended = std::move(ended)](const std::exception_ptr&) mutable {
                                    session->driving_commands.erase(entry);
                                    ended();
                                  });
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

// Whether a background command can start as it arrives, with no hand-over to the runner: it
// would start at once there too (nothing before it, under the cap), and nothing is awaited.
bool starts_at_once(const GatewaySession& session, const CommandQueue& queue, const InboundRoute& routed) {
  return routed.route == Route::background_command && queue.waiting.empty() && queue.runner.waiting() &&
         session.background_commands < session.settings.MAX_BACKGROUND_COMMANDS;
}

// Starts a command as its route says: a background one as a task of its own, or refused at
// the cap; what the runner must wait for before the next command (an inline command's run, a
// refusal) is handed back to it. An inline command that drives the robot runs as a task of
// its own too, so that the connection's end can cancel it.
std::optional<asio::awaitable<void>> dispatch(const std::shared_ptr<GatewaySession>& session, InboundRoute routed,
                                              const asio::any_io_executor& executor) {
  const bool driving = routed.target && routed.target->drives_robot;
  if (routed.route == Route::background_command) {
    if (session->background_commands >= session->settings.MAX_BACKGROUND_COMMANDS) {
      return refuse_command(
          session, std::move(routed.message),
          "too many commands running (at most " + std::to_string(session->settings.MAX_BACKGROUND_COMMANDS) + ")");
    }
    ++session->background_commands;
    const auto ended = [session] { --session->background_commands; };
    if (driving) {
      spawn_driving(session, std::move(routed), executor, ended);
    } else {
      session->tasks->spawn(executor, run_and_respond(session, std::move(routed.message), routed.target),
                            [ended](const std::exception_ptr&) { ended(); });
    }
    return std::nullopt;
  }
  if (!driving) return run_and_respond(session, std::move(routed.message), routed.target);
  auto finished = std::make_shared<Finished>(executor);
  spawn_driving(session, std::move(routed), executor, [finished] {
    finished->done = true;
    finished->waiters.notify_all();
  });
  return wait_until_finished(std::move(finished));
}

// Commands read ahead of the runner: as many bytes as the transport reads ahead of the reader.
std::size_t command_queue_bound() { return transport::ConnectionOptions().inbound_queue_bytes; }

// The reader of one connection: logs and routes each message as it arrives. Service
// responses are handled and pongs dropped at once; commands go to the runner in order, and so
// does the end of the stream or a failure, after which nothing more is read.
asio::awaitable<void> read_messages(std::shared_ptr<GatewaySession> session,
                                    std::shared_ptr<transport::Connection> connection,
                                    std::shared_ptr<CommandQueue> queue) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t bound = command_queue_bound();
  try {
    for (;;) {
      auto received = co_await connection->receive();
      if (received.status != transport::ReceiveStatus::message) break;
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
        case Route::background_command:
          if (starts_at_once(*session, *queue, routed)) {
            dispatch(session, std::move(routed), executor);
            break;
          }
          queue->bytes += payload.size();
          queue->waiting.push_back(CommandQueue::Waiting{std::move(routed), payload.size()});
          queue->runner.wake();  // runs the command now when the runner had nothing to do
          while (!queue->waiting.empty() && queue->bytes >= bound) co_await queue->room.wait();
          break;
      }
    }
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (detail::is_cancellation(failure)) throw;
    queue->failure = std::move(failure);
  }
  queue->closed = true;
  queue->runner.wake();
}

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
    long_command = routed.target ? routed.target->background : is_long_command_type(command);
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
    const auto queue = std::make_shared<CommandQueue>(executor);
    // The reader's own signal, which outlives it: its completion handler holds it.
    const auto stop = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(executor, read_messages(session, connection, queue),
                   asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
    const StopReading stop_reading(stop);
    for (;;) {
      if (queue->waiting.empty()) {
        if (queue->closed) break;
        co_await queue->runner.wait();
        continue;
      }
      CommandQueue::Waiting next = std::move(queue->waiting.front());
      queue->waiting.pop_front();
      queue->bytes -= next.bytes;
      queue->room.notify_one();
      auto wait = dispatch(session, std::move(next.routed), executor);
      if (wait) co_await std::move(*wait);
    }
    if (queue->failure) std::rethrow_exception(queue->failure);
    log_gateway_close(*connection, session->log);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  session->log.warning("recv_loop error: " + detail::describe(failure));
}

}  // namespace halvane_ros2_bridge
