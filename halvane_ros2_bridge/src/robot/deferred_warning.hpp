#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "halvane_ros2_bridge/base/log.hpp"

namespace halvane_ros2_bridge::robot {

// A problem seen on a thread that must not wait for the log (one of Cyclone's receive
// threads), written by the spin thread instead; only the first since the last reset().
class DeferredWarning {
 public:
  // From any thread; never blocks, never throws.
  void raise(std::string_view text) noexcept {
    int expected = none;
    if (!state_.compare_exchange_strong(expected, writing, std::memory_order_acquire)) return;
    try {
      text_ = text;
    } catch (const std::exception&) {
      text_.clear();  // out of memory: the warning goes without its detail
    }
    state_.store(raised, std::memory_order_release);
  }

  // On the spin thread: writes the warning the first time it is seen raised.
  void log_if_raised(Logger& log) {
    if (state_.load(std::memory_order_acquire) != raised) return;
    log.warning(text_);
    state_.store(logged, std::memory_order_relaxed);
  }

  // While nothing can raise it (its source is gone): the next problem is written again.
  void reset() noexcept { state_.store(none, std::memory_order_release); }

 private:
  static constexpr int none = 0, writing = 1, raised = 2, logged = 3;
  std::atomic<int> state_{none};
  std::string text_;
};

}  // namespace halvane_ros2_bridge::robot
