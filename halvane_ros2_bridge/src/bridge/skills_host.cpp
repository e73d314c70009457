/*
 * Connects skills plugins to one Gateway session. SkillsHost keeps no robot state of its own: its
 * calls read and write the session, whose shared state holds the velocity publisher, the scales
 * and the sensor cache. Outgoing messages and service requests also go through that session, while
 * connection events travel the other way, from notify to the handlers that on_connection
 * registered. RunSkills creates the plugins against a host and builds the table that maps each
 * command type to its plugin and to how it must run. A plugin that fails set-up is reported and
 * left out, and the others still load.
 */
#include "bridge/skills_host.hpp"

#include <exception>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "bridge/gateway_session.hpp"
#include "bridge/outbound.hpp"
#include "bridge/service_request.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"
#include "robot/robot_status.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A missing key and a value of another type both read as 0.0, so callers that must tell absent
// from zero have to check for themselves, as take_status does for the battery.
double number_at(const json::object& map, std::string_view key) {
  const json::value* value = map.if_contains(key);
  return value && value->is_number() ? value->to_number<double>() : 0.0;
}

// A status map (the one layout of robot/robot_status.hpp) as a RobotState.
void take_status(const json::object& status, skills::RobotState& state) {
  if (const json::value* position = status.if_contains("position"); position && position->is_object()) {
    state.x = number_at(position->get_object(), "x");
    state.y = number_at(position->get_object(), "y");
  }
  if (const json::value* orientation = status.if_contains("orientation"); orientation && orientation->is_object())
    state.yaw = number_at(orientation->get_object(), "yaw");
  state.linear_velocity = number_at(status, "linear_velocity");
  state.angular_velocity = number_at(status, "angular_velocity");
  if (const json::value* battery = status.if_contains("battery"); battery && battery->is_number())
    state.battery = battery->to_number<double>();
}

// Command types whose runs go to the background instead of holding the receive loop.
const std::unordered_set<std::string_view>& long_command_types() {
  // The views point at string literals, which live as long as the program, so the set owns no
  // text. Matching is exact: "DOCK" is found, "dock" is not.
  static const std::unordered_set<std::string_view> set{"MOVE",
                                                        "TURN",
                                                        "SAFE_MOVE",
                                                        "SAFE_NAVIGATE_PATH",
                                                        "SAFE_CIRCLE",
                                                        "CIRCLE",
                                                        "NAVIGATE_PATH",
                                                        "PATROL",
                                                        "SLAM_SAVE",
                                                        "NAV2_GOAL",
                                                        "GO_TO_LOCATION",
                                                        "DOCK",
                                                        "UNDOCK",
                                                        "KEYFRAME_START",
                                                        "KEYFRAME_STOP",
                                                        "MAP_UPLOAD",
                                                        "MAP_DOWNLOAD",
                                                        "CALIBRATE_ROTATION",
                                                        "CALIBRATE_DISTANCE",
                                                        "CALIBRATE_FULL",
                                                        "SAVE_FINGERPRINT",
                                                        "SCAN_BLE",
                                                        "DETECT_OBJECTS",
                                                        "DETECT_AND_INGEST"};
  return set;
}

}  // namespace

bool is_long_command_type(std::string_view type) { return long_command_types().contains(type); }

asio::any_io_executor SkillsHost::executor() const { return session_.executor; }

void SkillsHost::log(LogLevel level, std::string_view line) {
  Logger& log = session_.log;
  switch (level) {
    case LogLevel::debug:
      log.debug(line);
      break;
    case LogLevel::info:
      log.info(line);
      break;
    case LogLevel::warning:
      log.warning(line);
      break;
    case LogLevel::error:
      log.error(line);
      break;
  }
}

std::optional<std::string> SkillsHost::setting(std::string_view name) const {
  return setting_text(session_.settings, name);
}

const json::object& SkillsHost::gateway_context() const { return session_.gateway_context; }

bool SkillsHost::connected() const { return session_.live(); }

// This is a coroutine, so the missing-connection error is thrown when the caller awaits it, not at
// the call. Type and data are taken by value because the coroutine may start after the caller's
// own copies are gone.
asio::awaitable<void> SkillsHost::send_message(std::string type, json::object data) {
  std::string text = outbound::message(type, data);
  if (!session_.live()) throw std::runtime_error("no live Gateway connection");
  const auto connection = session_.ws;  // held while the send waits
  co_await connection->send_text(std::move(text));
}

// Not a coroutine itself: it hands on the awaitable made by the detail function. Data goes through
// by reference, so the caller must keep that object alive until the await ends. The session must
// be owned by a shared_ptr, or shared_from_this throws.
asio::awaitable<json::object> SkillsHost::send_service_request(json::object& data, double timeout) {
  return detail::send_service_request(session_.shared_from_this(), data, timeout);
}

// Only a snapshot: the publisher can be withdrawn right after this returns true, so
// publish_velocity checks again and its caller must be ready for the exception.
bool SkillsHost::velocity_ready() const { return session_.state->cmd_vel.load() != nullptr; }

void SkillsHost::publish_velocity(double linear_x, double angular_z) {
  // Loaded once into a local, so the pointer that is tested is the one used, even if the shared
  // one changes in between.
  const auto publisher = session_.state->cmd_vel.load();
  if (!publisher) throw std::logic_error("robot not ready: no velocity publisher");
  publisher->publish(linear_x, angular_z);
}

skills::RobotState SkillsHost::robot_state() const {
  skills::RobotState state;
  const Collaborators& robot = *session_.collaborators;
  json::value status;
  if (session_.ros2_mode()) status = robot.get_ros2_data(*session_.state);
  // Outside ROS 2 mode the status is still null here. In ROS 2 mode, a status that is_true rejects
  // also counts as simulated, and the simulator's data then replaces it.
  state.simulated = !is_true(status);
  if (state.simulated) status = robot.get_sim_data(session_.tick);
  if (const json::object* map = status.if_object()) take_status(*map, state);
  session_.state->read_cache([&state](const SensorCache& cache) {
    // A frame is passed on only if the entry holds an image that is non-null and non-empty;
    // otherwise camera_frame keeps its default.
    if (const auto frame = cache.find(cache_key::camera_frame); frame != cache.end()) {
      if (const ImageBytes* image = frame->second.image(); image && *image && !(*image)->empty())
        state.camera_frame = *image;
    }
    if (const auto time = cache.find(cache_key::odometry_time); time != cache.end()) {
      // Both times are milliseconds on the steady clock: a stamp of 5000 read at 5120 gives an age
      // of 120 ms. Without an integer stamp the age stays at its default.
      if (const json::value* ms = time->second.json(); ms && ms->is_int64())
        state.odometry_age = std::chrono::milliseconds(robot::steady_clock_ms() - ms->get_int64());
    }
    return 0;
  });
  return state;
}

// The scale is stored as a JSON value, so an integer 1 comes back as 1.0, while a non-numeric
// value makes to_number throw.
double SkillsHost::rotation_scale() const { return session_.state->rotation_scale.to_number<double>(); }

double SkillsHost::distance_scale() const { return session_.state->distance_scale.to_number<double>(); }

void SkillsHost::set_camera_stream(bool on, json::value fps) {
  // The rate is stored before the switch, so a reader that sees the stream on finds the new rate
  // already there. Switching off ignores fps and leaves the old rate in the cache.
  if (on) session_.state->set_cache(cache_key::camera_stream_fps, std::move(fps));
  session_.state->set_cache(cache_key::camera_stream, json::value(on));
}

bool SkillsHost::keyframe_capture() const { return session_.state->keyframe_capture; }

// The setting lives in two places that must change together: keyframe_capture() answers from the
// flag, while code that reads the sensor cache sees the entry.
void SkillsHost::set_keyframe_capture(bool on) {
  session_.state->keyframe_capture = on;
  session_.state->set_cache(cache_key::keyframe_capture,
                            json::value(on));  // the camera renders only while someone looks
}

skills::Subscription SkillsHost::on_connection(std::function<void(skills::ConnectionEvent)> handler) {
  const auto it = handlers_->insert(handlers_->end(), std::move(handler));
  // The subscription holds the handler list weakly, so it may outlive this host: once the list is
  // gone, ending the subscription does nothing. The stored iterator identifies the one handler to
  // erase.
  return skills::Subscription([handlers = std::weak_ptr<Handlers>(handlers_), it] {
    if (const auto alive = handlers.lock()) alive->erase(it);
  });
}

std::optional<skills::DdsParticipant> SkillsHost::dds_participant() const {
  // Published after the participant, withdrawn before it goes.
  if (!session_.state->cmd_vel.load()) return std::nullopt;
  const std::int32_t entity = session_.state->participant.load();
  // An entity of 0 means no participant has been published, so the domain is not read.
  if (entity == 0) return std::nullopt;
  return skills::DdsParticipant{entity, session_.state->participant_domain.load()};
}

std::size_t SkillsHost::stop_driving_commands() { return session_.cancel_driving_commands(); }

void SkillsHost::notify(skills::ConnectionEvent event) {
  // A handler may end its own subscription (or another's) while it runs.
  for (auto it = handlers_->begin(); it != handlers_->end();) {
    const auto handler = *it++;
    // Failures are caught per handler, so one that throws is logged and the loop goes on to the
    // next.
    try {
      handler(event);
    } catch (const std::exception& e) {
      session_.log.error(std::string("Skills connection handler failed: ") + e.what());
    } catch (...) {
      session_.log.error("Skills connection handler failed: unknown exception");
    }
  }
}

RunSkills::RunSkills(const std::vector<SkillsPlugin>& plugins, skills::Host& host, Logger& log,
                     std::vector<std::string>* problems) {
  for (const SkillsPlugin& plugin : plugins) {
    std::unique_ptr<skills::Plugin> made;
    std::string why;
    try {
      // A null result and a thrown std::exception end the same way: made stays empty and why holds
      // the reason for the log line.
      made = plugin.create(host);
      if (!made) why = "its create function gave no plugin";
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!made) {
      const std::string line = "skills plugin " + (plugin.path.empty() ? plugin.name : plugin.path) +
                               " cannot be used: set-up failed: " + why + "; running without its skills";
      log.error(line);
      // The list of problems is optional; callers that pass null still get the log line.
      if (problems) problems->push_back(line);
      continue;
    }
    for (const skills::CommandSpec& command : plugin.commands)
      routes_.emplace(
          std::string(command.type),
          CommandRoute{made.get(), command.background || is_long_command_type(command.type), command.drives_robot});
    plugins_.push_back(std::move(made));
  }
}

}  // namespace halvane_ros2_bridge
