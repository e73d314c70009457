#include "bridge/telemetry.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/outbound.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/timestamp.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value snapshot(const GatewaySession& session) {
  const Collaborators& robot = *session.collaborators;
  if (session.ros2_mode()) {
    json::value data = robot.get_ros2_data(*session.state);
    if (is_true(data)) return data;
  }
  return robot.get_sim_data(session.tick);
}

struct CameraRead {
  bool streaming = false;
  CacheValue stream_fps = json::value(2);
  CacheValue frame;  // read only while streaming
};

// The frame_data text when a frame is due on this pass.
std::optional<std::string> camera_frame_if_due(const GatewaySession& session) {
  // Three reads and pointer copies in one hold: the spin thread waits for this lock.
  const CameraRead camera = session.state->read_cache([](const SensorCache& cache) {
    CameraRead read;
    if (auto it = cache.find(cache_key::camera_stream); it != cache.end()) read.streaming = it->second.is_true();
    if (auto it = cache.find(cache_key::camera_stream_fps); it != cache.end()) read.stream_fps = it->second;
    if (read.streaming) {
      if (auto it = cache.find(cache_key::camera_frame); it != cache.end()) read.frame = it->second;
    }
    return read;
  });
  if (!camera.frame.is_true()) return std::nullopt;
  const std::int64_t k = frame_period(session.settings.INTERVAL, camera.stream_fps);
  if (session.tick % k != 0) return std::nullopt;
  const ImageBytes* image = camera.frame.image();
  if (!image) throw std::invalid_argument("camera_frame is not a byte string");
  return outbound::frame_data(session.settings.DEVICE_ID, **image, wire::wall_clock_ms());
}

// Every plugin's hooks, in SKILLS_LIBRARY's order.
asio::awaitable<void> keyframe_hooks(const GatewaySession& session) {
  if (!session.state->keyframe_capture) co_return;
  if (!session.skills.any()) throw std::logic_error("skills not loaded: _should_capture_keyframe is unavailable");
  for (const auto& plugin : session.skills.plugins()) {
    if (!plugin->should_capture_keyframe()) continue;
    plugin->capture_keyframe();
    co_await plugin->maybe_upload_keyframe_batch();
  }
}

// What a pass sent and shed, for LOG_LEVEL=DEBUG: a frame of `frame_bytes` (0: none) with its
// status update, and how many of the latest status updates and frames went unsent since the
// pass before (replaced by newer ones, or shed over MAX_OUTBOUND_BYTES). Every pass comes
// here: below DEBUG it builds nothing.
void log_pass(Logger& log, const transport::Connection& connection, std::size_t frame_bytes, std::uint64_t dropped) {
  if (!log.enabled(LogLevel::debug) || (frame_bytes == 0 && dropped == 0)) return;
  std::string line = "Telemetry: ";
  line += frame_bytes > 0 ? "frame of " + std::to_string(frame_bytes) + " bytes sent" : "status sent";
  if (dropped > 0)
    line += "; " + std::to_string(dropped) + " older status updates or frames shed, " +
            std::to_string(connection.queued_bytes()) + " bytes wait to be sent";
  log.debug(line);
}

asio::awaitable<void> telemetry_pass(GatewaySession& session) {
  const json::value data = snapshot(session);
  if (!data.is_object()) throw std::invalid_argument("sensor snapshot is not a map");
  std::array<transport::LatestMessage, 2> messages{
      transport::LatestMessage{"status_update", outbound::status_update(session.settings.DEVICE_ID,
                                                                        wire::wall_clock_ms(), data.get_object())},
      transport::LatestMessage{"frame_data", {}}};
  // The frame goes out in the status update's write. One that cannot be made still lets the
  // status update go first, and then fails the pass.
  std::exception_ptr frame_failure;
  std::size_t count = 1;
  try {
    if (auto frame = camera_frame_if_due(session)) {
      messages[1].text = std::move(*frame);
      count = 2;
    }
  } catch (const std::exception&) {
    frame_failure = std::current_exception();
  }
  const bool debug = session.log.enabled(LogLevel::debug);  // asked once: passes come up to 1000 a second
  const std::size_t frame_bytes = messages[1].text.size();
  const auto connection = session.ws;
  const std::uint64_t dropped_before = debug ? connection->newest_dropped() : 0;
  co_await connection->send_newest(std::span(messages.data(), count));
  if (debug)
    log_pass(session.log, *connection, count == 2 ? frame_bytes : 0, connection->newest_dropped() - dropped_before);
  if (frame_failure) std::rethrow_exception(frame_failure);
  co_await keyframe_hooks(session);
  if (session.tick % 10 == 0) session.log.info("Sent " + std::to_string(session.tick) + " status_updates");
  ++session.tick;
}

}  // namespace

asio::awaitable<void> telemetry_loop(GatewaySession& session, const bool& receive_finished) {
  // One timer re-armed for every pause, rather than a timer made and unmade per pass.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  const auto interval =
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, session.settings.INTERVAL) * 1e9));
  for (;;) {
    co_await telemetry_pass(session);
    pause.expires_after(interval);
    co_await pause.async_wait(asio::use_awaitable);
    if (receive_finished) co_return;
  }
}

std::int64_t frame_period(double interval, const CacheValue& stream_fps) {
  // Parity with the Python peers: their failure texts for a zero divisor and for a
  // quotient that has no integer part.
  if (interval == 0) throw std::domain_error("float division by zero");
  const json::value* fps_json = stream_fps.json();
  if (!fps_json || !fps_json->is_number()) throw std::invalid_argument("camera_stream_fps is not a number");
  const double fps = fps_json->to_number<double>();
  if (fps == 0) throw std::domain_error("float division by zero");
  const double quotient = (1.0 / interval) / fps;
  if (std::isnan(quotient)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(quotient)) throw std::overflow_error("cannot convert float infinity to integer");
  if (quotient >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
}

}  // namespace halvane_ros2_bridge
