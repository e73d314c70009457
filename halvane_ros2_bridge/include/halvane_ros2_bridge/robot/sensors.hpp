#pragma once

#include <cstdint>

#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {
class SharedState;
}

namespace halvane_ros2_bridge::sensors {

// The robot's status from what the ROS 2 node keeps in the sensor cache: pose and velocities
// from the newest odometry, the battery when the robot reports one, and "stale": true once
// that odometry is more than 2 s old. Null until odometry has come. Takes the cache lock
// only for the copies.
boost::json::value get_ros2_data(const SharedState& state);

// A plausible simulated status for pass `tick`: pose on a slow circle, velocities, battery,
// in the layout of the node's "robot_status", with "simulated": true added.
boost::json::value get_sim_data(std::int64_t tick);

}  // namespace halvane_ros2_bridge::sensors
