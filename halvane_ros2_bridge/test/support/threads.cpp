#include "halvane_test_support/threads.hpp"

#include <filesystem>
#include <iterator>

namespace halvane_test_support {

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace halvane_test_support
