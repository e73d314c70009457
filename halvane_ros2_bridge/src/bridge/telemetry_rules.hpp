#pragma once

#include <cstdint>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

// The arithmetic and rules of a connection that are worth testing on their own.
namespace halvane_ros2_bridge::rules {

// Frames go out on passes where tick % k == 0, k = max(1, trunc((1.0 / interval) / fps)).
// Throws "float division by zero" for a zero interval or rate, and a failure of its own for
// a rate that is not a number.
std::int64_t frame_period(double interval, const CacheValue& stream_fps);

// Applies the "calibration" of the merged context to the two scales: a factor that is true
// and within [0.5, 2.0] is taken unconverted. Returns false, changing nothing, when there
// is no non-empty calibration map; throws when a true factor is not a number.
bool apply_calibration(const boost::json::object& gw_context, boost::json::value& rotation_scale,
                       boost::json::value& distance_scale);

}  // namespace halvane_ros2_bridge::rules
