#pragma once

#include <chrono>
#include <string_view>

namespace halvane_ros2_bridge::app {

// systemd's notification protocol (sd_notify): readiness, liveness, stopping. Each call does
// nothing when systemd did not start this process as a notify service (no NOTIFY_SOCKET).
class ServiceManager {
 public:
  // Reads whether systemd watches this process (WatchdogSec=, through WATCHDOG_USEC).
  ServiceManager();

  void ready() const;                        // READY=1
  void alive() const;                        // WATCHDOG=1
  void stopping() const;                     // STOPPING=1
  void status(std::string_view text) const;  // STATUS=text, what `systemctl status` shows

  // How often alive() should be called: half the watchdog's interval, as systemd advises;
  // zero when no watchdog runs.
  std::chrono::microseconds heartbeat_interval() const noexcept { return heartbeat_interval_; }

 private:
  std::chrono::microseconds heartbeat_interval_{0};
};

}  // namespace halvane_ros2_bridge::app
