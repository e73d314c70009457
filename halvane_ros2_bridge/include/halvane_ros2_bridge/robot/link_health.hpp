#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

namespace halvane_ros2_bridge {

// The Gateway connection as the bridge's event loop last described it, for the ROS 2 node's
// /diagnostics.
struct GatewayHealth {
  enum class State {
    starting,      // no attempt has ended yet
    connected,     // a connection is up, its welcome step done
    reconnecting,  // between attempts, after a failure or a connection that ended
    failing,       // as reconnecting, but the last attempt failed for what this side was given
                   // (a URL that cannot be used, TLS), which another attempt does not mend
  };
  State state = State::starting;
  std::string device_id;                     // DEVICE_ID, as the log shows it
  std::string url;                           // GATEWAY_URL, secrets masked
  std::string connected_since;               // UTC, "2026-12-18T14:02:11Z"; empty while not connected
  std::uint64_t reconnects = 0;              // connections opened after the first
  std::string last_error;                    // of the last attempt that failed; empty before any
  std::size_t outbound_bytes = 0;            // waiting to be sent on the current connection
  std::size_t commands_running = 0;          // background command runs under way
  std::size_t pending_service_requests = 0;  // awaiting their answers
};

// What the event loop and the ROS 2 spin thread tell each other of their health: the loop
// writes the Gateway's, the spin thread why the node has not started. Each side holds the
// lock only for a copy, so neither waits on the other's work.
class LinkHealth {
 public:
  void set_gateway(GatewayHealth health) {
    const std::lock_guard lock(mutex_);
    gateway_ = std::move(health);
  }
  GatewayHealth gateway() const {
    const std::lock_guard lock(mutex_);
    return gateway_;
  }

  // Why the ROS 2 node could not be started (the reason as logged); empty once it runs.
  void set_node_problem(std::string problem) {
    const std::lock_guard lock(mutex_);
    node_problem_ = std::move(problem);
  }
  std::string node_problem() const {
    const std::lock_guard lock(mutex_);
    return node_problem_;
  }

 private:
  mutable std::mutex mutex_;
  GatewayHealth gateway_;
  std::string node_problem_;
};

}  // namespace halvane_ros2_bridge
