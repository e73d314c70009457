/*
 * Tests how keyframes are captured, spaced and uploaded, first on a batch alone and then through
 * the plugin's hooks. The batch tests pass in steady times as plain numbers, so no test has to
 * wait for a capture period. A test host supplies the robot's state and the capture switch and
 * collects the log lines. No bridge runs here, so an upload that is tried fails, and that path is
 * tested too.
 */
#include "halvane_ros2_skills/keyframe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "sample_skills.hpp"

namespace halvane_ros2_skills::test {
namespace {

namespace json = boost::json;
using keyframe::KeyframeBatch;

// The bytes are shared and constant, so copies of the state can point to the same image.
halvane_ros2_bridge::ImageBytes image_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

void put_camera_and_pose(TestHost& host) {
  // The start of a JPEG file: FF D8 FF, which is "/9j/" in Base64.
  host.state.camera_frame = image_of({0xFF, 0xD8, 0xFF});
  host.state.simulated = false;
  host.state.x = 1.0;
  host.state.y = 2.0;
  host.state.yaw = 0.5;
  host.state.battery = 90.0;
}

std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A batch of its own for each test, on a steady clock the test gives; capture switched on.
class Keyframes : public ::testing::Test {
 protected:
  void SetUp() override { host.keyframes = true; }
  void capture(std::size_t times) {
    // Times are 0, one period, two periods and so on. It calls capture() directly and does not ask
    // due().
    for (std::size_t i = 0; i < times; ++i) batch.capture(static_cast<std::int64_t>(i) * keyframe::capture_period_ms);
  }

  TestHost host;
  // Holds a reference to the host, so the host must be declared before it.
  KeyframeBatch batch{host};
  const std::vector<std::string>& log_lines = host.log_lines;
};

TEST_F(Keyframes, NoCaptureWhileCaptureIsOff) {
  host.keyframes = false;
  // Nothing has been captured yet, so by time alone one would be due; only the switch prevents it.
  EXPECT_FALSE(batch.due(5000));
}

TEST_F(Keyframes, CapturesTheCameraImageWithThePose) {
  put_camera_and_pose(host);
  ASSERT_TRUE(batch.due(0));
  // The timestamp comes from the real wall clock, so the test can only bracket it between two
  // readings.
  const auto before = std::chrono::system_clock::now();
  batch.capture(0);
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(batch.keyframes().size(), 1u);
  const json::object& keyframe = batch.keyframes().front();
  EXPECT_EQ(keyframe.at("image_base64"), "/9j/");
  EXPECT_EQ(keyframe.at("pose"), json::parse(R"({"position": {"x": 1.0, "y": 2.0}, "orientation": {"yaw": 0.5}})"));
  ASSERT_TRUE(keyframe.at("timestamp").is_int64());
  EXPECT_GE(keyframe.at("timestamp").as_int64(), ms_since_epoch(before));
  EXPECT_LE(keyframe.at("timestamp").as_int64(), ms_since_epoch(after));
}

TEST_F(Keyframes, NextCaptureWaitsForItsPeriod) {
  put_camera_and_pose(host);
  batch.capture(7000);
  // One millisecond short of the period is too early; the full period is enough.
  EXPECT_FALSE(batch.due(7000 + keyframe::capture_period_ms - 1));
  EXPECT_TRUE(batch.due(7000 + keyframe::capture_period_ms));
}

TEST_F(Keyframes, NothingCapturedWithoutAnImage) {
  host.state.simulated = false;
  batch.capture(0);
  EXPECT_TRUE(batch.keyframes().empty());
  EXPECT_TRUE(batch.due(1));  // still due, once an image comes

  // An image with no bytes is a different case from no image at all, and is skipped as well.
  host.state.camera_frame = image_of({});
  batch.capture(0);
  EXPECT_TRUE(batch.keyframes().empty());
}

TEST_F(Keyframes, PoseIsNullBeforeTheRobotReports) {
  // Only the image is set. The state still counts as simulated, so the keyframe is kept but its
  // pose is null.
  host.state.camera_frame = image_of({0x00});
  batch.capture(0);
  ASSERT_EQ(batch.keyframes().size(), 1u);
  EXPECT_TRUE(batch.keyframes().front().at("pose").is_null());
}

TEST_F(Keyframes, BatchWaitsUntilFull) {
  put_camera_and_pose(host);
  // One short of a full batch, so maybe_upload() returns without a request, and no warning is
  // logged.
  capture(keyframe::batch_size - 1);
  run_bounded(batch.maybe_upload());
  EXPECT_EQ(batch.keyframes().size(), keyframe::batch_size - 1);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(Keyframes, FailedUploadDropsTheBatchWithAWarning) {
  put_camera_and_pose(host);
  capture(keyframe::batch_size);
  run_bounded(batch.maybe_upload());  // no bridge runs on this loop: the request fails
  EXPECT_TRUE(batch.keyframes().empty());
  EXPECT_EQ(batch.uploaded(), 0);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_TRUE(log_lines[0].starts_with("WARNING Keyframe batch upload failed: service request failed: "))
      << log_lines[0];
}

// ---- the plugin's own batch, through its hooks -----------------------------------------

TEST_F(SampleSkills, NoCaptureWhileCaptureIsOff) { EXPECT_FALSE(plugin->should_capture_keyframe()); }

TEST_F(SampleSkills, StopKeepsAPartBatchForLater) {
  const auto pending = [this] {
    return run_command(R"({"data": {"command_type": "KEYFRAME_STOP"}})").at("pending").as_int64();
  };
  // Taken as a baseline, so the test checks only the two keyframes it adds.
  const std::int64_t before = pending();
  put_camera_and_pose(host);
  run_command(R"({"data": {"command_type": "KEYFRAME_START"}})");
  // The hook captures without asking whether one is due, so two calls in a row add two keyframes.
  plugin->capture_keyframe();
  plugin->capture_keyframe();
  EXPECT_EQ(pending(), before + 2);
  // pending() sent KEYFRAME_STOP, so capture is off again although the part batch is kept.
  EXPECT_FALSE(plugin->should_capture_keyframe());
}

}  // namespace
}  // namespace halvane_ros2_skills::test
