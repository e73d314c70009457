/*
 * Stamps lines against a steady clock, which changes to the system time don't disturb, and writes
 * them straight to the descriptor, unbuffered.
 */
#include "report.hpp"

#include <unistd.h>

#include <string>

namespace halvane_fastdds_robot {

Report::Report() : start_(std::chrono::steady_clock::now()) {}

void Report::line(std::string_view text) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  const std::string out = "halvane-fastdds-robot: " + std::to_string(ms) + " ms: " + std::string(text) + "\n";
  const std::lock_guard lock(mutex_);
  // write may take only part of the line; the lock is held until the rest is out.
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;  // nowhere to report to: the robot goes on
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace halvane_fastdds_robot
