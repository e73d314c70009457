#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bridge/detail/task_group.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge {

class DeviceBridge;

// The variables of one _run call, shared by the operations nested in it. Held by
// shared_ptr by every task that refers to it, so it lives as long as the longest of them;
// the nested operations read the members at the moment they use them (a response after a
// reconnect goes out on the new connection).
class RunState : public std::enable_shared_from_this<RunState> {
 public:
  RunState(const DeviceBridge& bridge, std::shared_ptr<const Collaborators> collaborators);

  // Starts the ROS 2 spin thread in the ROS 2 modes and waits up to 5 s for the node.
  boost::asio::awaitable<void> start_up();
  // One connection: open, auth, welcome, calibration, publish, receive loop, telemetry.
  // Returns when the receive loop has ended (reconnect at once); throws on failure.
  boost::asio::awaitable<void> serve_one_connection();
  // Cancels the receive loops and background command runs still going.
  void cancel_tasks() { tasks_->cancel_all(); }

  // The nested operations.
  boost::asio::awaitable<void> recv_loop(std::shared_ptr<transport::Connection> connection);
  boost::asio::awaitable<void> on_recv(transport::InboundMessage raw);
  boost::asio::awaitable<void> _run_and_respond(boost::json::object message);

  const std::string url;
  std::int64_t tick = 0;
  std::shared_ptr<transport::Connection> ws;

 private:
  // Per connection: whether its receive loop has ended.
  struct ReceiveTask {
    bool finished = false;
  };

  bool ros2_mode() const noexcept { return mode_ == "rclpy" || mode_ == "rosbridge"; }
  transport::ConnectionOptions connection_options() const;
  boost::asio::awaitable<void> stream_on(const std::shared_ptr<transport::Connection>& connection);
  boost::asio::awaitable<void> welcome_step(transport::Connection& connection);
  void handle_welcome(const transport::InboundMessage& welcome);
  void apply_calibration();
  boost::asio::awaitable<void> telemetry_loop(const ReceiveTask& receive_task);
  boost::asio::awaitable<void> telemetry_pass();
  boost::json::value snapshot();
  boost::asio::awaitable<void> send_camera_frame_if_due();
  boost::asio::awaitable<void> keyframe_hooks();
  void start_receive_loop(const boost::asio::any_io_executor& executor,
                          const std::shared_ptr<transport::Connection>& connection,
                          const std::shared_ptr<ReceiveTask>& receive_task);

  Config& cfg_;
  const std::string device_id_;
  const std::string api_key_;
  const std::string gateway_url_;
  const std::string mode_;
  const double interval_;
  std::shared_ptr<const Collaborators> collaborators_;
  std::shared_ptr<detail::TaskGroup> tasks_ = std::make_shared<detail::TaskGroup>();
};

// Pause on the current coroutine's executor.
boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration);
boost::asio::awaitable<void> pause_seconds(double seconds);

// Milliseconds since the Unix epoch, truncated; 64 bits on every target.
std::int64_t wall_clock_ms();

}  // namespace halvane_ros2_bridge
