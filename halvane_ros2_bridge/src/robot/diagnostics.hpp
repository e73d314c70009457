#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_bridge/robot/link_health.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_ros2_bridge::robot {

// One key of a diagnostic status.
struct DiagnosticValue {
  std::string key;
  std::string value;
};

// One status of a DiagnosticArray, as plain values.
struct Diagnostic {
  std::uint8_t level = 0;  // DiagnosticStatus OK, WARN, ERROR, STALE
  std::string name;
  std::string message;
  std::string hardware_id;
  std::vector<DiagnosticValue> values;
};

// What the node knows of its side of the robot link, at one moment.
struct RobotLinkFacts {
  std::string odometry_topic;
  std::optional<std::chrono::milliseconds> odometry_age;  // none until odometry has come
  double camera_fps = 0.0;
  bool camera_subscribed = false;
  struct Topic {
    std::string name;
    const char* peers;  // "writers" for a reader, "readers" for a writer
    std::size_t matched;
  };
  std::vector<Topic> topics;
};

// "halvane_bridge: Gateway connection": OK while connected, WARN while connecting or
// reconnecting, ERROR while the attempts fail for what this side was given (URL, TLS).
Diagnostic gateway_diagnostic(const GatewayHealth& health, const std::string& hardware_id);
// "halvane_bridge: robot link": OK while odometry arrives, WARN before and once it is stale.
Diagnostic robot_link_diagnostic(const RobotLinkFacts& facts, const std::string& hardware_id);

// Publishes both on /diagnostics once a second, as ROS 2 drivers do (diagnostic_msgs
// DiagnosticArray, ROS 2's default QoS), so that rqt_robot_monitor and the diagnostic
// aggregator see the bridge. Driven by the spin thread.
class DiagnosticsPublisher {
 public:
  static constexpr auto period = std::chrono::seconds(1);
  // Throws halvane_ros2_msgs::dds::Error.
  explicit DiagnosticsPublisher(const halvane_ros2_msgs::dds::Participant& participant);

  // Whether a second has passed since the last publication.
  bool due(std::chrono::steady_clock::time_point now) const noexcept { return now >= next_; }
  // Writes `statuses`; throws halvane_ros2_msgs::dds::Error when DDS refuses it.
  void publish(const std::vector<Diagnostic>& statuses, std::chrono::steady_clock::time_point now);
  std::int32_t writer_handle() const noexcept { return writer_.handle(); }

 private:
  halvane_ros2_msgs::dds::Writer<halvane_ros2_msgs::msg::DiagnosticArray> writer_;
  std::chrono::steady_clock::time_point next_{};
};

// For LOG_LEVEL=DEBUG: a line whenever a topic's matched peers change, with the endpoint's QoS.
class MatchLog {
 public:
  void follow(Logger& log, const std::vector<RobotLinkFacts::Topic>& topics, const std::vector<std::string>& qos);

 private:
  std::vector<std::size_t> seen_;
};

}  // namespace halvane_ros2_bridge::robot
