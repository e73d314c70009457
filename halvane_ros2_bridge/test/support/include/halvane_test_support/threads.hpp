#pragma once

#include <cstddef>

namespace halvane_test_support {

// How many threads this process has now (/proc/self/task): what a component that must leave
// none behind (DDS participants, the spin thread) is checked against.
std::size_t thread_count();

}  // namespace halvane_test_support
