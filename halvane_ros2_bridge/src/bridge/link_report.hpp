#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_ros2_bridge {

struct GatewaySession;

// What the bridge says of its Gateway connection outside the log: the one-line status a
// service manager shows (systemd's STATUS=), and the health that the ROS 2 node publishes on
// /diagnostics. _run tells it each change of state; every second it also takes the counters
// (bytes waiting, commands running, service requests pending) and the ROS 2 node's problem.
// Event-loop thread only; the health goes to the spin thread through SharedState::health.
class LinkReport {
 public:
  using Status = std::function<void(const std::string& line)>;
  // Status lines go out at most this often; the newest waits for its turn.
  static constexpr auto status_spacing = std::chrono::milliseconds(250);

  // `status` null: no status line. `skills_problems` stand at the end of every line.
  LinkReport(const Settings& settings, SharedState& state, boost::asio::any_io_executor executor, Status status,
             std::string skills_problems);
  ~LinkReport();
  LinkReport(const LinkReport&) = delete;
  LinkReport& operator=(const LinkReport&) = delete;

  // A connection's welcome step is done.
  void connected();
  // The connection attempt failed or its connection ended: `reason` (as logged), and the
  // pause before the next attempt (none: at once). `setup` for a failure that a new attempt
  // does not mend (transport::SetupError).
  void disconnected(const std::string& reason, std::optional<std::chrono::duration<double>> next_attempt, bool setup);
  // The counters and the node's problem, now.
  void refresh(const GatewaySession& session);
  // The node's problem alone, as the spin thread left it.
  void follow_node();
  // Refreshes every second until cancelled.
  boost::asio::awaitable<void> refresh_every_second(std::shared_ptr<GatewaySession> session);

  // The status line as it stands.
  std::string status_line() const;

 private:
  struct Pending;
  void changed();

  SharedState& state_;
  const std::string device_id_;
  const std::string host_;  // of GATEWAY_URL
  const std::string skills_problems_;
  GatewayHealth health_;
  std::string gateway_part_;        // the status line's account of the connection
  std::string node_problem_given_;  // as the spin thread gave it
  std::string node_problem_;        // as the status line shows it
  std::uint64_t connections_ = 0;
  std::shared_ptr<Pending> pending_;  // the status line's rate limit; shared with its timer
};

// "14:02:11", the local time of day of `when`, as systemctl shows times.
std::string local_time_of_day(std::chrono::system_clock::time_point when);

}  // namespace halvane_ros2_bridge
