#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_bridge/bridge/service_calls.hpp"
#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace halvane_ros2_bridge {

struct Collaborators;
class SharedState;

// What a bridge is built with beside its settings; each part left null is the bridge's own.
struct BridgeParts {
  std::shared_ptr<Logger> log;         // null: a logger on standard error
  std::shared_ptr<SharedState> state;  // null: state of its own, logging to `log`
  // Null: the process's own robot side, with the plugins that SKILLS_LIBRARY names.
  std::shared_ptr<const Collaborators> collaborators;
};

// What the process that calls run() hears of the run, for a service manager (the executable
// tells systemd). Both are called on the event loop.
struct RunEvents {
  // Once per run, when the connection loop starts: the settings read, the skills loaded,
  // the ROS 2 node waited for; before the first connection, so an offline robot is ready too.
  std::function<void()> connection_loop_started;
  // Every `heartbeat_interval` while the event loop runs (never when it is zero): a loop that
  // is stuck stops beating.
  std::function<void()> heartbeat;
  // Once per run for each skills plugin left out (the error line logged), before
  // connection_loop_started.
  std::function<void(const std::string& problem)> skills_problem;
  // What the bridge is doing, in one line for an operator ("connected to gw.example.com as
  // robot-1 since 14:02:11, 3 reconnects", "disconnected: ...; next attempt in 5 s"), with the
  // ROS 2 node's and the skills' problems after it: on each change, at most four times a
  // second (the newest line waits for its turn), from the first connection attempt on.
  std::function<void(const std::string& line)> status;
  std::chrono::microseconds heartbeat_interval{0};
};

// Main device bridge — connects ROS2 robot to Halvane Gateway.
//
// A bridge holds its settings and its robot side, nothing more. Each _run keeps its own
// state (the connection, the Gateway context, pending service calls) while it runs, on the
// one thread of the event loop it runs on; only the ROS 2 spin thread, which _run starts and
// stops, runs beside it. So one process can run one bridge after another.
class DeviceBridge {
 public:
  // The four texts are stored as given and never checked: a bad one shows as a failed
  // connection ("Disconnected: ..."). The other settings come from the environment's
  // optional settings, which never override these four (SettingError for an unusable one);
  // the robot side is the process's own, with the plugin named by SKILLS_LIBRARY.
  DeviceBridge(std::string device_id, std::string gateway_url, std::string api_key, std::string mode = "rclpy");
  // The same, with the robot side given (tests, or an embedding process that brings its own
  // ROS 2 node and skills).
  DeviceBridge(std::string device_id, std::string gateway_url, std::string api_key, std::string mode,
               std::shared_ptr<const Collaborators> collaborators);
  // The same with the parts given (a logger of the embedding process's, say).
  DeviceBridge(std::string device_id, std::string gateway_url, std::string api_key, std::string mode,
               BridgeParts parts);
  // Every setting given, stored as given; no robot side given: the process's own, with the
  // plugin named by settings.SKILLS_LIBRARY.
  explicit DeviceBridge(Settings settings, std::shared_ptr<const Collaborators> collaborators = nullptr);
  // Every setting given; the parts given are used, the others are the bridge's own. Throws
  // SettingError when two skills plugins declare one command type.
  DeviceBridge(Settings settings, BridgeParts parts);

  // From the settings in the environment (DEVICE_ID, GATEWAY_URL, API_KEY, MODE and the
  // optional ones), logging to `log` (null: standard error). Throws SettingError.
  static DeviceBridge from_env(std::shared_ptr<Logger> log = nullptr);

  // Turns the calling thread into the bridge's event loop and runs _run until it ends.
  // SIGINT and SIGTERM cancel it: the open connection is closed with a close frame,
  // background command runs are cancelled, and run returns normally. A failure that
  // escapes _run is rethrown after the clean-up.
  void run();
  void run(RunEvents events);

  // The connection operation: start-up, then connect, authenticate, stream, reconnect for
  // ever. Ends only by cancellation or a failure before the first connection. For an
  // embedding process that runs its own io_context: co_spawn it with a cancellation slot.
  // One bridge at a time per event loop (service requests find it through the loop).
  boost::asio::awaitable<void> _run();

  const std::string device_id;
  const std::string gateway_url;
  const std::string api_key;
  const std::string mode;

  // The four texts above, then the optional settings.
  const Settings& settings() const noexcept { return settings_; }
  // What the bridge shares with its robot side and its skills; its logger.
  SharedState& state() const noexcept { return *state_; }
  Logger& log() const noexcept;

 private:
  Settings settings_;
  std::shared_ptr<SharedState> state_;
  std::shared_ptr<const Collaborators> collaborators_;
  RunEvents events_;  // of the run() in progress
};

}  // namespace halvane_ros2_bridge
