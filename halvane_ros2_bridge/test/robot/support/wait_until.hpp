#pragma once

#include <chrono>
#include <thread>

namespace halvane_ros2_bridge::test {

// Polls `condition` until it holds or `limit` has passed; every wait in a test is bounded.
template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace halvane_ros2_bridge::test
