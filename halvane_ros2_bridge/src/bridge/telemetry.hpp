#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "bridge/gateway_session.hpp"
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

namespace halvane_ros2_bridge {

// Telemetry passes on the session's current connection, each followed by the INTERVAL
// pause, until `receive_finished` is true after a pause. A pass sends the status update, a
// camera frame when one is due, runs the keyframe hooks while capture is on and logs its
// progress every tenth pass. Any failure ends the loop (and the connection).
boost::asio::awaitable<void> telemetry_loop(GatewaySession& session, const bool& receive_finished);

// Frames go out on passes where tick % k == 0, k = max(1, trunc((1.0 / interval) / fps)).
// Throws "float division by zero" for a zero interval or rate, and a failure of its own for
// a rate that is not a number.
std::int64_t frame_period(double interval, const CacheValue& stream_fps);

}  // namespace halvane_ros2_bridge
