#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "halvane_ros2_bridge/bridge/skills_loader.hpp"
#include "halvane_ros2_bridge/skills/plugin.hpp"

namespace halvane_ros2_bridge {

struct GatewaySession;

// What one run of the bridge hands its plugins. It refers to the run's session, which owns
// it. Event-loop thread only, but for log().
class SkillsHost final : public skills::Host {
 public:
  explicit SkillsHost(GatewaySession& session) : session_(session) {}
  SkillsHost(const SkillsHost&) = delete;
  SkillsHost& operator=(const SkillsHost&) = delete;
  ~SkillsHost() = default;

  boost::asio::any_io_executor executor() const override;
  void log(LogLevel level, std::string_view line) override;
  std::optional<std::string> setting(std::string_view name) const override;
  const boost::json::object& gateway_context() const override;
  bool connected() const override;
  boost::asio::awaitable<void> send_message(std::string type, boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> send_service_request(boost::json::object& data, double timeout) override;
  bool velocity_ready() const override;
  void publish_velocity(double linear_x, double angular_z) override;
  skills::RobotState robot_state() const override;
  double rotation_scale() const override;
  double distance_scale() const override;
  void set_camera_stream(bool on, boost::json::value fps) override;
  bool keyframe_capture() const override;
  void set_keyframe_capture(bool on) override;
  skills::Subscription on_connection(std::function<void(skills::ConnectionEvent)> handler) override;
  std::optional<skills::DdsParticipant> dds_participant() const override;
  std::size_t stop_driving_commands() override;

  // Tells every subscriber; a handler that throws is logged and the others still hear it.
  void notify(skills::ConnectionEvent event);

 private:
  using Handlers = std::list<std::function<void(skills::ConnectionEvent)>>;
  GatewaySession& session_;
  // Shared with the subscriptions, which may outlive the host.
  const std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
};

// Where a command of a declared type goes.
struct CommandRoute {
  skills::Plugin* plugin = nullptr;
  bool background = false;  // declared so, or one of the bridge's long types
  bool drives_robot = false;
};

// Whether `type` is one of the command types that always run in the background.
bool is_long_command_type(std::string_view type);

// The plugins' objects of one run, and which one handles each command type.
class RunSkills {
 public:
  RunSkills() = default;
  // Makes each plugin's object with `host`; a plugin whose create throws is left out of the
  // run with an error line, which `problems` also gets.
  RunSkills(const std::vector<SkillsPlugin>& plugins, skills::Host& host, Logger& log,
            std::vector<std::string>* problems);
  RunSkills(const RunSkills&) = delete;
  RunSkills& operator=(const RunSkills&) = delete;
  RunSkills(RunSkills&&) = default;
  RunSkills& operator=(RunSkills&&) = default;

  // Null for a type that no plugin of the run declares.
  const CommandRoute* find(std::string_view type) const {
    const auto it = routes_.find(type);
    return it == routes_.end() ? nullptr : &it->second;
  }
  // Whether any plugin takes part in the run.
  bool any() const noexcept { return !plugins_.empty(); }
  const std::vector<std::unique_ptr<skills::Plugin>>& plugins() const noexcept { return plugins_; }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
  };
  std::vector<std::unique_ptr<skills::Plugin>> plugins_;
  std::unordered_map<std::string, CommandRoute, TextHash, std::equal_to<>> routes_;
};

}  // namespace halvane_ros2_bridge
