#pragma once

#include <optional>

#include "transport/wait_queue.hpp"

// The keep-alive's arithmetic: how long the reader has waited for the consumer, and the
// pong deadline that such time extends. The timers that use them: impl/keep_alive.hpp.
namespace halvane_ros2_bridge::transport::client {

using detail::Clock;

// The time the reader spent waiting for room in the inbound queue, in all.
class ReaderPauses {
 public:
  void begin(Clock::time_point now = Clock::now()) noexcept { since_ = now; }
  void end(Clock::time_point now = Clock::now()) noexcept {
    if (!since_) return;
    total_ += now - *since_;
    since_.reset();
  }
  // The pause under way counts up to `now`.
  Clock::duration total(Clock::time_point now = Clock::now()) const noexcept {
    return total_ + (since_ ? now - *since_ : Clock::duration{});
  }

 private:
  Clock::duration total_{};
  std::optional<Clock::time_point> since_;
};

// When a ping's pong must have come: `timeout` after the ping was due, moved on by the time
// the reader has paused since then. A pong behind data the reader may not take in yet cannot
// be seen: that time is the consumer's, not the peer's.
class PongDeadline {
 public:
  PongDeadline(Clock::time_point ping_due, Clock::duration timeout, Clock::duration paused_at_ping) noexcept
      : due_(ping_due + timeout), paused_at_ping_(paused_at_ping) {}

  Clock::time_point due() const noexcept { return due_; }

  // At the deadline, with no pong seen and the reader's pauses now totalling `paused_total`:
  // true when the pauses since the last look move it on (due() is then later), false when
  // the ping is unanswered.
  bool excuse(Clock::duration paused_total) noexcept {
    const Clock::duration paused = paused_total - paused_at_ping_;
    if (paused <= excused_) return false;
    due_ += paused - excused_;
    excused_ = paused;
    return true;
  }

 private:
  Clock::time_point due_;
  Clock::duration paused_at_ping_;
  Clock::duration excused_{};
};

}  // namespace halvane_ros2_bridge::transport::client
