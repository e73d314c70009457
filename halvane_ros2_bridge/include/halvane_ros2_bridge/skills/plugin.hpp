#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"
#include "halvane_ros2_bridge/skills/build.hpp"

// The skills API: what a skills plugin exports and what the bridge hands it. A plugin is a
// shared library with one exported C function, halvane_skills_plugin, that returns its
// PluginTable (HALVANE_DEFINE_SKILLS_PLUGIN defines it). docs/skills.md is the guide.
//
// Compatibility: api_version changes when anything here changes in a way that a plugin
// built against the old headers could not follow; such a plugin is refused at load. Within
// one version, members are only ever appended (to Host, Plugin, PluginTable, RobotState), and
// api_revision counts the additions: a plugin needs a bridge of its revision or later.
namespace halvane_ros2_bridge::skills {

inline constexpr std::uint32_t api_version = 1;
inline constexpr std::uint32_t api_revision = 1;  // 1: Host::stop_driving_commands

// The newest robot state, as the telemetry reports it.
struct RobotState {
  // True when the state is made up: simulated mode, or no odometry from the robot yet.
  bool simulated = true;
  double x = 0.0;                 // metres
  double y = 0.0;                 // metres
  double yaw = 0.0;               // radians, in (-pi, pi]
  double linear_velocity = 0.0;   // m/s
  double angular_velocity = 0.0;  // rad/s
  std::optional<double> battery;  // percent, 0-100; none when the robot does not say
  // Since the newest odometry came; none until odometry has come.
  std::optional<std::chrono::milliseconds> odometry_age;
  ImageBytes camera_frame;  // the newest JPEG image; null when there is none
};

enum class ConnectionEvent {
  connected,     // a connection's welcome step is done: send_message and service requests go out on it
  disconnected,  // that connection has ended
};

// While it lives, a handler stays registered; destroying it (or reset()) unregisters.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() noexcept {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

// The ROS 2 node's DDS participant (a Cyclone DDS entity handle) and its domain.
struct DdsParticipant {
  std::int32_t entity = 0;
  std::uint32_t domain_id = 0;
};

// What the bridge offers a plugin, for one run of the bridge. Every member is for the
// bridge's event-loop thread (where the plugin's functions are called), except log(), which
// any thread may call.
class Host {
 public:
  // The bridge's event loop: for timers, co_spawn, posting work back from a thread.
  virtual boost::asio::any_io_executor executor() const = 0;

  // One line through the bridge's logger, which masks the API key and escapes control
  // characters. Any thread.
  virtual void log(LogLevel level, std::string_view line) = 0;

  // A setting as the bridge read it (its text, as the environment would give it); none for
  // a setting that is unset or not known, and for API_KEY, which is never handed out.
  virtual std::optional<std::string> setting(std::string_view name) const = 0;

  // The Gateway's context: every welcome's context merged, as of the current connection;
  // empty before the first welcome. Valid until the next welcome.
  virtual const boost::json::object& gateway_context() const = 0;

  // Whether a connection is live (its welcome step done, not ended).
  virtual bool connected() const = 0;
  // Sends {"type": type, "data": data} on the live connection. Throws when there is none or
  // the send fails; waits while the Gateway is not reading (MAX_OUTBOUND_BYTES).
  virtual boost::asio::awaitable<void> send_message(std::string type, boost::json::object data) = 0;
  // A "service_request" with `data` (request_id written into it), answered by the Gateway's
  // "service_response": its data, or {"status": "error", "message": "service request
  // timeout"} after `timeout` seconds, or {..., "message": "service request failed: ..."}.
  // `data` must outlive the wait.
  virtual boost::asio::awaitable<boost::json::object> send_service_request(boost::json::object& data,
                                                                           double timeout = 15.0) = 0;

  // Whether the ROS 2 node's velocity publisher is ready.
  virtual bool velocity_ready() const = 0;
  // A velocity command (m/s forward, rad/s counter-clockwise) on the robot's velocity topic.
  // Throws std::logic_error when the publisher is not ready, std::invalid_argument for a
  // component that is not a finite number.
  virtual void publish_velocity(double linear_x, double angular_z) = 0;
  virtual RobotState robot_state() const = 0;

  // The calibration factors: the settings' until the Gateway's context gives its own.
  virtual double rotation_scale() const = 0;
  virtual double distance_scale() const = 0;

  // The camera stream that the telemetry sends: `fps` frames a second (a positive number).
  virtual void set_camera_stream(bool on, boost::json::value fps) = 0;
  // While keyframe capture is on, every telemetry pass runs every plugin's keyframe hooks,
  // and the ROS 2 node keeps the camera running.
  virtual bool keyframe_capture() const = 0;
  virtual void set_keyframe_capture(bool on) = 0;

  // Calls `handler` on each connection event until the subscription ends. A handler must
  // return at once; one that throws is logged.
  virtual Subscription on_connection(std::function<void(ConnectionEvent)> handler) = 0;

  // The ROS 2 node's participant once the node is ready; none before, in simulated mode
  // and once the node has stopped. A plugin creates readers and writers of its own types
  // on it with Cyclone DDS's C API (libddsc, as the bridge's); they go with the participant
  // when the run ends.
  virtual std::optional<DdsParticipant> dds_participant() const = 0;

  // Revision 1. Cancels every running command declared drives_robot, of any plugin, as the
  // end of the connection does under STOP_ON_DISCONNECT: each answers nothing and sends its
  // own zero velocity as it ends, at its next wait. Returns how many were cancelled.
  virtual std::size_t stop_driving_commands() = 0;

 protected:
  ~Host() = default;
};

// One command type that a plugin handles.
struct CommandSpec {
  std::string_view type;      // exact, case-sensitive, as in the command's command_type
  bool background = false;    // runs as a task of its own, beside the receive loop
  bool drives_robot = false;  // moves the robot: cancelled when the connection ends under STOP_ON_DISCONNECT=1
};

// A plugin's object for one run of the bridge, made by PluginTable::create.
class Plugin {
 public:
  virtual ~Plugin() = default;

  // Runs one command of a declared type: `message` is the whole inbound message (the
  // handler may change it). The result's members become the command response; null or an
  // empty map: no response. A throw is logged ("Command execution error: ...") and answers
  // nothing.
  virtual boost::asio::awaitable<boost::json::value> handle_command(boost::json::object& message) = 0;

  // Keyframe hooks, on every telemetry pass while Host::keyframe_capture() is on: asked
  // first; when true, capture (must return at once), then the upload, awaited.
  virtual bool should_capture_keyframe() { return false; }
  virtual void capture_keyframe() {}
  virtual boost::asio::awaitable<void> maybe_upload_keyframe_batch() { co_return; }
};

// What halvane_skills_plugin returns: static data of the plugin.
struct PluginTable {
  std::uint32_t api_version = skills::api_version;  // first, never moves: read before anything else
  std::uint32_t api_revision = skills::api_revision;
  const char* build = HALVANE_SKILLS_BUILD;  // the bridge headers it was built against (logged)
  const char* name = nullptr;                // in log lines and errors
  std::span<const CommandSpec> commands;     // the command types it handles
  // Makes the plugin's object for a run; a throw leaves the plugin out of that run.
  std::unique_ptr<Plugin> (*create)(Host& host) = nullptr;
};

inline constexpr const char* entry_point = "halvane_skills_plugin";
using EntryPoint = const PluginTable*();

}  // namespace halvane_ros2_bridge::skills

// Defines the plugin's entry point, returning `table` (a PluginTable with static storage).
#define HALVANE_DEFINE_SKILLS_PLUGIN(table)                                                           \
  extern "C" __attribute__((visibility("default"))) const ::halvane_ros2_bridge::skills::PluginTable* \
  halvane_skills_plugin() {                                                                           \
    return &(table);                                                                                  \
  }
