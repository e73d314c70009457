#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/gateway_session.hpp"

namespace halvane_ros2_bridge {

// One connection, start to end: open, auth, the welcome and its context, the calibration,
// publication for service requests, then the receive loop beside the telemetry loop.
// Returns when the receive loop has ended (the caller reconnects at once); throws on any
// failure. The connection is closed however this ends.
boost::asio::awaitable<void> serve_connection(std::shared_ptr<GatewaySession> session);

// Applies the "calibration" of the merged context to the two scales: a factor that is true
// and within [0.5, 2.0] is taken unconverted. Returns false, changing nothing, when there is
// no non-empty calibration map; throws when a true factor is not a number.
bool apply_calibration(const boost::json::object& gw_context, boost::json::value& rotation_scale,
                       boost::json::value& distance_scale);

}  // namespace halvane_ros2_bridge
