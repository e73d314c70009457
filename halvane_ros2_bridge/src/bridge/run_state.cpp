/*
 * Keeps one device connected to the gateway over a WebSocket. serve_one_connection opens a
 * connection, authenticates, gives the welcome a bounded time, then runs the receive loop as a
 * task of its own beside the telemetry loop, and closes when telemetry returns or throws. Inbound
 * messages pass through on_recv, where listed long commands get their own task and other commands
 * hold the receive loop until answered. The coroutines share this object: ws is the latest
 * connection, and tick goes on counting telemetry passes across reconnects. The welcome's context
 * must be merged before the calibration is taken from it.
 */
#include "bridge/run_state.hpp"

#include <algorithm>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/telemetry_rules.hpp"
#include "halvane_ros2_bridge/robot/log.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"
#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Command types whose runs go to the background instead of holding the receive loop.
const std::unordered_set<std::string_view>& LONG_COMMANDS() {
  // The views point at string literals, so they stay valid as long as the set. The match is exact:
  // "MOVE" goes to the background, while "move" runs inline and holds the receive loop until it is
  // answered.
  static const std::unordered_set<std::string_view> set{
      "MOVE",           "TURN",         "SAFE_MOVE",          "SAFE_NAVIGATE_PATH", "SAFE_CIRCLE",
      "CIRCLE",         "NAVIGATE_PATH", "PATROL",            "SLAM_SAVE",          "NAV2_GOAL",
      "GO_TO_LOCATION", "DOCK",         "UNDOCK",             "KEYFRAME_START",     "KEYFRAME_STOP",
      "MAP_UPLOAD",     "MAP_DOWNLOAD", "CALIBRATE_ROTATION", "CALIBRATE_DISTANCE", "CALIBRATE_FULL",
      "SAVE_FINGERPRINT", "SCAN_BLE",   "DETECT_OBJECTS",     "DETECT_AND_INGEST"};
  return set;
}

constexpr auto welcome_time_limit = 5s;
constexpr std::size_t welcome_log_chars = 200;
constexpr std::size_t received_log_chars = 120;
// 50 checks with a pause of 100 ms after each make the 5 s that the warning in start_up names;
// change them together.
constexpr int node_ready_checks = 50;
constexpr auto node_ready_pause = 100ms;

// append_json_string writes the quotes as well as the escapes, so the text before it ends without
// one. The key abc gives {"type": "auth", "data": {"api_key": "abc"}}.
std::string auth_message(const std::string& api_key) {
  std::string text = R"({"type": "auth", "data": {"api_key": )";
  wire::append_json_string(text, api_key);
  text += "}}";
  return text;
}

std::string message_text(std::string_view type, const json::object& data) {
  std::string text = R"({"type": )";
  wire::append_json_string(text, type);
  text += R"(, "data": )";
  wire::append_json(text, data);
  text += '}';
  return text;
}

// Null means the key is absent; a key that holds a JSON null still gives a pointer. The pointer
// leads into the object, so it must not be used after the object is moved, changed or destroyed.
const json::value* member(const json::object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

// The `data` of an inbound message: an empty map when absent, a failure when not a map.
const json::object& data_of(const json::object& message, const json::object& empty) {
  const json::value* data = member(message, "data");
  // The caller supplies the empty map because a reference is returned: it has to outlive every use
  // of the result.
  if (!data) return empty;
  // In on_recv this failure ends the receive loop; in _run_and_respond it is caught and logged.
  if (!data->is_object()) throw std::invalid_argument("message data is not a map");
  return data->get_object();
}

// For the log line only: a string status appears without quotes, another value as JSON, and a
// missing one as None.
std::string status_text(const json::object& result) {
  const json::value* status = member(result, "status");
  if (!status) return "None";
  if (status->is_string()) return std::string(status->get_string());
  return wire::to_json(*status);
}

std::string frame_message(const std::string& device_id, const std::vector<std::uint8_t>& image, std::int64_t timestamp) {
  // Built in one buffer: the Base64 text is encoded straight into the message.
  static constexpr std::string_view head = R"({"type": "frame_data", "data": {"device_id": )";
  // The quotes around the image stand in this key and in the tail, because Base64 has no character
  // that JSON must escape.
  static constexpr std::string_view image_key = R"(, "image_base64": ")";
  static constexpr std::string_view tail = R"(", "format": "jpeg", "timestamp": )";
  std::string text;
  // The 8 spare bytes hold the id's two quotes and a few escapes. The 24 hold a 64-bit timestamp,
  // at most 20 characters with its sign, and the two closing braces. An id with more escapes only
  // costs a reallocation.
  text.reserve(head.size() + device_id.size() + 8 + image_key.size() + wire::base64_size(image.size()) +
               tail.size() + 24);
  text += head;
  wire::append_json_string(text, device_id);
  text += image_key;
  wire::append_base64(text, image);
  text += tail;
  text += std::to_string(timestamp);
  text += "}}";
  return text;
}

// The shared_ptr and the message are taken by value, so the coroutine's frame owns both and the
// RunState stays alive until the command is done. A spawned member coroutine would hold only a
// bare this.
asio::awaitable<void> run_in_background(std::shared_ptr<RunState> state, json::object message) {
  co_await state->_run_and_respond(std::move(message));
}

// Owns the state for the length of the receive loop, in the same way as run_in_background.
asio::awaitable<void> receive_in_background(std::shared_ptr<RunState> state,
                                            std::shared_ptr<transport::Connection> connection) {
  co_await state->recv_loop(std::move(connection));
}

}  // namespace

// The timer lives in the coroutine's frame. Cancelling the coroutine makes async_wait throw, so a
// pause ends early together with its task.
asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause_seconds(double seconds) {
  // max keeps its first argument when the comparison is false, so NaN as well as a negative number
  // becomes 0. 0.5 gives 500,000,000 ns.
  co_await pause(std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9)));
}

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Members are initialised in the order of their declaration, not of this list: cfg_ must stay
// declared before interval_, which is read through it. The bridge's values are copied, so a later
// change to it does not reach this run.
RunState::RunState(const DeviceBridge& bridge, std::shared_ptr<const Collaborators> collaborators)
    : url(bridge.gateway_url + "/ws/" + bridge.device_id),
      cfg_(Config::shared()),
      device_id_(bridge.device_id),
      api_key_(bridge.api_key),
      gateway_url_(bridge.gateway_url),
      mode_(bridge.mode),
      interval_(cfg_.settings_for(bridge.device_id, bridge.gateway_url, bridge.api_key, bridge.mode).INTERVAL),
      collaborators_(std::move(collaborators)) {}

transport::ConnectionOptions RunState::connection_options() const {
  transport::ConnectionOptions options;  // ping 20 s, pong within 10 s, 1 MiB inbound
  const Settings& settings = cfg_.settings();
  options.ca_file = settings.GATEWAY_CA_FILE;
  options.permessage_deflate = settings.PERMESSAGE_DEFLATE;
  return options;
}

// ---- start-up ------------------------------------------------------------------------

asio::awaitable<void> RunState::start_up() {
  if (!ros2_mode()) co_return;
  // An exception on the new thread could not reach the caller, so a missing function is refused
  // before the thread starts.
  if (!collaborators_->_ros2_spin_thread) throw std::logic_error("ros2_node has no spin thread");
  // The thread gets its own copy of the function and is detached: nothing here joins it, and
  // cancel_tasks does not stop it.
  std::thread(collaborators_->_ros2_spin_thread).detach();
  cfg_.log.info("rclpy spin thread started, waiting for node...");
  // A non-null velocity publisher is the sign that the node is up. The pause suspends only this
  // coroutine, so other work on the executor goes on.
  for (int check = 0; check < node_ready_checks; ++check) {
    if (cfg_._cmd_vel_pub.load()) break;
    co_await pause(node_ready_pause);
  }
  // Read once more because the node may have come up during the last pause. Start-up goes on
  // either way.
  if (cfg_._cmd_vel_pub.load()) cfg_.log.info("rclpy node ready");
  else cfg_.log.warning("rclpy node not ready after 5s, continuing anyway");
}

// ---- one connection ------------------------------------------------------------------

asio::awaitable<void> RunState::serve_one_connection() {
  // Stands outside the try: when opening fails there is no connection to close, and the exception
  // goes straight to the caller.
  auto connection = co_await transport::open_connection(url, connection_options());
  std::exception_ptr failure;
  try {
    co_await stream_on(connection);
  } catch (...) {
    // A catch handler may not contain co_await, so the exception is kept and the connection is
    // closed after the handler.
    failure = std::current_exception();
  }
  // The connection is closed however the scope is left; a cancelled coroutine cannot wait.
  if (failure && detail::is_cancellation(failure)) {
    connection->close_in_background();
    std::rethrow_exception(failure);
  }
  co_await connection->close();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> RunState::stream_on(const std::shared_ptr<transport::Connection>& connection) {
  ws = connection;
  cfg_.log.info("Connected to " + gateway_url_ + " as " + device_id_ + " (mode=" + mode_ + ")");
  co_await connection->send_text(auth_message(api_key_));
  cfg_.log.info("Auth message sent");
  // Must be over before the receive loop starts. Both read from the same connection, and on_recv
  // does not merge a welcome's context.
  co_await welcome_step(*connection);
  // Works on the merged context, which outlives a connection: after a welcome timeout, values from
  // an earlier welcome still count.
  apply_calibration();
  // Published only after the auth message and the welcome step, so that users of _ws_ref are not
  // handed this connection earlier.
  cfg_._ws_ref = connection;
  // Shared with the completion handler, which may run after a telemetry failure has already
  // destroyed this coroutine's frame.
  auto receive_task = std::make_shared<ReceiveTask>();
  const auto executor = co_await asio::this_coro::executor;
  start_receive_loop(executor, connection, receive_task);
  co_await telemetry_loop(*receive_task);
}

asio::awaitable<void> RunState::welcome_step(transport::Connection& connection) {
  const auto received = co_await connection.receive_for(welcome_time_limit);
  switch (received.status) {
    case transport::ReceiveStatus::timed_out:
      // A missing welcome is no failure. One that arrives later is read by the receive loop and
      // does not reach handle_welcome.
      cfg_.log.warning("Welcome message timeout");
      co_return;
    case transport::ReceiveStatus::ended:
      // Thrown rather than returned, because a normal return from serve_one_connection means that
      // the receive loop has ended.
      throw transport::ConnectionError("connection closed while waiting for the welcome");
    case transport::ReceiveStatus::message:
      handle_welcome(received.message);
      co_return;
  }
}

// Lenient up to the context: a binary message, bad JSON, a wrong shape or a context that is_true
// refuses leaves everything as it was. Only a context that counts as true without being a map
// throws, and that ends the connection.
void RunState::handle_welcome(const transport::InboundMessage& welcome) {
  cfg_.log.info("Welcome received: " + std::string(first_characters(welcome.payload, welcome_log_chars)));
  if (welcome.binary) return;  // counts as a welcome without context
  json::value wdata;
  try {
    wdata = wire::parse(welcome.payload);
  } catch (const wire::ParseError&) {
    return;
  }
  if (!wdata.is_object()) return;
  const json::value* data = member(wdata.get_object(), "data");
  if (data && !data->is_object()) return;
  const json::value* ctx = data ? member(data->get_object(), "context") : nullptr;
  if (!ctx || !is_true(*ctx)) return;
  if (!ctx->is_object()) throw std::invalid_argument("welcome context is not a map");
  // Merged key by key, not replaced: {"a": 1, "b": 2} and a welcome with {"b": 3} give {"a": 1,
  // "b": 3}.
  for (const auto& [key, value] : ctx->get_object()) cfg_._gw_context[key] = value;
  cfg_.log.info("Gateway context: " + wire::to_json(cfg_._gw_context));
}

void RunState::apply_calibration() {
  if (!rules::apply_calibration(cfg_._gw_context, cfg_.ROTATION_SCALE, cfg_.DISTANCE_SCALE)) return;
  cfg_.log.info("Calibration loaded: rot=" + wire::to_json(cfg_.ROTATION_SCALE) +
                ", dist=" + wire::to_json(cfg_.DISTANCE_SCALE));
}

void RunState::start_receive_loop(const asio::any_io_executor& executor,
                                  const std::shared_ptr<transport::Connection>& connection,
                                  const std::shared_ptr<ReceiveTask>& receive_task) {
  // The handler sets the flag whether or not it is given an exception, so telemetry stops in both
  // cases. shared_from_this needs this object to be owned by a shared_ptr already.
  tasks_->spawn(executor, receive_in_background(shared_from_this(), connection),
                [receive_task](const std::exception_ptr&) { receive_task->finished = true; });
}

// ---- telemetry -----------------------------------------------------------------------

asio::awaitable<void> RunState::telemetry_loop(const ReceiveTask& receive_task) {
  // The flag is looked at only after a pass and its pause, so the end of the receive loop is
  // noticed up to an interval late. It is a plain bool, which requires the handler and this loop
  // not to run at the same time on different threads.
  for (;;) {
    co_await telemetry_pass();
    co_await pause_seconds(interval_);
    if (receive_task.finished) co_return;
  }
}

asio::awaitable<void> RunState::telemetry_pass() {
  const json::value data = snapshot();
  if (!data.is_object()) throw std::invalid_argument("sensor snapshot is not a map");
  json::object status{{"device_id", device_id_}, {"timestamp", wall_clock_ms()}};
  // The snapshot is laid over the two fields above, so a device_id or timestamp of its own
  // replaces them.
  for (const auto& [key, value] : data.get_object()) status[key] = value;
  co_await ws->send_text(message_text("status_update", status));

  co_await send_camera_frame_if_due();
  co_await keyframe_hooks();
  if (tick % 10 == 0) cfg_.log.info("Sent " + std::to_string(tick) + " status_updates");
  // Reached only when nothing in the pass threw: a pass that failed is repeated under the same
  // number on the next connection.
  ++tick;
}

json::value RunState::snapshot() {
  if (ros2_mode()) {
    json::value data = collaborators_->get_ros2_data();
    // Data that is_true refuses falls through to the simulated data, so a ROS 2 mode also reports
    // simulated status while the node has nothing to give.
    if (is_true(data)) return data;
  }
  return collaborators_->get_sim_data(tick);
}

asio::awaitable<void> RunState::send_camera_frame_if_due() {
  bool streaming = false;
  // Two frames a second apply when the cache names no rate. The values are copied out so that
  // encoding and sending happen without the lock.
  CacheValue stream_fps = json::value(2);
  CacheValue frame;
  {
    // Three reads and pointer copies only: the spin thread waits for this lock.
    const std::lock_guard lock(cfg_._ros2_lock);
    const auto& cache = cfg_._ros2_cache;
    if (auto it = cache.find(cache_key::camera_stream); it != cache.end()) streaming = it->second.is_true();
    if (auto it = cache.find(cache_key::camera_stream_fps); it != cache.end()) stream_fps = it->second;
    // Without streaming, frame keeps its default value and the check after the lock ends the
    // method.
    if (streaming) {
      if (auto it = cache.find(cache_key::camera_frame); it != cache.end()) frame = it->second;
    }
  }
  if (!frame.is_true()) co_return;
  // One frame goes out every k passes: with k = 3, at ticks 0, 3 and 6. The remainder below
  // requires that k is not 0.
  const std::int64_t k = rules::frame_period(interval_, stream_fps);
  if (tick % k != 0) co_return;
  const ImageBytes* image = frame.image();
  if (!image) throw std::invalid_argument("camera_frame is not a byte string");
  co_await ws->send_text(frame_message(device_id_, **image, wall_clock_ms()));
}

asio::awaitable<void> RunState::keyframe_hooks() {
  // Comes first, so that missing skills are a failure only while capture is active.
  if (!cfg_._kf_capture_active) co_return;
  const Skills& skills = collaborators_->skills;
  if (!skills.present()) throw std::logic_error("skills not loaded: _should_capture_keyframe is unavailable");
  if (!skills._should_capture_keyframe()) co_return;
  skills._capture_keyframe();
  // Tried only in a pass that has just captured. It is awaited inside the pass, so a slow upload
  // delays the next status_update.
  co_await skills._maybe_upload_keyframe_batch();
}

// ---- inbound -------------------------------------------------------------------------

asio::awaitable<void> RunState::recv_loop(std::shared_ptr<transport::Connection> connection) {
  std::exception_ptr failure;
  try {
    for (;;) {
      auto received = co_await connection->receive();
      if (received.status != transport::ReceiveStatus::message) co_return;
      // Awaited before the next receive, which keeps the messages in order. An exception from one
      // message ends the whole loop, not just that message.
      co_await on_recv(std::move(received.message));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // failure is set here, because the other way out of the loop is co_return. A cancellation must
  // pass on so that the task ends as cancelled; other failures stop at the log.
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  cfg_.log.warning("recv_loop error: " + detail::describe(failure));
}

asio::awaitable<void> RunState::on_recv(transport::InboundMessage raw) {
  cfg_.log.info("WS RECV: " + std::string(first_characters(raw.payload, received_log_chars)));
  json::value parsed;
  try {
    parsed = wire::parse(raw.payload);
  } catch (const wire::ParseError&) {
    co_return;
  }
  if (!parsed.is_object()) throw std::invalid_argument("message is not a map");
  json::object& message = parsed.get_object();
  const json::value* type = member(message, "type");
  // False also for a missing type or one that is no string; such a message goes on to the command
  // path.
  const auto is_type = [&](std::string_view name) { return type && type->is_string() && type->get_string() == name; };

  if (is_type("pong")) co_return;
  if (is_type("service_response")) {
    const json::value* data = member(message, "data");
    // Handed over without a check that it is a map, unlike the data of a command.
    _handle_service_response(data ? *data : json::value(json::object()));
    co_return;
  }

  const json::object empty;
  const json::value* cmd_type = member(data_of(message, empty), "command_type");
  if (cmd_type && (cmd_type->is_array() || cmd_type->is_object()))
    throw std::invalid_argument("command_type is not a scalar");
  // Settled as a bool before the message is moved, since cmd_type points into it.
  const bool long_command = cmd_type && cmd_type->is_string() && LONG_COMMANDS().contains(cmd_type->get_string());
  if (long_command) {
    // g++ 12 mishandles a lambda in the same full expression as a co_await.
    const auto executor = co_await asio::this_coro::executor;
    // The handler can ignore its exception because _run_and_respond logs its own failures.
    tasks_->spawn(executor, run_in_background(shared_from_this(), std::move(message)), [](const std::exception_ptr&) {});
    co_return;
  }
  co_await _run_and_respond(std::move(message));
}

// Only a cancellation leaves this method as an exception. Any other failure is logged and sends no
// response, so a bad command does not end the receive loop.
asio::awaitable<void> RunState::_run_and_respond(json::object message) {
  std::exception_ptr failure;
  try {
    const Skills& skills = collaborators_->skills;
    if (!skills.handle_command) throw std::logic_error("skills not loaded: handle_command is unavailable");
    const json::value result = co_await skills.handle_command(message);
    // A result that is_true refuses means there is nothing to answer.
    if (!is_true(result)) co_return;
    if (!result.is_object()) throw std::invalid_argument("command result is not a map");

    const json::object empty;
    const json::value* command_id = member(data_of(message, empty), "command_id");
    json::object data{{"command_id", command_id ? *command_id : json::value("")}};
    // The result is laid over the echoed id: command_id "7" and {"status": "ok"} give
    // {"command_id": "7", "status": "ok"}, and a command_id in the result would replace "7".
    for (const auto& [key, value] : result.get_object()) data[key] = value;
    std::string resp = message_text("command_response", data);

    // The copy also keeps that connection alive through the send if ws is replaced meanwhile.
    const auto connection = ws;  // the current connection, not the one the command came on
    co_await connection->send_text(std::move(resp));
    cfg_.log.info("Command response sent: " + status_text(result.get_object()));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  cfg_.log.error("Command execution error: " + detail::describe(failure));
}

}  // namespace halvane_ros2_bridge
