#pragma once

#include <cstddef>

namespace halvane_test_support {

// How many threads this process has now (/proc/self/task): what a component that must leave
// none behind (DDS participants, the spin thread) is checked against.
std::size_t thread_count();

// The count to compare with once a component's threads are gone: taken after one thread has
// been started and joined, since a runtime may start a helper of its own with the first
// thread of a process and keep it (ThreadSanitizer does).
std::size_t thread_count_at_rest();

}  // namespace halvane_test_support
