/*
 * Gives tests a loaded sample plugin and a way to send it commands and wait for the answers. The
 * log sink is in place before loading, so lines logged while loading are captured too.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/bridge/skills_loader.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/shared_state.hpp"

namespace halvane_ros2_skills::test {

using halvane_test_support::cached_json;
using halvane_test_support::run_bounded;

// The sample plugin opened as the bridge opens it; log lines captured.
class SampleSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    halvane_ros2_bridge::Config::shared().log.set_sink(
        [this](halvane_ros2_bridge::LogLevel, std::string_view line) { log_lines.emplace_back(line); });
    skills = halvane_ros2_bridge::load_skills(SAMPLE_SKILLS_PLUGIN);
    // A fatal failure here makes the framework skip the test body, so tests may call the skills
    // without checking them again.
    ASSERT_TRUE(skills.present());
  }

  // The sink holds a pointer to this fixture, so it must be gone before the fixture is.
  void TearDown() override { halvane_ros2_bridge::Config::shared().log.set_sink(nullptr); }

  // Runs one command message, given as JSON text, to its end.
  boost::json::value run_command(const char* message_json) {
    // The plugin's handler takes the message by reference, so it needs a named object that lives
    // until the coroutine has ended.
    boost::json::object message = halvane_ros2_bridge::wire::parse(message_json).as_object();
    return run_bounded(skills.handle_command(message), std::chrono::seconds(10));
  }

  halvane_ros2_bridge::Skills skills;
  std::vector<std::string> log_lines;
};

}  // namespace halvane_ros2_skills::test
