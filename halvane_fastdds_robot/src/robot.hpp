#pragma once

#include <signal.h>

#include "options.hpp"
#include "report.hpp"

namespace halvane_fastdds_robot {

// Runs the robot until one of `stop_signals` (blocked in every thread) arrives, then deletes
// its participants, so that peers see it leave. Throws std::runtime_error when Fast DDS
// refuses a participant, topic or endpoint.
void run(const Options& options, Report& report, const sigset_t& stop_signals);

}  // namespace halvane_fastdds_robot
