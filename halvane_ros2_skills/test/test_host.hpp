/*
 * Stands in for the bridge when a plugin is tested alone. Tests set public fields that the
 * overrides read, and the overrides record what the plugin asked for in other fields, to be
 * checked afterwards. Nothing is locked, so a test must not touch these fields while plugin code
 * runs on another thread.
 */
#pragma once

#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>

#include "halvane_ros2_bridge/bridge/service_calls.hpp"
#include "halvane_ros2_bridge/skills/plugin.hpp"

namespace halvane_ros2_skills::test {

namespace skills = halvane_ros2_bridge::skills;
using Calls = std::vector<std::pair<double, double>>;

// A host whose state the test sets and reads: what a plugin is given, without a bridge. A
// service request goes to the bridge's own send_service_request, which finds no bridge on
// the test's loop.
class TestHost final : public skills::Host {
 public:
  // Work posted here runs on the system's own thread pool, so no test has to run an io_context for
  // it.
  boost::asio::any_io_executor executor() const override { return boost::asio::system_executor(); }
  void log(halvane_ros2_bridge::LogLevel level, std::string_view line) override {
    log_lines.push_back(std::string(halvane_ros2_bridge::level_name(level)) + " " + std::string(line));
  }
  std::optional<std::string> setting(std::string_view name) const override {
    const auto it = settings.find(std::string(name));
    // An absent name gives nullopt, while one set to an empty string gives that empty string.
    if (it == settings.end()) return std::nullopt;
    return it->second;
  }
  const boost::json::object& gateway_context() const override { return context; }
  bool connected() const override { return false; }
  boost::asio::awaitable<void> send_message(std::string, boost::json::object) override {
    throw std::runtime_error("no live Gateway connection");
    // Never reached, but it makes this a coroutine: the exception comes out when the result is
    // awaited, not at the call.
    co_return;
  }
  boost::asio::awaitable<boost::json::object> send_service_request(boost::json::object& data, double timeout) override {
    // Not a coroutine itself; it hands on the bridge's awaitable, so data must outlive the wait.
    return halvane_ros2_bridge::send_service_request(data, timeout);
  }
  bool velocity_ready() const override { return ready; }
  void publish_velocity(double linear_x, double angular_z) override {
    // Checked before the numbers, so a NaN sent to a robot that is not ready gives logic_error.
    // Only finite pairs sent while ready reach calls.
    if (!ready) throw std::logic_error("robot not ready: no velocity publisher");
    if (!std::isfinite(linear_x) || !std::isfinite(angular_z))
      throw std::invalid_argument("a velocity command must be finite numbers");
    calls.emplace_back(linear_x, angular_z);
  }
  skills::RobotState robot_state() const override { return state; }
  double rotation_scale() const override { return rotation; }
  double distance_scale() const override { return distance; }
  void set_camera_stream(bool on, boost::json::value fps) override {
    camera_stream = on;
    // Switching off keeps the last rate: on with 5, then off, leaves camera_stream false and
    // camera_fps 5.
    if (on) camera_fps = std::move(fps);
  }
  bool keyframe_capture() const override { return keyframes; }
  void set_keyframe_capture(bool on) override { keyframes = on; }
  skills::Subscription on_connection(std::function<void(skills::ConnectionEvent)> handler) override {
    // A list keeps this iterator valid while other handlers come and go, which a vector would not.
    // The callback holds the host's address, so the host must outlive the subscription.
    const auto it = handlers.insert(handlers.end(), std::move(handler));
    return skills::Subscription([this, it] { handlers.erase(it); });
  }
  std::optional<skills::DdsParticipant> dds_participant() const override { return std::nullopt; }
  std::size_t stop_driving_commands() override {
    ++stops;
    // The count is not reset, so repeated calls return the same number until the test changes it.
    return driving;
  }

  std::vector<std::string> log_lines;  // "LEVEL line"
  std::map<std::string, std::string> settings;
  boost::json::object context;
  bool ready = false;  // the velocity publisher
  Calls calls;
  skills::RobotState state;
  double rotation = 1.0;
  double distance = 1.0;
  // Empty until the plugin first calls set_camera_stream, which tells "never asked" from "switched
  // off".
  std::optional<bool> camera_stream;
  std::optional<boost::json::value> camera_fps;
  bool keyframes = false;
  // The host never calls these; a test plays the connection by calling them itself.
  std::list<std::function<void(skills::ConnectionEvent)>> handlers;
  std::size_t driving = 0;  // what stop_driving_commands() says it cancelled
  int stops = 0;            // its calls
};

}  // namespace halvane_ros2_skills::test
