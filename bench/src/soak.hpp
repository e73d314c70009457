#pragma once

#include <chrono>

namespace halvane_bench {

// halvane-bench soak [SECONDS]: the bridge executable beside the simulated robot, its camera
// streaming and commands flowing, for `length` of forced disconnects (close, reset, stall);
// prints the process's memory, descriptors and threads at the start and the end and how
// many commands were answered. Not a test: nothing is asserted but a clean exit.
int soak(std::chrono::seconds length);

}  // namespace halvane_bench
