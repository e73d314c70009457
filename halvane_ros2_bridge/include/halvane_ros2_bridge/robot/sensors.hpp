#pragma once

#include <cstdint>

#include <boost/json/value.hpp>

namespace halvane_ros2_bridge::sensors {

// A snapshot of the robot status that the ROS 2 node keeps in the sensor cache: a map, or
// null when the node has published nothing yet. Takes the cache lock only for the copy.
boost::json::value get_ros2_data();

// A plausible simulated status for pass `tick`: pose on a slow circle, velocities, battery,
// in the layout of the node's "robot_status", with "simulated": true added.
boost::json::value get_sim_data(std::int64_t tick);

}  // namespace halvane_ros2_bridge::sensors
