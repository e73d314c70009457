#include "service_manager.hpp"

#include <systemd/sd-daemon.h>

#include <cstdint>

namespace halvane_ros2_bridge::app {

ServiceManager::ServiceManager() {
  std::uint64_t watchdog_usec = 0;
  if (sd_watchdog_enabled(0, &watchdog_usec) > 0 && watchdog_usec > 0)
    heartbeat_interval_ = std::chrono::microseconds(watchdog_usec / 2);
}

// A failure to notify changes nothing for the bridge: systemd then sees a late start or a
// stuck process and acts on it, which is what it is there for.
void ServiceManager::ready() const { sd_notify(0, "READY=1"); }

void ServiceManager::alive() const { sd_notify(0, "WATCHDOG=1"); }

void ServiceManager::stopping() const { sd_notify(0, "STOPPING=1"); }

}  // namespace halvane_ros2_bridge::app
