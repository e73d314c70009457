#pragma once

// What the bridge's tests against a robot share: a recorder of what a topic carries, seen
// from this process's own participant, and the bridge as a process of its own beside it (a
// process has one participant per domain).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"

namespace halvane_test {

// Every sample of a topic, as `keep` makes it, the newest `capacity` of them.
template <class T, class Kept>
class Recorder {
 public:
  Recorder(const halvane_ros2_msgs::dds::Participant& participant, const char* topic, halvane_ros2_msgs::dds::Qos qos,
           std::function<Kept(const T&)> keep, std::size_t capacity = 100)
      : capacity_(capacity), reader_(participant, topic, qos, [this, keep](const T& sample) {
          Kept kept = keep(sample);
          const std::lock_guard lock(mutex_);
          samples_.push_back(std::move(kept));
          if (samples_.size() > capacity_) samples_.pop_front();
        }) {}

  std::vector<Kept> samples() const {
    const std::lock_guard lock(mutex_);
    return {samples_.begin(), samples_.end()};
  }
  std::optional<Kept> latest() const {
    const std::lock_guard lock(mutex_);
    if (samples_.empty()) return std::nullopt;
    return samples_.back();
  }
  std::size_t matched_writers() const { return reader_.matched_writers(); }

 private:
  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Kept> samples_;
  halvane_ros2_msgs::dds::Reader<T> reader_;  // last: its handler uses the members above
};

// build/bin/halvane-bridge for `s` (its texts, MODE rclpy, INTERVAL 0.1, its domain, the sample
// skills) with the NAME=value settings of `more` added.
inline std::unique_ptr<halvane_robot_sim::test::ChildProcess> bridge_process(
    const halvane_ros2_bridge::Settings& s, const std::vector<std::string>& more = {}) {
  std::vector<std::string> env{"DEVICE_ID=" + s.DEVICE_ID,
                               "GATEWAY_URL=" + s.GATEWAY_URL,
                               "API_KEY=" + s.API_KEY,
                               "MODE=rclpy",
                               "INTERVAL=0.1",
                               "ROS_DOMAIN_ID=" + std::to_string(s.ROS_DOMAIN_ID),
                               "SKILLS_LIBRARY=" HALVANE_PROCESS_SKILLS_PLUGIN};
  env.insert(env.end(), more.begin(), more.end());
  return std::make_unique<halvane_robot_sim::test::ChildProcess>(HALVANE_BRIDGE_EXECUTABLE, std::vector<std::string>{},
                                                                 env);
}

}  // namespace halvane_test
