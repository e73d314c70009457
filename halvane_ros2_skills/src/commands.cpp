#include "halvane_ros2_skills/commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "halvane_ros2_bridge/bridge/service_calls.hpp"
#include "halvane_ros2_bridge/robot/frame_period.hpp"
#include "halvane_ros2_skills/keyframe.hpp"

namespace halvane_ros2_skills::commands {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using halvane_ros2_bridge::failure_result;
using halvane_ros2_bridge::skills::Host;

constexpr double default_wait_seconds = 1.0;
constexpr double default_duration_seconds = 1.0;
constexpr double default_speed = 0.2;          // m/s
constexpr double default_angular_speed = 0.5;  // rad/s
constexpr double default_location_timeout = 15.0;
constexpr std::int64_t default_fps = 2;
// Longer waits cannot be represented by the timer's clock.
constexpr double max_seconds = 1e9;

// ---- parameters ----------------------------------------------------------------------

const json::object& command_data(const json::object& message) {
  static const json::object none;
  const json::value* data = message.if_contains("data");
  if (data == nullptr) return none;
  if (!data->is_object()) throw std::invalid_argument("command data is not an object");
  return data->get_object();
}

std::string command_type(const json::object& data) {
  const json::value* type = data.if_contains("command_type");
  if (type == nullptr) return {};
  if (type->is_string()) return std::string(type->get_string());
  return json::serialize(*type);
}

// A number parameter; `fallback` when absent or null. NaN and infinities are refused: none
// of them is a speed, a time or a rate that a robot could follow.
double number_param(const json::object& data, std::string_view key, double fallback) {
  const json::value* value = data.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (!value->is_number() || !std::isfinite(value->to_number<double>())) {
    throw std::invalid_argument(std::string(key) + " must be a finite number");
  }
  return value->to_number<double>();
}

// A time in seconds; a negative one means no wait at all, as with a sleep.
double seconds_param(const json::object& data, std::string_view key, double fallback) {
  const double seconds = number_param(data, key, fallback);
  if (seconds > max_seconds) throw std::invalid_argument(std::string(key) + " is too long");
  return seconds < 0.0 ? 0.0 : seconds;
}

std::chrono::steady_clock::duration to_duration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Products like 0.2 * 3 are reported as 0.6, not 0.6000000000000001. Larger values have no
// millionths to round, and multiplying them could overflow.
double rounded(double value) { return std::abs(value) < 1e9 ? std::round(value * 1e6) / 1e6 : value; }

// ---- the robot ----------------------------------------------------------------------

// Zero velocity however the motion ends (completion, failure, cancellation at shutdown):
// the robot must never keep driving on its own.
class StopOnExit {
 public:
  explicit StopOnExit(Host& host) : host_(host) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    try {
      host_.publish_velocity(0.0, 0.0);
    } catch (const std::exception&) {
      // A destructor must not throw; stopping is best effort on this path.
    }
  }

 private:
  Host& host_;
};

// A real base stops by itself when velocity commands stop coming for a moment (a cmd_vel
// timeout, often 0.5 s), so a motion sends its velocity again at this rate while it runs.
constexpr auto repeat_period = std::chrono::milliseconds(100);

asio::awaitable<void> drive(Host& host, double linear, double angular, double seconds) {
  const StopOnExit stop(host);
  host.publish_velocity(linear, angular);
  // A motion of no duration arms no timer: its velocity and the stop go out at once.
  if (seconds <= 0.0) co_return;
  const auto end = std::chrono::steady_clock::now() + to_duration(seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto next = std::chrono::steady_clock::now() + repeat_period;; next += repeat_period) {
    timer.expires_at(std::min(next, end));
    co_await timer.async_wait(asio::use_awaitable);
    if (std::chrono::steady_clock::now() >= end) co_return;
    host.publish_velocity(linear, angular);
  }
}

// MOVE drives straight, TURN on the spot; both scaled by their calibration factor and no
// faster than their limit.
struct Motion {
  const char* speed_key;
  double default_speed;
  double (Host::*scale)() const;
  const char* scale_name;
  std::optional<double> SpeedLimits::*limit;
  bool angular;
  const char* travelled_key;  // what speed times duration is reported as
};
constexpr Motion straight{"speed", default_speed, &Host::distance_scale, "DISTANCE_SCALE", &SpeedLimits::linear,
                          false,   "distance"};
constexpr Motion on_the_spot{"angular_speed",  default_angular_speed, &Host::rotation_scale,
                             "ROTATION_SCALE", &SpeedLimits::angular, true,
                             "angle"};

// What the robot is sent for `speed`, and how far that takes it in `seconds`, in the units
// the speed was asked in; `limited` when the limit cut it.
struct Plan {
  double velocity;
  double travelled;
  bool limited;
};

// Throws std::domain_error naming what is not a finite number.
Plan plan_motion(const Host& host, const SpeedLimits& limits, const Motion& motion, double speed, double seconds) {
  const double scale = (host.*motion.scale)();
  const double wanted = speed * scale;
  if (!std::isfinite(wanted))
    throw std::domain_error(std::string(motion.speed_key) + " times " + motion.scale_name + " is not a finite number");
  const std::optional<double> limit = limits.*motion.limit;
  Plan plan{wanted, speed * seconds, false};
  if (limit && std::abs(wanted) > *limit) {
    plan.velocity = std::copysign(*limit, wanted);
    plan.travelled = plan.velocity / scale * seconds;  // the scale is not 0: the product was over the limit
    plan.limited = true;
  }
  if (!std::isfinite(plan.travelled))
    throw std::domain_error(std::string(motion.travelled_key) + " is not a finite number");
  return plan;
}

// ---- the commands -------------------------------------------------------------------

asio::awaitable<json::value> echo_command(const json::object& data) {
  co_return json::object{{"status", "ok"}, {"echo", data}};
}

asio::awaitable<json::value> wait_command(const json::object& data) {
  const double seconds = seconds_param(data, "seconds", default_wait_seconds);
  if (seconds <= 0.0) co_return json::object{{"status", "ok"}};
  asio::steady_timer timer(co_await asio::this_coro::executor, to_duration(seconds));
  co_await timer.async_wait(asio::use_awaitable);
  co_return json::object{{"status", "ok"}};
}

asio::awaitable<json::value> fail_command(const json::object&) {
  throw std::runtime_error("FAIL: the command failed as asked");
  co_return nullptr;
}

asio::awaitable<json::value> noop_command(const json::object&) { co_return json::object{}; }

asio::awaitable<json::value> motion_command(Host& host, const SpeedLimits& limits, const json::object& data,
                                            const Motion& motion) {
  const double speed = number_param(data, motion.speed_key, motion.default_speed);
  const double seconds = seconds_param(data, "duration", default_duration_seconds);
  Plan plan{};
  try {
    plan = plan_motion(host, limits, motion, speed, seconds);
  } catch (const std::domain_error& e) {
    co_return failure_result(e.what());
  }
  if (!host.velocity_ready()) co_return failure_result("robot not ready");
  co_await drive(host, motion.angular ? 0.0 : plan.velocity, motion.angular ? plan.velocity : 0.0, seconds);
  json::object result{{"status", "completed"}, {motion.travelled_key, rounded(plan.travelled)}, {"duration", seconds}};
  if (plan.limited) result["limited_to"] = plan.velocity;
  co_return result;
}

}  // namespace

std::optional<double> speed_limit(const Host& host, std::string_view setting) {
  const std::optional<std::string> text = host.setting(setting);
  if (!text) return std::nullopt;
  std::size_t used = 0;
  const double limit = std::stod(*text, &used);
  if (used != text->size() || !(limit > 0))
    throw std::invalid_argument(std::string(setting) + " is not a positive number");
  return limit;
}

Commands::Commands(Host& host, keyframe::KeyframeBatch& keyframes)
    : host_(host),
      limits_{speed_limit(host, "MAX_LINEAR_SPEED"), speed_limit(host, "MAX_ANGULAR_SPEED")},
      keyframes_(keyframes) {}

asio::awaitable<json::value> Commands::go_to_location(const json::object& data) {
  const json::value* location = data.if_contains("location");
  json::object request{{"service", "get_location"}, {"location", location ? *location : json::value(nullptr)}};
  const json::value* given_timeout = data.if_contains("timeout");
  // Named first, not a conditional inside the co_await
  // (g++ 12: see docs/gcc12-coroutines.md).
  const json::value timeout = given_timeout ? *given_timeout : json::value(default_location_timeout);
  if (!timeout.is_number()) throw std::invalid_argument("service request timeout must be a number");
  json::object response = co_await host_.send_service_request(request, timeout.to_number<double>());
  const json::value* status = response.if_contains("status");
  const bool failed = status != nullptr && status->is_string() && status->get_string() == "error";
  co_return json::object{{"status", failed ? "error" : "completed"}, {"response", std::move(response)}};
}

json::value Commands::camera_stream_start(const json::object& data) {
  // The telemetry loop divides by the rate on every pass; refuse one it cannot use.
  const double rate = number_param(data, "fps", static_cast<double>(default_fps));
  if (!(rate > 0.0)) throw std::invalid_argument("fps must be positive");
  if (!halvane_ros2_bridge::usable_frame_rate(rate)) throw std::invalid_argument("fps is too small for a frame period");
  const json::value* requested = data.if_contains("fps");
  json::value fps = requested && !requested->is_null() ? *requested : json::value(default_fps);
  host_.set_camera_stream(true, fps);
  return json::object{{"status", "ok"}, {"camera_stream", true}, {"fps", std::move(fps)}};
}

json::value Commands::camera_stream_stop() {
  host_.set_camera_stream(false, json::value(default_fps));
  return json::object{{"status", "ok"}, {"camera_stream", false}};
}

json::value Commands::keyframe_start() {
  host_.set_keyframe_capture(true);
  return json::object{{"status", "ok"}, {"keyframe_capture", true}};
}

json::value Commands::keyframe_stop() {
  host_.set_keyframe_capture(false);
  // A part-filled batch stays and goes out with the next capture session.
  return json::object{{"status", "ok"},
                      {"keyframe_capture", false},
                      {"pending", static_cast<std::int64_t>(keyframes_.keyframes().size())},
                      {"uploaded", keyframes_.uploaded()}};
}

json::value Commands::stop() {
  // Cancelled first: a motion still under way could otherwise resend its velocity after the zero.
  const std::size_t stopped = host_.stop_driving_commands();
  if (host_.velocity_ready()) host_.publish_velocity(0.0, 0.0);
  return json::object{{"status", "ok"}, {"stopped", static_cast<std::uint64_t>(stopped)}};
}

asio::awaitable<json::value> Commands::handle_command(json::object& message) {
  const json::object& data = command_data(message);
  const std::string type = command_type(data);
  if (type == "ECHO") co_return co_await echo_command(data);
  if (type == "WAIT") co_return co_await wait_command(data);
  if (type == "MOVE") co_return co_await motion_command(host_, limits_, data, straight);
  if (type == "TURN") co_return co_await motion_command(host_, limits_, data, on_the_spot);
  if (type == "FAIL") co_return co_await fail_command(data);
  if (type == "NOOP") co_return co_await noop_command(data);
  if (type == "GO_TO_LOCATION") co_return co_await go_to_location(data);
  if (type == "CAMERA_STREAM_START") co_return camera_stream_start(data);
  if (type == "CAMERA_STREAM_STOP") co_return camera_stream_stop();
  if (type == "KEYFRAME_START") co_return keyframe_start();
  if (type == "KEYFRAME_STOP") co_return keyframe_stop();
  if (type == "STOP") co_return stop();
  // Not declared: the bridge answers such a type before it comes here.
  co_return failure_result("unknown command: " + type);
}

}  // namespace halvane_ros2_skills::commands
