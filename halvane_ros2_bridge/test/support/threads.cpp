#include "halvane_test_support/threads.hpp"

#include <algorithm>
#include <chrono>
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
  // A joined thread can linger in the task list for a moment (seen under qemu-user): a count
  // taken then would be one too high and hide a thread left behind later.
  std::size_t count = thread_count();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = std::min(count, thread_count());
  }
  return count;
}

}  // namespace halvane_test_support
