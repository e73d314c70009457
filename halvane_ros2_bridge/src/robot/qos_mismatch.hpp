#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"

namespace halvane_ros2_bridge::robot {

// A peer on one of the node's topics whose QoS does not match its endpoint's: Cyclone says so
// on its own threads, which must not wait for the log, so the spin thread writes it, once per
// policy for as long as the node runs (a robot that asks for it asks for it always).
class QosMismatch {
 public:
  enum class Side { reader, writer };

  QosMismatch(std::string topic, Side side) : topic_(std::move(topic)), side_(side) {}
  QosMismatch(const QosMismatch&) = delete;
  QosMismatch& operator=(const QosMismatch&) = delete;

  // For the endpoint's listener; this must outlive the endpoint.
  halvane_ros2_msgs::dds::IncompatibleQos handler() {
    return [this](std::uint32_t policy_id) { raise(policy_id); };
  }

  // From any thread; never blocks.
  void raise(std::uint32_t policy_id) noexcept {
    raised_.fetch_or(std::uint64_t{1} << (policy_id < 64 ? policy_id : 0), std::memory_order_release);
  }

  // On the spin thread: a WARNING for each policy not written yet.
  void report(Logger& log) {
    const std::uint64_t fresh = raised_.load(std::memory_order_acquire) & ~logged_;
    if (fresh == 0) return;
    for (std::uint32_t id = 0; id < 64; ++id) {
      if ((fresh & (std::uint64_t{1} << id)) == 0) continue;
      const std::string policy(halvane_ros2_msgs::dds::qos_policy_name(id));
      if (side_ == Side::writer)
        log.warning("ROS 2 node: " + topic_ + ": the robot's reader asks for " + policy +
                    " that this writer does not offer");
      else
        log.warning("ROS 2 node: " + topic_ + ": the robot's writer does not offer the " + policy +
                    " this reader asks for");
    }
    logged_ |= fresh;
  }

 private:
  const std::string topic_;
  const Side side_;
  std::atomic<std::uint64_t> raised_{0};
  std::uint64_t logged_ = 0;  // the spin thread's
};

}  // namespace halvane_ros2_bridge::robot
