#pragma once

#include <memory>
#include <span>

#include "halvane_ros2_bridge/skills/plugin.hpp"
#include "halvane_ros2_skills/commands.hpp"
#include "halvane_ros2_skills/keyframe.hpp"

// The sample skills plugin: its object for one run of the bridge, and its table.
namespace halvane_ros2_skills {

class SampleSkills final : public halvane_ros2_bridge::skills::Plugin {
 public:
  explicit SampleSkills(halvane_ros2_bridge::skills::Host& host) : keyframes_(host), commands_(host, keyframes_) {}

  boost::asio::awaitable<boost::json::value> handle_command(boost::json::object& message) override {
    return commands_.handle_command(message);
  }
  bool should_capture_keyframe() override { return keyframes_.due(keyframe::steady_ms()); }
  void capture_keyframe() override { keyframes_.capture(keyframe::steady_ms()); }
  boost::asio::awaitable<void> maybe_upload_keyframe_batch() override { return keyframes_.maybe_upload(); }

  const keyframe::KeyframeBatch& keyframes() const noexcept { return keyframes_; }

 private:
  keyframe::KeyframeBatch keyframes_;
  commands::Commands commands_;
};

// The command types of the sample skills: MOVE and TURN drive the robot.
std::span<const halvane_ros2_bridge::skills::CommandSpec> sample_commands();

// The sample plugin's table ("halvane_ros2_skills"), which its entry point returns.
const halvane_ros2_bridge::skills::PluginTable& sample_plugin_table();

}  // namespace halvane_ros2_skills
