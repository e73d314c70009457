#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <utility>

#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_ros2_bridge::robot {

// The ROS 2 spin thread, owned by whoever started it: destroying the handle asks the body to
// stop, waits for it, and withdraws the node's publisher, so that one process can start and
// stop the robot side again and again.
//
// The wait is bounded: a body stuck where it cannot see the stop (Cyclone reading a
// CYCLONEDDS_URI that names a FIFO blocks until a writer comes) is left running after
// `stop_limit`, with a warning, so that SIGTERM still ends the bridge. What such a body uses
// must not be the owner's: its std::function and the state it holds live in the thread, and
// the ROS 2 module lives until the process ends.
class SpinThread {
 public:
  static constexpr auto stop_limit = std::chrono::seconds(3);

  SpinThread(std::function<void(std::stop_token, std::shared_ptr<SharedState>)> body,
             std::shared_ptr<SharedState> state)
      : state_(state) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::jthread(
        [body = std::move(body), state = std::move(state), ended = std::move(ended)](std::stop_token stop) mutable {
          body(stop, std::move(state));
          ended.set_value();
        });
  }
  ~SpinThread() {
    thread_.request_stop();
    if (ended_.wait_for(stop_limit) == std::future_status::ready) {
      thread_.join();
    } else {
      state_->log.warning("ROS 2 node still running " + std::to_string(stop_limit.count()) +
                          " s after the stop; leaving it");
      thread_.detach();
    }
    state_->cmd_vel.store(nullptr);
  }
  SpinThread(const SpinThread&) = delete;
  SpinThread& operator=(const SpinThread&) = delete;

 private:
  std::shared_ptr<SharedState> state_;
  std::future<void> ended_;
  std::jthread thread_;
};

}  // namespace halvane_ros2_bridge::robot
