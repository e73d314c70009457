#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/wire/json_reader.hpp"

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "run_bounded.hpp"

namespace halvane_ros2_skills::test {

// The sample plugin opened as the bridge opens it; log lines captured.
class SampleSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    halvane_ros2_bridge::Config::shared().log.set_sink(
        [this](halvane_ros2_bridge::LogLevel, std::string_view line) { log_lines.emplace_back(line); });
    skills = halvane_ros2_bridge::load_skills(SAMPLE_SKILLS_PLUGIN);
    ASSERT_TRUE(skills.present());
  }

  void TearDown() override { halvane_ros2_bridge::Config::shared().log.set_sink(nullptr); }

  // Runs one command message, given as JSON text, to its end.
  boost::json::value run_command(const char* message_json) {
    boost::json::object message = halvane_ros2_bridge::wire::parse(message_json).as_object();
    return run_bounded(skills.handle_command(message));
  }

  static std::optional<halvane_ros2_bridge::CacheValue> cache_entry(const char* key) {
    auto& cfg = halvane_ros2_bridge::Config::shared();
    std::lock_guard lock(cfg._ros2_lock);
    const auto it = cfg._ros2_cache.find(key);
    if (it == cfg._ros2_cache.end()) return std::nullopt;
    return it->second;
  }

  static void set_cache(const char* key, halvane_ros2_bridge::CacheValue value) {
    auto& cfg = halvane_ros2_bridge::Config::shared();
    std::lock_guard lock(cfg._ros2_lock);
    cfg._ros2_cache[key] = std::move(value);
  }

  static boost::json::value cached_json(const char* key) {
    const auto entry = cache_entry(key);
    return entry && entry->json() ? *entry->json() : boost::json::value();
  }

  halvane_ros2_bridge::Skills skills;
  std::vector<std::string> log_lines;
};

}  // namespace halvane_ros2_skills::test
