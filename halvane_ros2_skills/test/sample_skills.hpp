#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_skills/sample_skills.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "test_host.hpp"

namespace halvane_ros2_skills::test {

using halvane_test_support::run_bounded;

// The sample plugin's object, made as the bridge makes it, on a host of the test's.
class SampleSkills : public ::testing::Test {
 protected:
  void SetUp() override { remake(); }
  // A new object, which reads the host's settings afresh.
  void remake() { plugin = sample_plugin_table().create(host); }

  // Runs one command message, given as JSON text, to its end.
  boost::json::value run_command(const char* message_json) {
    boost::json::object message = halvane_ros2_bridge::wire::parse(message_json).as_object();
    return run_bounded(plugin->handle_command(message), std::chrono::seconds(10));
  }

  TestHost host;
  std::unique_ptr<halvane_ros2_bridge::skills::Plugin> plugin;
};

}  // namespace halvane_ros2_skills::test
