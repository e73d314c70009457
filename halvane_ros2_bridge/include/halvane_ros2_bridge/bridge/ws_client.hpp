#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/bridge/service_calls.hpp"

namespace halvane_ros2_bridge {

// Main device bridge — connects ROS2 robot to Halvane Gateway.
class DeviceBridge {
 public:
  DeviceBridge(std::string device_id, std::string gateway_url, std::string api_key,
               std::string mode = "rclpy");
  // The same, with the robot side given explicitly (tests, or an embedding process that
  // brings its own ROS 2 node and skills).
  DeviceBridge(std::string device_id, std::string gateway_url, std::string api_key,
               std::string mode, std::shared_ptr<const Collaborators> collaborators);

  // From the settings DEVICE_ID, GATEWAY_URL, API_KEY and MODE. Throws SettingError.
  static DeviceBridge from_env();

  // Turns the calling thread into the bridge's event loop and runs _run until it ends.
  // SIGINT and SIGTERM cancel it: the open connection is closed with a close frame,
  // background command runs are cancelled, and run returns normally. A failure that
  // escapes _run is rethrown after the clean-up.
  void run();

  // The connection operation: start-up, then connect, authenticate, stream, reconnect for
  // ever. Ends only by cancellation or a failure before the first connection. For an
  // embedding process that runs its own io_context: co_spawn it with a cancellation slot.
  boost::asio::awaitable<void> _run();

  const std::string device_id;
  const std::string gateway_url;
  const std::string api_key;
  const std::string mode;

 private:
  std::shared_ptr<const Collaborators> collaborators_;
};

}  // namespace halvane_ros2_bridge
