#pragma once

#include <chrono>
#include <mutex>
#include <string_view>

namespace halvane_fastdds_robot {

// The robot's lines on standard error, each stamped with the milliseconds since start, one
// write per line: Fast DDS's listener threads report concurrently.
class Report {
 public:
  Report();
  void line(std::string_view text);

 private:
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
};

}  // namespace halvane_fastdds_robot
