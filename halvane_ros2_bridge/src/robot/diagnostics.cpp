/*
 * Turns snapshots of the Gateway connection and of the robot link into plain Diagnostic values,
 * then lends their text to one DDS message for the length of a write. The two builder functions
 * keep no state, so a status depends on its arguments alone. publish() takes the finished list
 * with the caller's clock reading, from which it sets when due() next answers yes. MatchLog stands
 * apart: it remembers one count for each topic position and logs the differences.
 */
#include "robot/diagnostics.hpp"

#include <cstdio>

#include "halvane_ros2_msgs/dds/qos.hpp"
#include "robot/robot_status.hpp"

namespace halvane_ros2_bridge::robot {

namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;

constexpr std::uint8_t ok = diagnostic_msgs_msg_dds__DiagnosticStatus_Constants_OK;
constexpr std::uint8_t warn = diagnostic_msgs_msg_dds__DiagnosticStatus_Constants_WARN;
constexpr std::uint8_t error = diagnostic_msgs_msg_dds__DiagnosticStatus_Constants_ERROR;

const char* state_name(GatewayHealth::State state) {
  switch (state) {
    case GatewayHealth::State::starting:
      return "connecting";
    case GatewayHealth::State::connected:
      return "connected";
    case GatewayHealth::State::reconnecting:
      return "reconnecting";
    case GatewayHealth::State::failing:
      return "failing";
  }
  return "unknown";
}

// snprintf cuts at 47 characters instead of overrunning the buffer; 1.234 reads "1.2" with one
// place.
std::string decimals(double value, int places) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return text;
}

}  // namespace

Diagnostic gateway_diagnostic(const GatewayHealth& health, const std::string& hardware_id) {
  Diagnostic d;
  d.name = "halvane_bridge: Gateway connection";
  d.hardware_id = hardware_id;
  // Each case sets both level and message; a state without a case would go out with level 0 and no
  // message.
  switch (health.state) {
    case GatewayHealth::State::connected:
      d.level = ok;
      d.message = "connected";
      break;
    case GatewayHealth::State::starting:
      d.level = warn;
      d.message = "connecting";
      break;
    case GatewayHealth::State::reconnecting:
      d.level = warn;
      d.message = "reconnecting: " + health.last_error;
      break;
    case GatewayHealth::State::failing:
      d.level = error;
      d.message = health.last_error;
      break;
  }
  d.values = {
      {"state", state_name(health.state)},
      {"gateway url", health.url},
      {"connected since", health.connected_since},
      {"reconnects", std::to_string(health.reconnects)},
      {"last error", health.last_error},
      {"outbound bytes queued", std::to_string(health.outbound_bytes)},
      {"commands running", std::to_string(health.commands_running)},
      {"pending service requests", std::to_string(health.pending_service_requests)},
  };
  return d;
}

Diagnostic robot_link_diagnostic(const RobotLinkFacts& facts, const std::string& hardware_id) {
  Diagnostic d;
  d.name = "halvane_bridge: robot link";
  d.hardware_id = hardware_id;
  // An age of exactly odometry_stale_after still counts as arriving. Dividing by 1000.0 keeps the
  // fraction: 2500 ms reads "2.5 s".
  const auto age = facts.odometry_age;
  if (!age) {
    d.level = warn;
    d.message = "no odometry yet on " + facts.odometry_topic;
  } else if (*age > odometry_stale_after) {
    d.level = warn;
    d.message = "no odometry on " + facts.odometry_topic + " for " + decimals(age->count() / 1000.0, 1) + " s";
  } else {
    d.level = ok;
    d.message = "odometry arriving";
  }
  d.values.push_back({"odometry age", age ? decimals(age->count() / 1000.0, 3) + " s" : "none"});
  // "0.0" therefore means a subscribed camera with no frames, which differs from having no
  // subscription.
  d.values.push_back(
      {"camera frames per second", facts.camera_subscribed ? decimals(facts.camera_fps, 1) : "not subscribed"});
  for (const RobotLinkFacts::Topic& topic : facts.topics)
    d.values.push_back({"matched " + std::string(topic.peers) + " on " + topic.name, std::to_string(topic.matched)});
  return d;
}

DiagnosticsPublisher::DiagnosticsPublisher(const dds::Participant& participant)
    : writer_(participant, "/diagnostics", dds::qos::ros_default) {}

void DiagnosticsPublisher::publish(const std::vector<Diagnostic>& statuses, std::chrono::steady_clock::time_point now) {
  // Set before the write, so a write that throws is tried again a period later, not on the next
  // turn. Counting from `now` also means a late call shifts the schedule rather than causing a
  // burst.
  next_ = now + period;
  // The message points into `statuses` and these, which outlive the write.
  std::vector<msg::DiagnosticStatus> status(statuses.size());
  std::vector<std::vector<msg::KeyValue>> values(statuses.size());
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const Diagnostic& d = statuses[i];
    for (const DiagnosticValue& v : d.values) {
      msg::KeyValue kv{};
      halvane_ros2_msgs::borrow(kv.key, v.key.c_str());
      halvane_ros2_msgs::borrow(kv.value, v.value.c_str());
      values[i].push_back(kv);
    }
    msg::DiagnosticStatus& s = status[i];
    s.level = d.level;
    halvane_ros2_msgs::borrow(s.name, d.name.c_str());
    halvane_ros2_msgs::borrow(s.message, d.message.c_str());
    halvane_ros2_msgs::borrow(s.hardware_id, d.hardware_id.c_str());
    // Taken only once values[i] is complete: a later push_back could move the elements and leave
    // this pointer dangling.
    s.values._buffer = values[i].data();
    s.values._length = static_cast<std::uint32_t>(values[i].size());
    s.values._maximum = s.values._length;
    // The vector owns the buffer, so DDS must not free it with the message.
    s.values._release = false;
  }
  auto array = halvane_ros2_msgs::make_message<msg::DiagnosticArray>();
  // Wall-clock time for the readers, while the pace runs on the steady clock and ignores clock
  // changes.
  array.header.stamp = halvane_ros2_msgs::to_ros_time(std::chrono::system_clock::now());
  array.status._buffer = status.data();
  array.status._length = static_cast<std::uint32_t>(status.size());
  array.status._maximum = array.status._length;
  array.status._release = false;
  writer_.write(array);
}

void MatchLog::follow(Logger& log, const std::vector<RobotLinkFacts::Topic>& topics,
                      const std::vector<std::string>& qos) {
  // Counts are matched to topics by position, so the caller must keep their order. A new number of
  // topics starts all counts at 0 again.
  if (seen_.size() != topics.size()) seen_.assign(topics.size(), 0);
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (topics[i].matched == seen_[i]) continue;
    // Remembered even when debug is off, so enabling it later does not report old changes. Counts
    // of 0, 2, 2, 1 give two lines: for 2 and for 1.
    seen_[i] = topics[i].matched;
    if (!log.enabled(LogLevel::debug)) continue;
    log.debug("ROS 2 node: " + topics[i].name + ": " + std::to_string(topics[i].matched) + " matched " +
              topics[i].peers + (i < qos.size() ? " (this side's QoS " + qos[i] + ")" : std::string()));
  }
}

}  // namespace halvane_ros2_bridge::robot
