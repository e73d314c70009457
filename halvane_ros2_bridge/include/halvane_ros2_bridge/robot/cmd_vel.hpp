#pragma once

#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace halvane_ros2_bridge {

// The velocity command publisher of the ROS 2 node (geometry_msgs/Twist on /cmd_vel).
// Published in SharedState::cmd_vel by the spin thread once the node is ready; called from
// the event-loop thread, so implementations must be safe against the spin thread.
class CmdVelPublisher {
 public:
  virtual ~CmdVelPublisher() = default;

  // Metres per second forward, radians per second counter-clockwise. Throws
  // std::invalid_argument for a NaN or an infinity, which no base can follow (one may take
  // it for full speed), and sends nothing; whatever else send() throws.
  void publish(double linear_x, double angular_z) {
    if (!std::isfinite(linear_x) || !std::isfinite(angular_z))
      throw std::invalid_argument("a velocity command must be finite numbers");
    send(linear_x, angular_z);
  }

 protected:
  // The command, already checked, onto the wire.
  virtual void send(double linear_x, double angular_z) = 0;
};

// The published handle: null until the node is ready, set from the spin thread, read from
// the event loop. A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases
// that one's internal lock with a relaxed store after reading the pointer, which the memory
// model counts as a race with the next store (ThreadSanitizer reports it). Reads are rare
// (the node wait, each motion command), so the lock costs nothing that matters.
class CmdVelHandle {
 public:
  std::shared_ptr<CmdVelPublisher> load() const {
    std::lock_guard lock(mutex_);
    return publisher_;
  }

  void store(std::shared_ptr<CmdVelPublisher> publisher) {
    {
      std::lock_guard lock(mutex_);
      publisher_.swap(publisher);
    }
    // The one replaced (if any) is released here, outside the lock.
  }

  // Withdraws `publisher` if it is the one published: a node that stops late leaves the
  // publisher of a node started after it alone.
  void withdraw(const CmdVelPublisher* publisher) {
    std::shared_ptr<CmdVelPublisher> withdrawn;
    {
      std::lock_guard lock(mutex_);
      if (publisher_.get() == publisher) withdrawn.swap(publisher_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<CmdVelPublisher> publisher_;
};

}  // namespace halvane_ros2_bridge
