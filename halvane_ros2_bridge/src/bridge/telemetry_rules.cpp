/*
 * Computes how many telemetry passes lie between camera frames, and takes calibration factors from
 * a context map into the caller's settings. Both functions keep no state and report unusable input
 * by throwing. A numeric factor that is merely out of range is skipped silently.
 */
#include "bridge/telemetry_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "halvane_ros2_bridge/wire/truth.hpp"

namespace halvane_ros2_bridge::rules {

namespace json = boost::json;

std::int64_t frame_period(double interval, const CacheValue& stream_fps) {
  if (interval == 0) throw std::domain_error("float division by zero");
  const json::value* fps_json = stream_fps.json();
  if (!fps_json || !fps_json->is_number()) throw std::invalid_argument("camera_stream_fps is not a number");
  const double fps = fps_json->to_number<double>();
  if (fps == 0) throw std::domain_error("float division by zero");
  // With an interval of 0.1 s and 2 fps this is 10 / 2 = 5, a frame on every fifth pass.
  const double quotient = (1.0 / interval) / fps;
  if (std::isnan(quotient)) throw std::domain_error("cannot convert float NaN to integer");
  if (std::isinf(quotient)) throw std::overflow_error("cannot convert float infinity to integer");
  // The limit rounds up to 2^63 as a double, so >= also stops that value, which the cast below
  // could not represent.
  if (quotient >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  // A quotient of 0.4 truncates to 0; raising it to 1 keeps the result usable as a divisor.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
}

// True means a non-empty map was found, even if neither factor was taken.
bool apply_calibration(const json::object& gw_context, json::value& rotation_scale, json::value& distance_scale) {
  const auto found = gw_context.find("calibration");
  if (found == gw_context.end() || !found->value().is_object() || found->value().get_object().empty()) return false;
  const json::object& cal = found->value().get_object();
  const auto take = [&](const char* name, json::value& setting) {
    const auto factor = cal.find(name);
    if (factor == cal.end() || !is_true(factor->value())) return;
    if (!factor->value().is_number()) throw std::invalid_argument(std::string("calibration ") + name + " is not a number");
    const double value = factor->value().to_number<double>();
    if (value >= 0.5 && value <= 2.0) setting = factor->value();
  };
  take("rotation_scale", rotation_scale);
  take("distance_scale", distance_scale);
  return true;
}

}  // namespace halvane_ros2_bridge::rules
