#include "halvane_ros2_bridge/robot/ros2_node.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/shared_state.hpp"
#include "robot/spin_thread.hpp"

namespace halvane_ros2_bridge {
namespace {

namespace json = boost::json;
using halvane_test_support::cached_image;
using halvane_test_support::cached_json;

// The spin thread fills the cache on its own thread: poll, bounded.
bool eventually(std::function<bool()> condition) {
  return halvane_test_support::run_bounded(halvane_test_support::eventually(std::move(condition)));
}

void set_cache_flag(const char* key, bool on) { Config::shared().set_cache(key, json::value(on)); }

ImageBytes camera_frame() { return cached_image(cache_key::camera_frame); }

json::object robot_status() {
  const json::value status = cached_json(cache_key::robot_status);
  return status.is_object() ? status.get_object() : json::object();
}

double number_at(const json::object& status, const char* group, const char* member) {
  return status.at(group).at(member).to_number<double>();
}

// A spin thread of its own for every test, stopped and joined at its end, as _run does.
class RobotSimulatedNode : public ::testing::Test {
 protected:
  void SetUp() override {
    spin_thread_ = std::make_unique<robot::SpinThread>(ros2_node::_ros2_spin_thread);
    ASSERT_TRUE(eventually([] { return Config::shared()._cmd_vel_pub.load() != nullptr; }));
    ASSERT_TRUE(eventually([] { return !robot_status().empty(); }));
  }

  CmdVelPublisher& cmd_vel() { return *Config::shared()._cmd_vel_pub.load(); }

  std::unique_ptr<robot::SpinThread> spin_thread_;
};

TEST_F(RobotSimulatedNode, ReportsAStatusMapOfPoseVelocitiesAndBattery) {
  const json::object status = robot_status();
  EXPECT_EQ(number_at(status, "position", "x"), 0.0);
  EXPECT_EQ(number_at(status, "position", "y"), 0.0);
  EXPECT_EQ(number_at(status, "orientation", "yaw"), 0.0);
  EXPECT_EQ(status.at("linear_velocity").to_number<double>(), 0.0);
  EXPECT_EQ(status.at("angular_velocity").to_number<double>(), 0.0);
  const double battery = status.at("battery").to_number<double>();
  EXPECT_GT(battery, 99.0);
  EXPECT_LE(battery, 100.0);
}

TEST_F(RobotSimulatedNode, PoseFollowsThePublishedVelocity) {
  cmd_vel().publish(0.5, 0.0);
  EXPECT_TRUE(eventually([] {
    const json::object status = robot_status();
    return status.at("linear_velocity").to_number<double>() == 0.5 && number_at(status, "position", "x") > 0.05;
  }));
  EXPECT_EQ(number_at(robot_status(), "position", "y"), 0.0);  // straight ahead along yaw 0

  cmd_vel().publish(0.0, 1.0);
  EXPECT_TRUE(eventually([] {
    const json::object status = robot_status();
    return status.at("angular_velocity").to_number<double>() == 1.0 && number_at(status, "orientation", "yaw") > 0.1;
  }));

  cmd_vel().publish(0.0, 0.0);
  ASSERT_TRUE(eventually([] { return robot_status().at("angular_velocity").to_number<double>() == 0.0; }));
  const json::object stopped = robot_status();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(robot_status().at("position"), stopped.at("position"));
  EXPECT_EQ(robot_status().at("orientation"), stopped.at("orientation"));
}

TEST_F(RobotSimulatedNode, CameraStaysOffUntilAskedFor) {
  // Several frame periods: an unwatched camera costs nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Config::shared().get_cache(cache_key::camera_frame).has_value());
}

TEST_F(RobotSimulatedNode, CameraStreamFillsTheCacheWithFreshDecodableJpegs) {
  set_cache_flag(cache_key::camera_stream, true);
  ASSERT_TRUE(eventually([] { return camera_frame() != nullptr; }));
  const ImageBytes first = camera_frame();
  const std::vector<std::uint8_t> first_bytes = *first;

  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(decoder, first->data(), first->size(), &width, &height, &subsampling, &colourspace), 0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 320);
  EXPECT_EQ(height, 240);

  ASSERT_TRUE(eventually([&] { return camera_frame() != first; }));
  EXPECT_NE(*camera_frame(), first_bytes);  // the pattern moved
  EXPECT_EQ(*first, first_bytes);           // and the earlier frame was left as it was
}

TEST_F(RobotSimulatedNode, KeyframeCaptureAlsoRunsTheCamera) {
  set_cache_flag(cache_key::keyframe_capture, true);
  EXPECT_TRUE(eventually([] { return camera_frame() != nullptr; }));
}

TEST_F(RobotSimulatedNode, CameraStopsWhenTheStreamIsSwitchedOff) {
  set_cache_flag(cache_key::camera_stream, true);
  ASSERT_TRUE(eventually([] { return camera_frame() != nullptr; }));
  set_cache_flag(cache_key::camera_stream, false);
  // At most one frame can have been under way when the switch went off.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const ImageBytes last = camera_frame();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(camera_frame(), last);
}

TEST(RobotSpinThread, StopsWhenItsOwnerEndsAndWithdrawsThePublisher) {
  for (int round = 0; round < 3; ++round) {
    {
      const robot::SpinThread spin_thread(ros2_node::_ros2_spin_thread);
      ASSERT_TRUE(eventually([] { return Config::shared()._cmd_vel_pub.load() != nullptr; }));
    }
    EXPECT_EQ(Config::shared()._cmd_vel_pub.load(), nullptr);
    // Stopped: the status is no longer renewed.
    const json::object last = robot_status();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(robot_status(), last);
    Config::shared().clear_cache();
  }
}

}  // namespace
}  // namespace halvane_ros2_bridge
