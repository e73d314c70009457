#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/object.hpp>

#include "bridge/detail/task_group.hpp"
#include "bridge/link_report.hpp"
#include "bridge/pending_calls.hpp"
#include "bridge/proxy_choice.hpp"
#include "bridge/skills_host.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "transport/websocket_connection.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

// What one _run keeps across all its connections (its run state): settings, the pass
// counter, the Gateway context, the current connection and the pending service calls. The
// connection, telemetry, router and command code read it at the moment of use, so an answer
// sent after a reconnect goes out on the new connection. Every task that refers to it (a
// receive loop, a background command run, a service request) holds it by shared_ptr, so it
// lives as long as the longest of them. Event-loop thread only.
struct GatewaySession : std::enable_shared_from_this<GatewaySession> {
  GatewaySession(Settings settings_, std::shared_ptr<const Collaborators> collaborators_,
                 std::shared_ptr<SharedState> state_, boost::asio::any_io_executor executor_)
      : settings(std::move(settings_)),
        url(transport::endpoint_url(settings.GATEWAY_URL, settings.DEVICE_ID)),
        proxy(choose_proxy(settings, url)),
        collaborators(std::move(collaborators_)),
        state(std::move(state_)),
        log(state->log),
        executor(std::move(executor_)) {}

  // The modes that start the spin thread and take status from the ROS 2 side; exact texts.
  bool ros2_mode() const noexcept { return settings.MODE == "rclpy" || settings.MODE == "rosbridge"; }

  // A connection is current (answers go out on it) as soon as it opens; service requests go
  // out on it only once its welcome step is done.
  void connection_opened(std::shared_ptr<transport::Connection> connection) {
    ws = std::move(connection);
    ws_opened_at = std::chrono::steady_clock::now();
    ws_published_ = false;
  }
  void publish_connection() noexcept {
    ws_published_ = true;
    live_ = true;
  }
  // The published connection has ended.
  void connection_ended() noexcept { live_ = false; }
  // Whether the published connection is still up: the skills may send on it.
  bool live() const noexcept { return live_; }
  // The connection for service requests: ws once published, and still after it has closed,
  // until the next connection opens; null before.
  std::shared_ptr<transport::Connection> published_connection() const { return ws_published_ ? ws : nullptr; }

  // Cancels every command run under way that drives the robot; returns how many. A cancelled
  // run takes its own entry off the list when it ends, later, so the list is copied first.
  std::size_t cancel_driving_commands() {
    const std::vector<boost::asio::cancellation_signal*> driving(driving_commands.begin(), driving_commands.end());
    for (boost::asio::cancellation_signal* signal : driving) signal->emit(boost::asio::cancellation_type::terminal);
    return driving.size();
  }

  const Settings settings;
  const std::string url;    // the base URL's path, "/ws/", the device id, as they stand; then its query
  const ProxyChoice proxy;  // the Gateway's proxy, if any, for every connection
  const std::shared_ptr<const Collaborators> collaborators;
  const std::shared_ptr<SharedState> state;     // the bridge's: shared with its robot side and skills
  Logger& log;                                  // the state's
  const boost::asio::any_io_executor executor;  // the run's event loop

  std::int64_t tick = 0;                               // telemetry passes of all connections
  boost::json::object gateway_context;                 // every welcome's context merged (_gw_context)
  std::shared_ptr<transport::Connection> ws;           // the current connection, closed or not
  std::chrono::steady_clock::time_point ws_opened_at;  // when ws opened
  std::size_t background_commands = 0;                 // long command runs under way
  // The cancellation signals of the command runs under way that drive the robot.
  std::list<boost::asio::cancellation_signal*> driving_commands;
  PendingCalls service_calls;
  // The CA certificates of wss:// connections, parsed once for all reconnections.
  const std::shared_ptr<transport::TlsTrustCache> tls_trust = std::make_shared<transport::TlsTrustCache>();
  // Receive loops and background command runs, cancelled when _run ends.
  const std::shared_ptr<detail::TaskGroup> tasks = std::make_shared<detail::TaskGroup>();
  // What the run's plugins are given, and their objects: these go first, as they may refer
  // to the host.
  std::unique_ptr<SkillsHost> skills_host;
  RunSkills skills;
  // The status line and the health for /diagnostics; null until _run has made it.
  std::unique_ptr<LinkReport> report;

 private:
  bool ws_published_ = false;
  bool live_ = false;
};

}  // namespace halvane_ros2_bridge
