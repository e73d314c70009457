#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace halvane_ros2_bridge {

// The pause before each new connection attempt: RECONNECT_DELAY after a failed attempt,
// doubled with each further failure in a row up to RECONNECT_MAX_DELAY, of which the share
// RECONNECT_JITTER is drawn at random, so that a fleet that lost its Gateway at one moment does
// not come back in lockstep. A connection that lived `steady_after` ends the run of failures.
class ReconnectDelay {
 public:
  using Seconds = std::chrono::duration<double>;
  // A number in [0, 1), drawn anew for each delay.
  using Random = std::function<double()>;

  static constexpr Seconds steady_after{30.0};

  // `random` null: the class's own generator, seeded from the system.
  ReconnectDelay(Seconds delay, Seconds max_delay, double jitter, Random random = nullptr);

  // The pause after a failed attempt (a connection that could not be made, failed, or ended
  // too soon after it opened); each one counts towards the back-off.
  Seconds after_failure();
  // A connection that opened and then ended (however) after `lived`: one that lived
  // steady_after or longer starts the back-off again from RECONNECT_DELAY.
  void connection_ended(Seconds lived);

  // The failed attempts in a row so far.
  std::uint32_t failures() const noexcept { return failures_; }
  // Without growth or jitter (the defaults): every pause is RECONNECT_DELAY.
  bool fixed() const noexcept { return max_delay_ <= delay_ && jitter_ == 0.0; }
  // The last pause before jitter, and the jitter, for the log.
  Seconds backed_off() const noexcept { return backed_off_; }
  double jitter() const noexcept { return jitter_; }

 private:
  Seconds delay_;
  Seconds max_delay_;
  double jitter_;
  Random random_;
  std::uint32_t failures_ = 0;
  Seconds backed_off_{0};
};

// "5" for 5 s, "7.3" for 7.26 s, "0.04" for 0.04 s: a pause as the log and the status say it,
// to a tenth of a second, or to a hundredth below one second.
std::string seconds_text(ReconnectDelay::Seconds seconds);

}  // namespace halvane_ros2_bridge
