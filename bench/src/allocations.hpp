#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>
#include <vector>

// Large allocations through operator new, counted while a recording runs: the bench binary
// replaces the global operator new (for the whole process, the bridge's library included), so
// that copies of camera images made in C++ can be counted, on whichever thread makes them.
// Cyclone DDS allocates with malloc and is not counted.
namespace halvane_bench {

struct LargeAllocation {
  pthread_t thread;
  std::string thread_name;
  std::size_t bytes;
};

// Records every allocation of at least `min_bytes` until stop_recording().
void start_recording(std::size_t min_bytes);
std::vector<LargeAllocation> stop_recording();

}  // namespace halvane_bench
