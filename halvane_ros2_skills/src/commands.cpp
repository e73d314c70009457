#include "halvane_ros2_skills/commands.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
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

#include "halvane_ros2_bridge/bridge/ws_client.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/robot/frame_period.hpp"
#include "halvane_ros2_skills/keyframe.hpp"

namespace halvane_ros2_skills::commands {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using halvane_ros2_bridge::CmdVelPublisher;
using halvane_ros2_bridge::Config;
using halvane_ros2_bridge::failure_result;
namespace cache_key = halvane_ros2_bridge::cache_key;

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

double scale_factor(const json::value& scale, std::string_view name) {
  if (!scale.is_number()) throw std::invalid_argument(std::string(name) + " is not a number");
  return scale.to_number<double>();
}

// Products like 0.2 * 3 are reported as 0.6, not 0.6000000000000001. Larger values have no
// millionths to round, and multiplying them could overflow.
double rounded(double value) { return std::abs(value) < 1e9 ? std::round(value * 1e6) / 1e6 : value; }

// ---- the robot ----------------------------------------------------------------------

// Zero velocity however the motion ends (completion, failure, cancellation at shutdown):
// the robot must never keep driving on its own.
class StopOnExit {
 public:
  explicit StopOnExit(CmdVelPublisher& publisher) : publisher_(publisher) {}
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() {
    try {
      publisher_.publish(0.0, 0.0);
    } catch (const std::exception&) {
      // A destructor must not throw; stopping is best effort on this path.
    }
  }

 private:
  CmdVelPublisher& publisher_;
};

// A real base stops by itself when velocity commands stop coming for a moment (a cmd_vel
// timeout, often 0.5 s), so a motion sends its velocity again at this rate while it runs.
constexpr auto repeat_period = std::chrono::milliseconds(100);

asio::awaitable<void> drive(CmdVelPublisher& publisher, double linear, double angular, double seconds) {
  const StopOnExit stop(publisher);
  publisher.publish(linear, angular);
  // A motion of no duration arms no timer: its velocity and the stop go out at once.
  if (seconds <= 0.0) co_return;
  const auto end = std::chrono::steady_clock::now() + to_duration(seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto next = std::chrono::steady_clock::now() + repeat_period;; next += repeat_period) {
    timer.expires_at(std::min(next, end));
    co_await timer.async_wait(asio::use_awaitable);
    if (std::chrono::steady_clock::now() >= end) co_return;
    publisher.publish(linear, angular);
  }
}

// MOVE drives straight, TURN on the spot; both scaled by their calibration factor and no
// faster than their limit.
struct Motion {
  const char* speed_key;
  double default_speed;
  boost::json::value Config::*scale;
  const char* scale_name;
  std::optional<double> Config::*limit;
  bool angular;
  const char* travelled_key;  // what speed times duration is reported as
};
constexpr Motion straight{"speed", default_speed, &Config::DISTANCE_SCALE, "DISTANCE_SCALE", &Config::MAX_LINEAR_SPEED,
                          false, "distance"};
constexpr Motion on_the_spot{"angular_speed", default_angular_speed, &Config::ROTATION_SCALE, "ROTATION_SCALE",
                             &Config::MAX_ANGULAR_SPEED, true, "angle"};

// What the robot is sent for `speed`, and how far that takes it in `seconds`, in the units
// the speed was asked in; `limited` when the limit cut it.
struct Plan {
  double velocity;
  double travelled;
  bool limited;
};

// Throws std::domain_error naming what is not a finite number.
Plan plan_motion(const Motion& motion, double speed, double seconds) {
  const double scale = scale_factor(Config::shared().*motion.scale, motion.scale_name);
  const double wanted = speed * scale;
  if (!std::isfinite(wanted))
    throw std::domain_error(std::string(motion.speed_key) + " times " + motion.scale_name + " is not a finite number");
  const std::optional<double> limit = Config::shared().*motion.limit;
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

asio::awaitable<json::value> motion_command(const json::object& data, const Motion& motion) {
  const double speed = number_param(data, motion.speed_key, motion.default_speed);
  const double seconds = seconds_param(data, "duration", default_duration_seconds);
  Plan plan{};
  try {
    plan = plan_motion(motion, speed, seconds);
  } catch (const std::domain_error& e) {
    co_return failure_result(e.what());
  }
  const std::shared_ptr<CmdVelPublisher> publisher = Config::shared()._cmd_vel_pub.load();
  if (!publisher) co_return failure_result("robot not ready");
  co_await drive(*publisher, motion.angular ? 0.0 : plan.velocity, motion.angular ? plan.velocity : 0.0, seconds);
  json::object result{{"status", "completed"}, {motion.travelled_key, rounded(plan.travelled)}, {"duration", seconds}};
  if (plan.limited) result["limited_to"] = plan.velocity;
  co_return result;
}

// ---- the commands -------------------------------------------------------------------

using Handler = asio::awaitable<json::value> (*)(const json::object& data);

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

asio::awaitable<json::value> move_command(const json::object& data) { return motion_command(data, straight); }

asio::awaitable<json::value> turn_command(const json::object& data) { return motion_command(data, on_the_spot); }

asio::awaitable<json::value> fail_command(const json::object&) {
  throw std::runtime_error("FAIL: the command failed as asked");
  co_return nullptr;
}

asio::awaitable<json::value> noop_command(const json::object&) { co_return json::object{}; }

asio::awaitable<json::value> go_to_location_command(const json::object& data) {
  const json::value* location = data.if_contains("location");
  json::value request = json::object{{"service", "get_location"}, {"location", location ? *location : json::value(nullptr)}};
  const json::value* given_timeout = data.if_contains("timeout");
  // Named first, not a conditional inside the co_await
  // (g++ 12: see "Coroutines and g++ 12" in the README).
  const json::value timeout = given_timeout ? *given_timeout : json::value(default_location_timeout);
  json::object response = co_await halvane_ros2_bridge::_send_service_request(request, timeout);
  const json::value* status = response.if_contains("status");
  const bool failed = status != nullptr && status->is_string() && status->get_string() == "error";
  co_return json::object{{"status", failed ? "error" : "completed"}, {"response", std::move(response)}};
}

asio::awaitable<json::value> camera_stream_start_command(const json::object& data) {
  // The telemetry loop divides by the rate on every pass; refuse one it cannot use.
  const double rate = number_param(data, "fps", static_cast<double>(default_fps));
  if (!(rate > 0.0)) throw std::invalid_argument("fps must be positive");
  if (!halvane_ros2_bridge::usable_frame_rate(rate)) throw std::invalid_argument("fps is too small for a frame period");
  const json::value* requested = data.if_contains("fps");
  json::value fps = requested && !requested->is_null() ? *requested : json::value(default_fps);
  Config::shared().set_cache(cache_key::camera_stream_fps, fps);
  Config::shared().set_cache(cache_key::camera_stream, json::value(true));
  co_return json::object{{"status", "ok"}, {"camera_stream", true}, {"fps", std::move(fps)}};
}

asio::awaitable<json::value> camera_stream_stop_command(const json::object&) {
  Config::shared().set_cache(cache_key::camera_stream, json::value(false));
  co_return json::object{{"status", "ok"}, {"camera_stream", false}};
}

asio::awaitable<json::value> keyframe_start_command(const json::object&) {
  Config::shared()._kf_capture_active = true;
  Config::shared().set_cache(cache_key::keyframe_capture, json::value(true));  // the camera renders only while someone looks
  co_return json::object{{"status", "ok"}, {"keyframe_capture", true}};
}

asio::awaitable<json::value> keyframe_stop_command(const json::object&) {
  Config::shared()._kf_capture_active = false;
  Config::shared().set_cache(cache_key::keyframe_capture, json::value(false));
  // A part-filled batch stays and goes out with the next capture session.
  const keyframe::KeyframeBatch& batch = keyframe::plugin_batch();
  co_return json::object{{"status", "ok"},
                         {"keyframe_capture", false},
                         {"pending", static_cast<std::int64_t>(batch.keyframes().size())},
                         {"uploaded", batch.uploaded()}};
}

struct Command {
  std::string_view type;
  Handler run;
};

constexpr auto command_table = std::to_array<Command>({
    {"ECHO", echo_command},
    {"WAIT", wait_command},
    {"MOVE", move_command},
    {"TURN", turn_command},
    {"FAIL", fail_command},
    {"NOOP", noop_command},
    {"GO_TO_LOCATION", go_to_location_command},
    {"CAMERA_STREAM_START", camera_stream_start_command},
    {"CAMERA_STREAM_STOP", camera_stream_stop_command},
    {"KEYFRAME_START", keyframe_start_command},
    {"KEYFRAME_STOP", keyframe_stop_command},
});

}  // namespace

asio::awaitable<json::value> handle_command(json::object& message) {
  const json::object& data = command_data(message);
  const std::string type = command_type(data);
  for (const Command& command : command_table) {
    if (command.type == type) co_return co_await command.run(data);
  }
  co_return failure_result("unknown command: " + type);
}

}  // namespace halvane_ros2_skills::commands
