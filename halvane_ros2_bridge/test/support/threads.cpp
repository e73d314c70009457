#include "halvane_test_support/threads.hpp"

#include <filesystem>
#include <iterator>
#include <thread>

namespace halvane_test_support {

std::size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

std::size_t thread_count_at_rest() {
  std::thread([] {}).join();
  return thread_count();
}

}  // namespace halvane_test_support
