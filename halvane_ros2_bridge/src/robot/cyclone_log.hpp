#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "halvane_ros2_bridge/base/log.hpp"

namespace halvane_ros2_bridge::robot {

// Cyclone DDS's log lines in the bridge's log, as "Cyclone DDS: ...". Cyclone writes a line for
// each sample it cannot use, at the rate a peer sends them (3,000 lines for 3,000 malformed
// samples), which would exhaust journald's rate limit and drop the bridge's own lines. So
// each topic a line names (rt/..., as ROS 2 names them), or else each kind of message, gets at
// most one line a minute; the lines left out are counted and their number written once the
// minute has passed. A line is cut to `max_line_chars`. Fatal lines are errors, lines of
// Cyclone's info category (only when its configuration asks for them) info, the rest warnings.
class CycloneLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t max_line_chars = 300;
  // Topics and kinds counted at once; beyond, they share one count.
  static constexpr std::size_t max_keys = 64;
  static constexpr auto window = std::chrono::minutes(1);

  explicit CycloneLog(Logger& log) : log_(&log) {}

  // Writes to `log` from now on, which it keeps.
  void route_to(std::shared_ptr<Logger> log) noexcept;

  // One of Cyclone's lines (its DDS_LC_* category, the text without its header), from any of
  // its threads. Never throws.
  void write(std::uint32_t category, std::string_view message, Clock::time_point now = Clock::now()) noexcept;
  // Writes how many lines were left out in minutes that have passed (the spin thread calls it
  // on every turn). Never throws.
  void report_left_out(Clock::time_point now = Clock::now()) noexcept;

 private:
  struct Window {
    Clock::time_point start;
    std::uint64_t left_out = 0;
  };

  void report(const std::string& key, const Window& window);  // under mutex_

  std::mutex mutex_;
  Logger* log_;                    // under mutex_
  std::shared_ptr<Logger> owner_;  // of log_, when routed
  std::map<std::string, Window, std::less<>> windows_;
};

// What a line of Cyclone's is counted under: the ROS 2 topic it names ("rt/odom" in
// "deserialization rt/odom/nav_msgs::msg::dds_::Odometry_ failed"), else its text up to the
// first digit (a GUID, a number), cut short.
std::string cyclone_line_key(std::string_view message);

// Makes `log` the sink of Cyclone's log lines: Cyclone has one log sink for the whole
// process (dds_set_log_sink), so the CycloneLog it writes to is one per process too, and
// never destroyed (Cyclone may log until the process ends). Each call routes it to the
// logger of the bridge whose node starts, which it keeps alive.
CycloneLog& route_cyclone_log(std::shared_ptr<Logger> log);

}  // namespace halvane_ros2_bridge::robot
