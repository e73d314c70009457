#pragma once

#include <signal.h>

#include "options.hpp"

namespace halvane_robot_sim {

// Joins the DDS domain, publishes odometry (50 Hz), battery (1 Hz) and the camera, and
// follows velocity commands until one of `stop_signals` (blocked in every thread) arrives;
// then deletes the participant. Throws halvane_ros2_msgs::dds::Error when DDS fails.
void run(const Options& options, const sigset_t& stop_signals);

}  // namespace halvane_robot_sim
